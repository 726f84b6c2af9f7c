// The freedesktop desktop's traces: the shared thumbnail cache and the recent-files list
// that GLib and the desktops built on it keep; the indexer marker of GNOME Tracker.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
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

// GNOME's Tracker is installed when the session bus can start its file miner: the
// service file Debian's tracker-miner-fs puts in /usr/share/dbus-1/services, looked for
// where the bus looks (XDG_DATA_HOME, then XDG_DATA_DIRS). Without it no marker is made,
// so that folders, archives and backups stay as the user left them.
bool tracker_installed() {
    const fs::path service =
        fs::path("dbus-1") / "services" / "org.freedesktop.Tracker3.Miner.Files.service";
    std::vector<fs::path> bases = {xdg_directory("XDG_DATA_HOME", ".local/share")};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start && list[start] == '/') bases.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    std::error_code error;
    for (const fs::path& base : bases)
        if (fs::exists(base / service, error)) return true;
    return false;
}

}  // namespace

void remove_platform_traces(const fs::path& folder, const std::vector<fs::path>& files,
                            TraceCounts& counts) {
    remove_thumbnails(xdg_directory("XDG_CACHE_HOME", ".cache") / "thumbnails", files, counts);
    remove_recent_bookmarks(xdg_directory("XDG_DATA_HOME", ".local/share") / "recently-used.xbel",
                            folder, counts);
}

void mark_platform_folder(const fs::path& folder) {
    if (!tracker_installed()) return;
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
