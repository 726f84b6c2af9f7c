#include "storage/app_folders.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "storage/error.hpp"
#include "storage/path_text.hpp"
#include "storage/process.hpp"
#include "storage/text.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova {

namespace {

struct Folders {
    fs::path appdata, config_file, backup_root, log_file;
};

Folders folders_under(const fs::path& appdata) {
    return {appdata, appdata / "config.json", appdata / "backups", appdata / "kestrova.log"};
}

// APPDATA when set (an empty value counts as set), else the home directory.
fs::path default_appdata() {
#ifdef _WIN32
    if (const wchar_t* value = _wgetenv(L"APPDATA")) return fs::path(value) / "Kestrova";
#else
    if (const char* value = std::getenv("APPDATA")) return path_from_utf8(value) / "Kestrova";
#endif
    return home_directory() / "Kestrova";
}

std::mutex& folders_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<Folders>& current_folders() {
    static std::optional<Folders> folders;
    return folders;
}

const Folders& folders() {
    std::lock_guard lock(folders_mutex());
    auto& current = current_folders();
    if (!current) current = folders_under(default_appdata());
    return *current;
}

std::optional<fs::path>& resource_base_override() {
    static std::optional<fs::path> base;
    return base;
}

std::function<void(const fs::path&)>& folder_opener() {
    static std::function<void(const fs::path&)> opener;
    return opener;
}

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

}  // namespace

const fs::path& APPDATA() { return folders().appdata; }
const fs::path& CONFIG_FILE() { return folders().config_file; }
const fs::path& BACKUP_ROOT() { return folders().backup_root; }
const fs::path& LOG_FILE() { return folders().log_file; }

fs::path home_directory() {
#ifdef _WIN32
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
    PWSTR known = nullptr;
    fs::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) result = fs::path(known);
    CoTaskMemFree(known);
    return result;
#else
    if (const char* home = std::getenv("HOME"); home && *home) return path_from_utf8(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return path_from_utf8(entry->pw_dir);
    return fs::path("/");
#endif
}

fs::path executable_directory() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw_last_error("GetModuleFileNameW");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return resolved_absolute(fs::path(buffer)).parent_path();
#else
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw_system_error(error, "/proc/self/exe");
    return resolved_absolute(self).parent_path();
#endif
}

fs::path resource_path(const std::string& relative) {
    const fs::path base = resource_base_override() ? *resource_base_override() : executable_directory();
    return (base / path_from_utf8(relative)).make_preferred();
}

void create_private_directories(const fs::path& folder) {
#ifdef _WIN32
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw_system_error(error, path_to_utf8(folder));
#else
    // Walk down from the first missing component so every new level is 0700.
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (part.empty() || fs::is_directory(current, error)) continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw_last_error(path_to_utf8(current));
    }
    if (!fs::is_directory(folder, error)) throw_system_error(std::make_error_code(std::errc::not_a_directory), path_to_utf8(folder));
#endif
}

void log(const std::string& message) {
    create_private_directories(APPDATA());
    std::string line = local_time_text("%Y-%m-%d %H:%M:%S") + " | ";
    for (char c : message) {
        if (c == '\n')
            line += kLineEnd;
        else
            line += c;
    }
    line += kLineEnd;
#ifdef _WIN32
    FILE* file = _wfopen(LOG_FILE().c_str(), L"ab");
#else
    // Readable by the user alone, like the rest of the data folder.
    FILE* file = nullptr;
    const int fd = ::open(LOG_FILE().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file = ::fdopen(fd, "ab");
        if (file == nullptr) ::close(fd);
    }
#endif
    // The C library reports through errno on every platform, never GetLastError().
    if (file == nullptr) throw_errno(path_to_utf8(LOG_FILE()));
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written) throw_system_error(std::error_code(saved, std::generic_category()), path_to_utf8(LOG_FILE()));
    if (!closed) throw_errno(path_to_utf8(LOG_FILE()));
}

void open_explorer(const fs::path& folder) {
    create_private_directories(folder);
    if (folder_opener()) {
        folder_opener()(folder);
        return;
    }
#ifdef _WIN32
    const std::wstring target = folder.wstring();
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) throw_last_error(path_to_utf8(folder));
#else
    start_detached("xdg-open", {path_to_utf8(folder)});
#endif
}

namespace seams {

void set_appdata(const std::optional<fs::path>& folder) {
    std::lock_guard lock(folders_mutex());
    if (folder)
        current_folders() = folders_under(*folder);
    else
        current_folders().reset();
}

void set_resource_base(const std::optional<fs::path>& folder) { resource_base_override() = folder; }

void set_folder_opener(std::function<void(const fs::path&)> opener) {
    folder_opener() = std::move(opener);
}

}  // namespace seams

}  // namespace kestrova
