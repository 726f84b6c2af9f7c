#include "storage/backup_store.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/error.hpp"
#include "storage/path_text.hpp"
#include "storage/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace fs = std::filesystem;

namespace kestrova {

namespace {

std::error_code last_error() {
#ifdef _WIN32
    return {static_cast<int>(GetLastError()), std::system_category()};
#else
    return {errno, std::system_category()};
#endif
}

// "{path}: {system text}", as one line of a failure report.
std::string describe(const fs::path& path, const std::error_code& error) {
    std::string text;
    try {
        throw_system_error(error.value());
    } catch (const Error& e) {
        text = e.message();
    }
#ifdef _WIN32
    // Errors of the standard library on Windows are not always Win32 codes.
    if (error.category() != std::system_category()) text = error.message();
#endif
    return path_to_utf8(path) + ": " + text;
}

// True for an entry that names another place (a symbolic link; on Windows also a
// junction). Such entries are copied and removed as themselves, never followed.
bool is_link(const fs::path& path) {
#ifdef _WIN32
    WIN32_FIND_DATAW data;
    HANDLE found = FindFirstFileW(path.c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) return false;
    FindClose(found);
    // Other reparse points (cloud placeholders, deduplicated files) hold real content.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
#else
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
#endif
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool is_real_directory(const fs::path& path) {
    std::error_code error;
    return !is_link(path) && fs::is_directory(fs::symlink_status(path, error));
}

// Removes one file, link or empty directory without following links.
std::error_code remove_entry(const fs::path& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    auto remove_now = [&] {
        return directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    };
    if (remove_now()) return {};
    std::error_code error = last_error();
    // A read-only mark stops the removal on Windows; the user's intent to move or prune wins.
    if (error.value() == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        if (remove_now()) return {};
        error = last_error();
        SetFileAttributesW(path.c_str(), attributes);
    }
    return error;
#else
    if (std::remove(path.c_str()) == 0) return {};
    return last_error();
#endif
}

struct RemoveFailure {
    fs::path path;
    std::error_code error;
};

// Removes a tree depth first, children in name order, without following links.
// Stops at the first entry that resists unless `keep_going`; returns the first failure.
std::optional<RemoveFailure> remove_tree(const fs::path& path, bool keep_going) {
    std::optional<RemoveFailure> first;
    auto note = [&](const fs::path& where, const std::error_code& error) {
        if (!first) first = RemoveFailure{where, error};
    };
    if (is_real_directory(path)) {
#ifndef _WIN32
        // A directory without write access keeps its entries even from their owner; the
        // put-back after a stopped deletion gives the mode back.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU)
            ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
#endif
        std::vector<fs::path> children;
        std::error_code error;
        fs::directory_iterator it(path, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error))
            children.push_back(it->path());
        if (error) {
            note(path, error);
            if (!keep_going) return first;
        }
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            if (auto failure = remove_tree(child, keep_going)) {
                note(failure->path, failure->error);
                if (!keep_going) return first;
            }
        }
    }
    if (std::error_code error = remove_entry(path)) note(path, error);
    return first;
}

// Copies times and attributes of `from` onto `to`. `follow` reads them from the
// target when `from` is a link; `to` is never followed.
std::error_code copy_metadata(const fs::path& from, const fs::path& to, bool follow) {
#ifdef _WIN32
    const DWORD open_flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE source = CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, open_flags, nullptr);
    if (source == INVALID_HANDLE_VALUE) return last_error();
    FILETIME created, accessed, written;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL read = GetFileTime(source, &created, &accessed, &written) &&
                      GetFileInformationByHandle(source, &info);
    std::error_code error = read ? std::error_code{} : last_error();
    CloseHandle(source);
    if (error) return error;

    HANDLE target = CreateFileW(
        to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (target == INVALID_HANDLE_VALUE) return last_error();
    if (!SetFileTime(target, &created, &accessed, &written)) error = last_error();
    CloseHandle(target);
    if (error) return error;

    // Set after the times: a read-only mark could otherwise get in their way.
    constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD attributes = info.dwFileAttributes & kept;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(to.c_str(), attributes)) return last_error();
    return {};
#else
    struct stat info {};
    if ((follow ? ::stat(from.c_str(), &info) : ::lstat(from.c_str(), &info)) != 0)
        return last_error();
    if (!S_ISLNK(info.st_mode)) {
        // Ownership only where the system allows it (as owner nothing changes); before the
        // mode, since a change of owner clears set-id bits.
        if (::lchown(to.c_str(), info.st_uid, info.st_gid) != 0) {
            // ignored: a user may not give files away
        }
        if (::chmod(to.c_str(), info.st_mode & 07777) != 0) return last_error();
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return {};
#endif
}

std::error_code copy_link(const fs::path& from, const fs::path& to) {
    std::error_code error;
    const fs::path target = fs::read_symlink(from, error);
    if (error) return error;
#ifdef _WIN32
    // Windows needs to know whether the link names a directory.
    std::error_code ignored;
    if (fs::is_directory(fs::status(from, ignored)))
        fs::create_directory_symlink(target, to, error);
    else
        fs::create_symlink(target, to, error);
#else
    fs::create_symlink(target, to, error);
#endif
    return error;
}

using Failures = std::vector<std::string>;

void copy_entry(const fs::path& from, const fs::path& to, Failures& failures);

void copy_children(const fs::path& from, const fs::path& to, Failures& failures) {
    std::error_code error;
    fs::directory_iterator it(from, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        copy_entry(it->path(), to / it->path().filename(), failures);
    if (error) failures.push_back(describe(from, error));
}

// Copies one entry (a directory with its contents) keeping times and attributes;
// what cannot be copied is noted and skipped.
void copy_entry(const fs::path& from, const fs::path& to, Failures& failures) {
    std::error_code error;
    if (is_link(from)) {
        error = copy_link(from, to);
    } else {
        const fs::file_status status = fs::symlink_status(from, error);
        if (error) {
            failures.push_back(describe(from, error));
            return;
        }
        if (fs::is_directory(status)) {
            if (!fs::create_directory(to, error) && !error)
                error = std::make_error_code(std::errc::file_exists);
            if (error) {
                failures.push_back(describe(to, error));
                return;
            }
            copy_children(from, to, failures);
        } else if (fs::is_regular_file(status)) {
            if (!fs::copy_file(from, to, fs::copy_options::none, error) && !error)
                error = std::make_error_code(std::errc::file_exists);
            if (error && error != std::errc::file_exists) {
                // No half-copied file may pass for the whole one.
                std::error_code ignored;
                fs::remove(to, ignored);
            }
        } else {
            error = std::make_error_code(std::errc::not_supported);
        }
    }
    if (error) {
        failures.push_back(describe(from, error));
        return;
    }
    // A directory's times are set last: copying into it changed them.
    if (std::error_code metadata_error = copy_metadata(from, to, false))
        failures.push_back(describe(to, metadata_error));
}

[[noreturn]] void throw_copy_failures(const Failures& failures) {
    constexpr std::size_t shown = 10;
    std::string message = "Nicht alle Einträge konnten kopiert werden:";
    for (std::size_t i = 0; i < failures.size() && i < shown; ++i) message += "\n" + failures[i];
    if (failures.size() > shown)
        message += "\n… und " + std::to_string(failures.size() - shown) + " weitere";
    throw Error(message);
}

// After a deletion that stopped part-way: copies back from `copy` whatever is missing in
// `original`, then gives every directory on the way its times back (the deletions and
// the put-back changed them).
void put_back(const fs::path& copy, const fs::path& original, Failures& failures) {
    std::error_code error;
    fs::directory_iterator it(copy, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path there = original / it->path().filename();
        if (!entry_exists(there))
            copy_entry(it->path(), there, failures);
        else if (is_real_directory(it->path()) && is_real_directory(there))
            put_back(it->path(), there, failures);
    }
    if (error) failures.push_back(describe(copy, error));
    if (std::error_code metadata_error = copy_metadata(copy, original, false))
        failures.push_back(describe(original, metadata_error));
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    // No MOVEFILE_COPY_ALLOWED: another volume must be reported, not copied silently.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
#else
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
#endif
    return last_error();
}

bool is_other_volume(const std::error_code& error) {
#ifdef _WIN32
    return error.value() == ERROR_NOT_SAME_DEVICE;
#else
    return error.value() == EXDEV;
#endif
}

// Copies across volumes go to a folder of this name beside the store first and are
// renamed into it only when whole: a run killed half-way through a copy must leave
// nothing in the store that looks like a backup.
constexpr std::string_view kCopyMarker = ".kestrova-backup-copy-";

std::string random_token() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string token;
    for (int i = 0; i < 8; ++i) token += alphabet[pick(generator)];
    return token;
}

void remove_copy_leftovers(const fs::path& parent) {
    std::vector<fs::path> leftovers;
    std::error_code error;
    fs::directory_iterator it(parent, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (path_to_utf8(it->path().filename()).rfind(kCopyMarker, 0) == 0 &&
            is_real_directory(it->path()))
            leftovers.push_back(it->path());
    }
    for (const auto& leftover : leftovers) remove_tree(leftover, true);
}

void move_across_volumes(const fs::path& folder, const fs::path& destination) {
    const fs::path parent = destination.parent_path().parent_path();
    remove_copy_leftovers(parent);
    fs::path staging;
    do {
        staging = parent / path_from_utf8(std::string(kCopyMarker) + random_token());
    } while (entry_exists(staging));

    Failures failures;
    copy_entry(folder, staging, failures);
    if (!failures.empty()) {
        remove_tree(staging, true);
        throw_copy_failures(failures);
    }
    if (std::error_code error = rename_entry(staging, destination)) {
        remove_tree(staging, true);
        throw_system_error(error.value(),
                           path_to_utf8(staging) + "' -> '" + path_to_utf8(destination));
    }

    const auto stopped = remove_tree(folder, false);
    if (!stopped) return;

    // The deletion stopped part-way: the working folder must end whole where it was.
    std::string message =
        "Der Arbeitsordner konnte nach dem Kopieren ins Backup nicht gelöscht werden.\n" +
        describe(stopped->path, stopped->error);
    Failures put_back_failures;
    // A working folder that is a link lost nothing: its own removal is what failed.
    if (is_real_directory(folder)) put_back(destination, folder, put_back_failures);
    if (put_back_failures.empty()) {
        remove_tree(destination, true);
        throw Error(message);
    }
    // The copy in the store is then the only whole one: it stays.
    message += "\nNicht alles konnte zurückgelegt werden; die vollständige Kopie liegt in \"" +
               path_to_utf8(destination) + "\".";
    for (const auto& failure : put_back_failures) message += "\n" + failure;
    throw Error(message);
}

fs::path folder_name(const fs::path& folder) {
    fs::path clean = folder.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    return clean.filename();
}

fs::path free_destination(const fs::path& root, const fs::path& name, const std::string& stamp) {
    fs::path base = name;
    std::string suffix(1, '_');
    suffix += stamp;
    base += path_from_utf8(suffix);
    if (!entry_exists(root / base)) return root / base;
    for (unsigned long long counter = 1;; ++counter) {
        fs::path candidate = base;
        std::string numbered(1, '_');
        numbered += std::to_string(counter);
        candidate += path_from_utf8(numbered);
        if (!entry_exists(root / candidate)) return root / candidate;
    }
}

// Keeps the backup just made plus the newest others up to max(1, keep_count) in all;
// ignores every error, since the move itself has already succeeded.
void prune(const fs::path& made, long long keep_count) {
    std::vector<fs::path> backups;
    try {
        backups = list_backups();
    } catch (const Error&) {
        return;
    }
    long long others = std::max(1LL, keep_count) - 1;
    for (const auto& backup : backups) {
        if (backup.filename() == made.filename()) continue;
        if (others > 0) {
            --others;
            continue;
        }
        // A link among the backups is left with what it names.
        if (is_link(backup)) continue;
        remove_tree(backup, true);
    }
}

}  // namespace

fs::path move_to_backup(const fs::path& folder, long long keep_count) {
    const fs::path root = BACKUP_ROOT();
    create_private_directories(root);
    const std::string stamp = local_time_text("%Y-%m-%d_%H-%M-%S");
    const fs::path destination = free_destination(root, folder_name(folder), stamp);

    if (std::error_code error = rename_entry(folder, destination)) {
        if (!is_other_volume(error))
            throw_system_error(error.value(),
                               path_to_utf8(folder) + "' -> '" + path_to_utf8(destination));
        move_across_volumes(folder, destination);
    }
    prune(destination, keep_count);
    return destination;
}

std::vector<fs::path> list_backups() {
    const fs::path root = BACKUP_ROOT();
    std::error_code error;
    if (!fs::exists(root, error)) return {};

    struct Backup {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Backup> backups;
    fs::directory_iterator it(root, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        // status() follows links: a link to a directory counts, with its target's time.
        std::error_code entry_error;
        if (!fs::is_directory(fs::status(it->path(), entry_error))) continue;
        const auto time = fs::last_write_time(it->path(), entry_error);
        if (entry_error) continue;  // gone or unreadable since the listing
        backups.push_back({it->path(), time});
    }
    if (error) throw Error(describe(root, error));

    std::stable_sort(backups.begin(), backups.end(),
                     [](const Backup& a, const Backup& b) { return a.time > b.time; });
    std::vector<fs::path> paths;
    paths.reserve(backups.size());
    for (auto& backup : backups) paths.push_back(std::move(backup.path));
    return paths;
}

void copy_tree_preserving(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (!error && !fs::is_directory(destination, error) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) throw Error(describe(destination, error));

    Failures failures;
    copy_children(source, destination, failures);
    // The top folder takes the source's times (a link's target's, for a linked backup).
    if (std::error_code metadata_error = copy_metadata(source, destination, true))
        failures.push_back(describe(destination, metadata_error));
    if (!failures.empty()) throw_copy_failures(failures);
}

// Placeholders until the staged restore and the move journal land: today's behaviour.
void restore_backup(const fs::path& backup, const fs::path& working_folder) {
    std::error_code error;
    if (fs::is_directory(working_folder, error)) {
        fs::remove(working_folder, error);
        if (error) throw_system_error(error.value(), path_to_utf8(working_folder));
    }
    copy_tree_preserving(backup, working_folder);
}

std::optional<fs::path> finish_interrupted_move() { return std::nullopt; }

}  // namespace kestrova
