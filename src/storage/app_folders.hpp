#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

inline constexpr const char* APP_NAME = "Kestrova";
inline constexpr const char* APP_VERSION = KESTROVA_VERSION;

// The process-creation flag the archiver is started with: CREATE_NO_WINDOW on Windows
// (spelt out, so this header does not need windows.h and does not clash with its
// macro), so that no console window shows; 0 elsewhere.
#ifdef _WIN32
inline constexpr std::uint32_t ARCHIVER_CREATION_FLAGS = 0x08000000;
#else
inline constexpr std::uint32_t ARCHIVER_CREATION_FLAGS = 0;
#endif

// The program's own folders, computed once on first use: APPDATA is the folder named by
// the environment variable APPDATA (an empty value counts as set), or the home
// directory, joined with "Kestrova".
const std::filesystem::path& APPDATA();
const std::filesystem::path& CONFIG_FILE();  // APPDATA/config.json
const std::filesystem::path& BACKUP_ROOT();  // APPDATA/backups
const std::filesystem::path& LOG_FILE();     // APPDATA/kestrova.log

// The user's home directory as the platform reports it, asked anew on every call.
std::filesystem::path home_directory();

// The folder of the running executable, absolute, links resolved.
std::filesystem::path executable_directory();

// The resource base joined with a relative path ("assets/app_icon.ico"); not checked.
std::filesystem::path resource_path(const std::string& relative);

// Appends "YYYY-mm-dd HH:MM:SS | message" and a line end to LOG_FILE; every line feed
// in the message becomes the platform's line end. Creates APPDATA when missing. Best
// effort: a log that cannot be written never fails the caller's work; the first such
// failure of a run is reported on the standard error stream.
void log(const std::string& message) noexcept;

// Whether a log line may name the documents of the working folder. Off while the backups
// are kept encrypted: the log is plain text beside them and must not give away the names
// the archive hides. On by default.
void set_log_names_documents(bool allowed) noexcept;
// The documents as a log line names them: their names joined by ", ", or, while the log
// may not name documents, only how many there are ("3 Dokumente").
std::string documents_for_log(const std::vector<std::string>& names);
// A text that may name documents (the archiver's error lines) as a log line gives it:
// unchanged, or, while the log may not name documents, a note that it was left out.
std::string text_for_log(const std::string& text);

// Creates the folder with its parents when missing and shows it in the file manager:
// the shell's default action on Windows, whose result is read; elsewhere xdg-open, whose
// exit code is waited for a few seconds (it hands the folder to the file manager and
// ends; one still running then runs the file manager itself and counts as started).
// Throws Error when no file manager took the folder. With `on_late_failure`, nothing waits
// for the launcher: a failure it reports later goes there, on a thread of its own.
using LateFailure = std::function<void(const std::string& failure)>;
void open_explorer(const std::filesystem::path& folder, const LateFailure& on_late_failure = {});

// What the user knows the file manager as: "Explorer" on Windows, "Dateimanager" elsewhere.
std::string file_manager_name();

// Creates a directory with its missing parents. On POSIX new directories are made
// readable by the user alone (0700): they hold plain copies of documents.
void create_private_directories(const std::filesystem::path& folder);

namespace seams {
// Seams for tests only; the shipped program never calls them.
void set_appdata(const std::optional<std::filesystem::path>& folder);
void set_resource_base(const std::optional<std::filesystem::path>& folder);
// Replaces the file-manager launch (the shipped program never sets it).
void set_folder_opener(std::function<void(const std::filesystem::path&)> opener);
}  // namespace seams

}  // namespace kestrova
