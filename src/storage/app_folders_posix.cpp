#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

const char* const kFileManagerName = "Dateimanager";

namespace {

// xdg-open answers at once when it hands the folder over; one that has not answered by
// then waits for a file manager that it runs itself.
constexpr auto kLauncherAnswer = std::chrono::seconds(3);

// The program as the shell would find it on PATH; empty when it is nowhere.
fs::path on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        // An empty entry is the current directory, as for the shell.
        const std::string folder = folders.substr(start, end - start);
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

std::string first_line(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

}  // namespace

void show_folder(const fs::path& folder, const LateFailure& on_late_failure) {
    const fs::path launcher = on_path("xdg-open");
    if (launcher.empty())
        throw Error("Das Programm xdg-open wurde nicht gefunden; bitte das Paket xdg-utils installieren.");

    // The launcher runs on a thread of its own, which waits for it however long it runs
    // (so that it is collected) and outlives this call when it takes long.
    struct Answer {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
        std::string failure;  // empty: the folder was handed over
    };
    auto answer = std::make_shared<Answer>();
    try {
        std::thread([answer, launcher, argument = path_to_utf8(folder), on_late_failure] {
            std::string failure;
            try {
                const ProcessResult result = run_process(launcher, {argument}, std::nullopt, std::string());
                if (result.exit_code != 0) {
                    failure = result.exit_code == 3
                                  ? "Es ist kein Dateimanager eingerichtet, der den Ordner öffnen kann"
                                  : "Der Dateimanager hat den Ordner nicht geöffnet";
                    failure += " (xdg-open: Exit " + std::to_string(result.exit_code) + ").";
                    const std::string said = first_line(result.standard_error);
                    if (!said.empty()) failure += "\n\n" + said;
                }
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (on_late_failure) {
                if (!failure.empty()) on_late_failure(failure);
                return;
            }
            std::lock_guard lock(answer->mutex);
            answer->done = true;
            answer->failure = failure;
            answer->arrived.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        throw Error(error.what());
    }
    // A caller that takes the answer later does not wait for it.
    if (on_late_failure) return;
    std::unique_lock lock(answer->mutex);
    if (!answer->arrived.wait_for(lock, kLauncherAnswer, [&] { return answer->done; })) return;
    if (!answer->failure.empty()) throw Error(answer->failure);
}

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
