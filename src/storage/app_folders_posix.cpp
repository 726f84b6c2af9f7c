/*
 * Supplies the POSIX side of the program's folders: finding the home and executable directories,
 * creating private directories and opening the log. Files and directories created here get
 * user-only modes, while existing ones keep theirs.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "storage/app_folders.hpp"
#include "storage/app_folders_platform.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace folders_platform {

const char* const kLineEnd = "\n";

std::optional<fs::path> appdata_variable() {
    if (const char* value = std::getenv("APPDATA")) return path_from_utf8(value);
    return std::nullopt;
}

std::FILE* open_private_append(const fs::path& file) {
    // Readable by the user alone, like the rest of the data folder.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor and fclose closes both; on failure it is still
    // ours to close.
    std::FILE* stream = ::fdopen(fd, "ab");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

void show_folder(const fs::path& folder) { start_detached("xdg-open", {path_to_utf8(folder)}); }

}  // namespace folders_platform

fs::path home_directory() {
    // An empty HOME counts as unset and falls through to the user database, then to the root
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home) return path_from_utf8(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return path_from_utf8(entry->pw_dir);
    return fs::path("/");
}

fs::path executable_directory() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw_system_error(error, "/proc/self/exe");
    return resolved_absolute(self).parent_path();
}

void create_private_directories(const fs::path& folder) {
    // Walk down from the first missing component so every new level is 0700.
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    // For /a/b/c with only /a present, /a is skipped, then /a/b and /a/b/c are made in turn.
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        // A trailing slash yields an empty last part, which must not reach mkdir.
        if (part.empty() || fs::is_directory(current, error)) continue;
        // EEXIST is accepted because another process may create the level between the check and
        // the call.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw_last_error(path_to_utf8(current));
    }
    // EEXIST also covers a plain file of that name, which this last check turns into an error.
    if (!fs::is_directory(folder, error)) throw_system_error(std::make_error_code(std::errc::not_a_directory), path_to_utf8(folder));
}

}  // namespace kestrova
