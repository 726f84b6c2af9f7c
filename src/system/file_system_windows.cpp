#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "file_system.hpp"
#include "handle.hpp"
#include "path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova::file_system {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// FindFirstFileW describes the entry itself, not what a link leads to, and hands the reparse tag
// back in dwReserved0. That field has a meaning only when the reparse attribute is set, so both
// are tested. An entry that cannot be found counts as no link.
bool is_link(const fs::path& path) {
    WIN32_FIND_DATAW data;
    HANDLE found = FindFirstFileW(long_path(path).c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) return false;
    FindClose(found);
    // Other reparse points (cloud placeholders, deduplicated files) hold real content.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

namespace {

bool is_missing(const std::error_code& error) {
    return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
}

fs::file_time_type file_time(const FILETIME& time) {
    // FILETIME counts 100 ns steps from 1601, the system clock from 1970.
    constexpr std::int64_t kFrom1601To1970 = 116444736000000000LL;
    // One second after the start of 1970 is 116444736010000000 ticks; less the offset that leaves
    // 10000000, and times 100 it is 1000000000 ns.
    const std::int64_t ticks =
        (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const std::chrono::sys_time<std::chrono::nanoseconds> since_1970(
        std::chrono::nanoseconds((ticks - kFrom1601To1970) * 100));
    return std::chrono::time_point_cast<fs::file_time_type::duration>(
        std::chrono::file_clock::from_sys(since_1970));
}

}  // namespace

// With follow false a link is reported as symlink, with size and time left at their defaults; with
// follow true the values are those of its target. A missing entry, or a followed link whose target
// is missing, gives the type not_found and still returns the error.
std::error_code entry_status(const fs::path& path, bool follow, EntryStatus& status) {
    status = {};
    const std::wstring target = long_path(path).native();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data)) {
        const std::error_code error = last_error();
        if (is_missing(error)) status.type = fs::file_type::not_found;
        return error;
    }
    DWORD attributes = data.dwFileAttributes;
    FILETIME written = data.ftLastWriteTime;
    std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link(path)) {
        if (!follow) {
            status.type = fs::file_type::symlink;
            return {};
        }
        // The attributes read so far are the link's own. Without FILE_FLAG_OPEN_REPARSE_POINT
        // CreateFileW goes through to the target, and FILE_FLAG_BACKUP_SEMANTICS is what lets it
        // open a directory.
        Handle handle(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info;
        if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &info)) {
            const std::error_code error = last_error();
            if (is_missing(error)) status.type = fs::file_type::not_found;
            return error;
        }
        attributes = info.dwFileAttributes;
        written = info.ftLastWriteTime;
        size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.type = directory ? fs::file_type::directory : fs::file_type::regular;
    if (!directory) status.size = size;
    status.modified = file_time(written);
    return {};
}

// Adds bare names, not full paths, to whatever the vector holds already. If the listing breaks
// off, the names read so far stay in it, and remove_tree works on them when told to keep going.
std::error_code list_names(const fs::path& directory, std::vector<fs::path>& names) {
    WIN32_FIND_DATAW data;
    HANDLE found = FindFirstFileW(long_path(directory / L"*").c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) return last_error();
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.emplace_back(name);
    } while (FindNextFileW(found, &data));
    // FindNextFileW returns false both at the end and on a failure; only the error code tells them
    // apart, and it is read before FindClose can change it.
    const std::error_code error = last_error();
    FindClose(found);
    if (error.value() != ERROR_NO_MORE_FILES) return error;
    return {};
}

std::error_code create_directory(const fs::path& path) {
    if (CreateDirectoryW(long_path(path).c_str(), nullptr)) return {};
    return last_error();
}

namespace {

// Win32 names an entry that is there already by two codes; callers compare with one.
std::error_code creation_error() {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return std::make_error_code(std::errc::file_exists);
    return {static_cast<int>(code), std::system_category()};
}

}  // namespace

std::error_code create_private_directory(const fs::path& path) {
    if (CreateDirectoryW(long_path(path).c_str(), nullptr)) return {};
    return creation_error();
}

// CREATE_NEW makes the check and the creation one step, so of two processes that try the same name
// only one succeeds. The handle closes on return and leaves an empty file.
std::error_code create_new_file(const fs::path& path) {
    Handle file(CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return creation_error();
    return {};
}

// Climbs to the nearest existing ancestor and creates on the way back: for C:\a\b\c with only C:\a
// there, the calls reach C:\a, then b is made, then c.
std::error_code create_directories(const fs::path& path) {
    auto is_directory = [&] {
        const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    if (GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return is_directory() ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
    const fs::path parent = path.parent_path();
    // A single relative name has an empty parent and a root is its own parent; both end the
    // recursion.
    if (!parent.empty() && parent != path) {
        if (std::error_code error = file_system::create_directories(parent)) return error;
    }
    if (CreateDirectoryW(long_path(path).c_str(), nullptr)) return {};
    // Saved first, since is_directory makes another Win32 call.
    const std::error_code error = last_error();
    // Made by someone else in the meantime.
    return is_directory() ? std::error_code() : error;
}

// A link is removed itself, not its target: the attributes are the link's own, and a directory
// link takes RemoveDirectoryW. A directory that still has entries fails, so remove_tree empties it
// first.
std::error_code remove_entry(const fs::path& path) {
    const std::wstring target = long_path(path).native();
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    auto remove_now = [&] {
        return directory ? RemoveDirectoryW(target.c_str()) : DeleteFileW(target.c_str());
    };
    if (remove_now()) return {};
    std::error_code error = last_error();
    // A read-only mark stops the removal on Windows; the user's intent to move or prune wins.
    if (error.value() == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        if (remove_now()) return {};
        // Taken before the old attributes are put back, so the caller gets the error of the
        // removal.
        error = last_error();
        SetFileAttributesW(target.c_str(), attributes);
    }
    return error;
}

void allow_removal_inside(const fs::path&) {
    // Entries of a read-only directory can be deleted on Windows.
}

// Deletes children before their directory and returns the first failure, or nothing on success.
// With keep_going false it stops at that failure; with true it goes on with the siblings and still
// reports only the first. A link to a directory is not entered, so what lies behind it stays.
std::optional<RemoveFailure> remove_tree(const fs::path& path, bool keep_going) {
    std::optional<RemoveFailure> first;
    auto note = [&](const fs::path& where, const std::error_code& error) {
        if (!first) first = RemoveFailure{where, error};
    };
    const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        !is_link(path)) {
        std::vector<fs::path> children;
        if (std::error_code error = list_names(path, children)) {
            note(path, error);
            if (!keep_going) return first;
        }
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            if (auto failure = remove_tree(path / child, keep_going)) {
                note(failure->path, failure->error);
                if (!keep_going) return first;
            }
        }
    }
    // With keep_going this is tried even when a child is left. The directory then fails as not
    // empty, but note keeps the earlier error, which names the cause.
    if (std::error_code error = remove_entry(path)) note(path, error);
    return first;
}

std::error_code copy_file_contents(const fs::path& from, const fs::path& to) {
    const std::wstring target = long_path(to).native();
    // CopyFileW reports a full disk as ERROR_DISK_FULL; TRUE: never replace.
    if (!CopyFileW(long_path(from).c_str(), target.c_str(), TRUE)) {
        const std::error_code error = last_error();
        if (error.value() != ERROR_FILE_EXISTS) DeleteFileW(target.c_str());
        return error;
    }
    // The copy took the source's attributes; a read-only mark would keep the flush below
    // out (copy_metadata sets the attributes again afterwards).
    if (!SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL)) return last_error();
    // Written through now: the copy may be the only one once the source is deleted.
    Handle file(CreateFileW(target.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    // FlushFileBuffers needs write access, which is why the copy is reopened with GENERIC_WRITE.
    if (!FlushFileBuffers(file.get())) return last_error();
    return {};
}

std::error_code copy_metadata(const fs::path& from, const fs::path& to, bool follow) {
    // The follow flag decides only about the source: a link there is either read through to its
    // target or opened itself. The handle for the times of the copy opens a link itself in both
    // cases.
    const DWORD open_flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    FILETIME created, accessed, written;
    BY_HANDLE_FILE_INFORMATION info;
    {
        Handle source(CreateFileW(long_path(from).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, open_flags, nullptr));
        if (!source.valid()) return last_error();
        if (!GetFileTime(source.get(), &created, &accessed, &written) ||
            !GetFileInformationByHandle(source.get(), &info))
            return last_error();
    }
    {
        Handle target(CreateFileW(long_path(to).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!target.valid()) return last_error();
        if (!SetFileTime(target.get(), &created, &accessed, &written)) return last_error();
    }

    // Set after the times: a read-only mark could otherwise get in their way.
    constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // The mask drops bits that describe the kind of entry: a read-only directory (0x11) gives
    // 0x01.
    DWORD attributes = info.dwFileAttributes & kKeptAttributes;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(long_path(to).c_str(), attributes)) return last_error();
    return {};
}

std::error_code set_modified_time(const fs::path& path, fs::file_time_type time) {
    // FILETIME counts 100 ns steps from 1601, the system clock from 1970.
    constexpr std::int64_t kFrom1601To1970 = 116444736000000000LL;
    const std::int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::file_clock::to_sys(time).time_since_epoch())
                                       .count() / 100 +
                               kFrom1601To1970;
    const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    Handle target(CreateFileW(long_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!target.valid()) return last_error();
    if (!SetFileTime(target.get(), nullptr, nullptr, &written)) return last_error();
    return {};
}

std::error_code copy_link(const fs::path& from, const fs::path& to) {
    std::error_code error;
    const fs::path target = fs::read_symlink(from, error);
    if (error) return error;
    // Windows needs to know whether the link names a directory.
    std::error_code ignored;
    // fs::status follows the link, so a missing target counts as no directory and the new link
    // becomes a file link.
    if (fs::is_directory(fs::status(from, ignored)))
        fs::create_directory_symlink(target, to, error);
    else
        fs::create_symlink(target, to, error);
    return error;
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
    // Never copied across volumes (another volume must be reported), and a file a scanner
    // holds for a moment is waited out.
    return try_rename_with_retry(from, to, RenameMode::no_replace);
}

bool is_other_volume(const std::error_code& error) {
    return error.value() == ERROR_NOT_SAME_DEVICE;
}

// 32767 less the four characters of the prefix leaves 32763.
PathLimits path_limits(const fs::path&) {
    // Only the certain limit: a path in the \\?\ form has at most 32767 UTF-16 units,
    // the prefix included. Shorter limits are the long-path handling's to lift.
    return {std::nullopt, 32767 - 4};
}

std::error_code flush_to_disk(const fs::path&) {
    // Each copied file was flushed as it was made (copy_file_contents).
    return {};
}

}  // namespace kestrova::file_system
