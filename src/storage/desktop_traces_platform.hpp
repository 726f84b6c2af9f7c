#pragma once

// What the two halves of desktop_traces provide and nothing else needs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/desktop_traces.hpp"

namespace kestrova::desktop_traces {

// The traces of this platform's desktop: where its lists and caches are, and which apply.
void remove_platform_traces(const std::filesystem::path& folder,
                            const std::vector<std::filesystem::path>& files, TraceCounts& counts);

// The platform's indexer mark on the folder; throws Error.
void mark_platform_folder(const std::filesystem::path& folder);

// Text in the system's ANSI code page, as a shortcut without Unicode paths holds it, in
// UTF-8 (POSIX, where no shortcut is made: Windows-1252 read as Latin-1).
std::string ansi_to_utf8(std::string_view text);

}  // namespace kestrova::desktop_traces
