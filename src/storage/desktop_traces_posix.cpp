// The freedesktop desktop's traces: the shared thumbnail cache and the recent-files list
// that GLib and the desktops built on it keep; the indexer marker of GNOME Tracker.

#include <cstdlib>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/desktop_traces_platform.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova::desktop_traces {

namespace {

// An XDG base directory: the variable when it holds an absolute path (relative ones are
// to be ignored), else its default under the home directory.
fs::path xdg_directory(const char* variable, const fs::path& fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return fs::path(value);
    return home_directory() / fallback;
}

}  // namespace

void remove_platform_traces(const fs::path& folder, const std::vector<fs::path>& files,
                            TraceCounts& counts) {
    remove_thumbnails(xdg_directory("XDG_CACHE_HOME", ".cache") / "thumbnails", files, counts);
    remove_recent_bookmarks(xdg_directory("XDG_DATA_HOME", ".local/share") / "recently-used.xbel",
                            folder, counts);
}

void mark_platform_folder(const fs::path& folder) {
    const fs::path marker = folder / INDEXER_MARKER;
    const std::error_code error = file_system::create_new_file(marker);
    if (error && error != std::errc::file_exists) throw_system_error(error, path_to_utf8(marker));
}

std::string ansi_to_utf8(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

}  // namespace kestrova::desktop_traces
