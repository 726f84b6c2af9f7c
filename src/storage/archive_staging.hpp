#pragma once

// Where the engine's half-made results wait: the lock's temporary archive beside the
// archive, and the extraction's staging folder beside the working folder. What a killed
// run left under either name is cleared by the next one, and nothing else.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "system/text.hpp"

namespace kestrova {

// The folder that an extraction fills before it is renamed into place: a short name,
// so that a tree which fits in the working folder fits there too.
inline constexpr std::string_view kStagingPrefix = ".kx-";
inline constexpr std::size_t kStagingNameLength = kStagingPrefix.size() + kRandomTokenLength;

// Removes the temporary archives that killed locks left beside the archive (each one
// logged), then reserves a name that no file had for the new one:
// "{stem}_{random}.tmp.7z" in `directory`.
std::filesystem::path prepare_temporary_archive(const std::filesystem::path& directory,
                                                const std::string& stem);

// Removes what a killed extraction into `target` left beside it, then makes a new
// private staging folder there, its name recorded in the data folder first (beside the
// names of earlier ones that could not be removed: none is ever forgotten).
std::filesystem::path prepare_extract_folder(const std::filesystem::path& target);

// After the staging folder became the target: its line of the record goes.
void forget_extract_folder(const std::filesystem::path& staging);

// After a failed extraction: the staging folder goes, and with it its record.
void discard_extract_folder(const std::filesystem::path& staging);

}  // namespace kestrova
