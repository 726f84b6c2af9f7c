#include "storage/app_folders.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include "storage/app_folders_platform.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"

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
    // With an empty value the join gives just "Kestrova", a path relative to the current
    // directory.
    if (auto value = folders_platform::appdata_variable()) return *value / "Kestrova";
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

// The lock covers both the check and the fill, so concurrent first callers get the same set of
// paths.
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

}  // namespace

const fs::path& APPDATA() { return folders().appdata; }
const fs::path& CONFIG_FILE() { return folders().config_file; }
const fs::path& BACKUP_ROOT() { return folders().backup_root; }
const fs::path& LOG_FILE() { return folders().log_file; }

// The override is looked up on every call. An absolute argument would replace the base, as the
// path operator does.
fs::path resource_path(const std::string& relative) {
    const fs::path base = resource_base_override() ? *resource_base_override() : executable_directory();
    return (base / path_from_utf8(relative)).make_preferred();
}

namespace {

void write_log_line(const std::string& message) {
    // Repeated for every line, so logging recovers when the folder is deleted during a run.
    create_private_directories(APPDATA());
    std::string line = local_time_text("%Y-%m-%d %H:%M:%S") + " | ";
    // A message "a\nb" gives two lines in the log, and only the first carries the time.
    for (char c : message) {
        if (c == '\n')
            line += folders_platform::kLineEnd;
        else
            line += c;
    }
    line += folders_platform::kLineEnd;
    FILE* file = folders_platform::open_private_append(LOG_FILE());
    // The C library reports through errno on every platform, never GetLastError().
    if (file == nullptr) throw_errno(path_to_utf8(LOG_FILE()));
    // errno is saved at once because fclose may overwrite it before the write failure is reported.
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    const int saved = errno;
    // fclose flushes the buffer, so a full disk may show only here, after fwrite has succeeded.
    const bool closed = std::fclose(file) == 0;
    if (!written) throw_system_error(std::error_code(saved, std::generic_category()), path_to_utf8(LOG_FILE()));
    if (!closed) throw_errno(path_to_utf8(LOG_FILE()));
}

}  // namespace

namespace {
std::atomic<bool>& names_documents() {
    static std::atomic<bool> allowed{true};
    return allowed;
}
}  // namespace

void set_log_names_documents(bool allowed) noexcept { names_documents() = allowed; }

std::string documents_for_log(const std::vector<std::string>& names) {
    if (!names_documents()) return std::to_string(names.size()) + (names.size() == 1 ? " Dokument" : " Dokumente");
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

std::string text_for_log(const std::string& text) {
    if (names_documents()) return text;
    return "(Meldung ausgelassen: sie kann Dateinamen nennen)";
}

void log(const std::string& message) noexcept {
    // A log line is never a reason to fail the user's work: a log that cannot be written
    // is said once on the standard error stream, and the work goes on.
    static std::atomic<bool> reported{false};
    try {
        write_log_line(message);
    } catch (const std::exception& error) {
        // exchange returns the previous value, so when several threads fail together just one of
        // them prints.
        if (!reported.exchange(true))
            std::fprintf(stderr, "Kestrova: das Protokoll kann nicht geschrieben werden: %s\n",
                         error.what());
    } catch (...) {
        if (!reported.exchange(true))
            std::fprintf(stderr, "Kestrova: das Protokoll kann nicht geschrieben werden\n");
    }
}

void open_explorer(const fs::path& folder, const LateFailure& on_late_failure) {
    create_private_directories(folder);
    if (folder_opener()) {
        folder_opener()(folder);
        return;
    }
    folders_platform::show_folder(folder, on_late_failure);
}

std::string file_manager_name() { return folders_platform::kFileManagerName; }

namespace seams {

// Resetting destroys the stored paths and the next accessor call computes the defaults again;
// references obtained earlier must not be used afterwards.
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
