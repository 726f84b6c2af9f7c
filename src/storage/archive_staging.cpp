#include "storage/archive_staging.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "storage/app_folders.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// Earlier versions named the staging folder after the working folder; their leftovers
// are cleared as well.
constexpr const char* kOldExtractMarker = ".kestrova-extract-";
// Where an extraction records its staging folder before making it.
constexpr const char* kStagingRecord = "extract-staging.txt";

// Reserves a name that no file had: created exclusively, closed and deleted, so the
// archiver can make a new archive under it.
fs::path reserve_temporary_archive(const fs::path& directory, const std::string& stem) {
    for (;;) {
        fs::path candidate = directory / path_from_utf8(stem + "_" + random_token() + ".tmp.7z");
        const std::error_code error = file_system::create_new_file(candidate);
        if (error == std::errc::file_exists) continue;
        if (error) throw_system_error(error, path_to_utf8(candidate));
        if (const std::error_code removed = file_system::remove_entry(candidate))
            throw_system_error(removed, path_to_utf8(candidate));
        return candidate;
    }
}

bool is_random_tail(const std::string& entry, std::size_t start) {
    return entry.size() >= start && is_random_token(std::string_view(entry).substr(start));
}

fs::path staging_record() { return APPDATA() / kStagingRecord; }

bool is_real_directory(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() == fs::file_type::directory;
}

// The staging folders recorded and not yet gone, one a line: a folder that could not be
// removed (a file held open in it) stays recorded beside the next extraction's.
std::vector<std::string> recorded_staging() {
    std::vector<std::string> lines;
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(staging_record(), ignored))) return lines;
    std::ifstream in(staging_record(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

void write_staging_record(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        std::error_code ignored;
        fs::remove(staging_record(), ignored);
        return;
    }
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    fs::path temporary = staging_record();
    temporary += ".tmp";
    write_file_atomically(temporary, staging_record(), text, true);
}

// A killed extraction leaves its half-filled folder behind: those it recorded go, and so
// do those that earlier versions named after the working folder. A folder that merely
// looks like a staging name is the user's and stays.
void remove_extract_leftovers(const fs::path& parent, const std::string& old_prefix) {
    std::error_code ignored;
    std::vector<std::string> kept;
    for (const std::string& text : recorded_staging()) {
        const fs::path staging = path_from_utf8(text);
        const std::string name = path_to_utf8(staging.filename());
        // The record goes only with the folder: plain documents are never forgotten.
        bool cleared = true;
        if (name.rfind(kStagingPrefix, 0) == 0 && is_random_tail(name, kStagingPrefix.size()) &&
            is_real_directory(staging)) {
            cleared = !file_system::remove_tree(staging, true);
            if (cleared) log("Abgebrochene Entschlüsselung aufgeräumt: " + path_to_utf8(staging));
        }
        if (!cleared) kept.push_back(text);
    }
    write_staging_record(kept);
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = path_to_utf8(it->path().filename());
        if (entry.rfind(old_prefix, 0) == 0 && is_random_tail(entry, old_prefix.size()) &&
            it->symlink_status(ignored).type() == fs::file_type::directory)
            file_system::remove_tree(it->path(), true);
    }
}

// Temporary archives of killed locks: "{stem}_{random}.tmp.7z" beside the archive. Only
// one instance of the program runs, so none of them belongs to a live run.
void remove_temporary_leftovers(const fs::path& directory, const std::string& stem) {
    const std::string prefix = stem + "_";
    const std::string suffix = ".tmp.7z";
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = path_to_utf8(it->path().filename());
        if (entry.size() != prefix.size() + kRandomTokenLength + suffix.size() || entry.rfind(prefix, 0) != 0 ||
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            !is_random_tail(entry.substr(0, entry.size() - suffix.size()), prefix.size()))
            continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::regular) found.push_back(it->path());
    }
    for (const fs::path& leftover : found) {
        std::error_code remove_error;
        fs::remove(leftover, remove_error);
        if (remove_error)
            log("Übriggebliebenes temporäres Archiv konnte nicht entfernt werden: " + path_to_utf8(leftover) +
                ": " + remove_error.message());
        else
            log("Übriggebliebenes temporäres Archiv entfernt: " + path_to_utf8(leftover));
    }
}

// A new folder for the plain documents, readable by the user alone on POSIX (on Windows
// it has the rights of the folder it is made in). Its name is recorded first, so that a
// kill at any point leaves nothing the next run cannot find.
fs::path create_extract_folder(const fs::path& parent) {
    create_private_directories(APPDATA());
    for (;;) {
        fs::path candidate = parent / path_from_utf8(std::string(kStagingPrefix) + random_token());
        std::error_code taken;
        if (fs::exists(fs::symlink_status(candidate, taken))) continue;
        std::vector<std::string> lines = recorded_staging();
        lines.push_back(path_to_utf8(candidate));
        write_staging_record(lines);
        const std::error_code error = file_system::create_private_directory(candidate);
        if (!error) return candidate;
        if (error != std::errc::file_exists) throw_system_error(error, path_to_utf8(candidate));
    }
}

}  // namespace

fs::path prepare_temporary_archive(const fs::path& directory, const std::string& stem) {
    remove_temporary_leftovers(directory, stem);
    return reserve_temporary_archive(directory, stem);
}

fs::path prepare_extract_folder(const fs::path& target) {
    const fs::path parent = target.parent_path();
    create_private_directories(parent);
    std::string old_prefix(1, '.');
    old_prefix += path_to_utf8(target.filename());
    old_prefix += kOldExtractMarker;
    remove_extract_leftovers(parent, old_prefix);
    return create_extract_folder(parent);
}

void forget_extract_folder(const fs::path& staging) {
    std::vector<std::string> lines = recorded_staging();
    std::erase(lines, path_to_utf8(staging));
    write_staging_record(lines);
}

void discard_extract_folder(const fs::path& staging) {
    // The record goes only with the folder: plain documents are never forgotten.
    if (!file_system::remove_tree(staging, true)) forget_extract_folder(staging);
}

}  // namespace kestrova
