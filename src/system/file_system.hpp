#pragma once

// File-system steps whose calls differ by platform (file_system_posix.cpp,
// file_system_windows.cpp). None of them follows a link unless asked to. On Windows each
// reaches Win32 in the long-path form, so a folder deeper than MAX_PATH can be worked
// through without the system's long-path switch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrova::file_system {

// errno (POSIX) or GetLastError() (Windows) as an error code of the system category.
std::error_code last_error();

// True for an entry that names another place (a symbolic link; on Windows also a
// junction). Such entries are copied and removed as themselves, never followed.
bool is_link(const std::filesystem::path& path);

// What a caller needs to know of one entry. A link is `symlink` unless followed.
struct EntryStatus {
    std::filesystem::file_type type = std::filesystem::file_type::none;
    std::uintmax_t size = 0;  // regular files only
    std::filesystem::file_time_type modified{};  // last write (regular files and directories)
};

// The status of `path`; `follow` reads it from a link's target. A missing entry is an
// error whose status type is not_found.
std::error_code entry_status(const std::filesystem::path& path, bool follow, EntryStatus& status);

// The names in a directory ("." and ".." left out), in the order the system lists them.
std::error_code list_names(const std::filesystem::path& directory,
                           std::vector<std::filesystem::path>& names);

// Makes one new directory; an entry that already has the name is an error (file_exists).
std::error_code create_directory(const std::filesystem::path& path);

// Makes one new directory that only its owner may enter on POSIX (mode 0700); on Windows
// it gets the rights its parent hands down. An entry that already has the name gives
// file_exists on both systems.
std::error_code create_private_directory(const std::filesystem::path& path);

// Makes one new, empty file (POSIX: mode 0600; Windows: the rights its folder hands
// down); an entry that already has the name gives file_exists on both systems.
std::error_code create_new_file(const std::filesystem::path& path);

// Makes a directory and the parents it lacks; a directory that is there already is no error.
std::error_code create_directories(const std::filesystem::path& path);

// Removes one file, link or empty directory.
std::error_code remove_entry(const std::filesystem::path& path);

// Lets the owner delete a directory's entries (POSIX: adds u+rwx when missing).
void allow_removal_inside(const std::filesystem::path& directory);

struct RemoveFailure {
    std::filesystem::path path;
    std::error_code error;
};

// Removes a tree depth first, children in name order, without following links; the
// directories on the way are opened up for their owner first (allow_removal_inside).
// Reaches entries at any depth: on POSIX through the open directories above them (a
// full path may exceed PATH_MAX), on Windows in the long-path form. Stops at the first
// entry that resists unless `keep_going`; returns the first failure.
std::optional<RemoveFailure> remove_tree(const std::filesystem::path& path, bool keep_going);

// Copies a regular file's bytes to a new file `to` (never replacing one). The system's
// own error reaches the caller: a full disk is reported as such, not as an I/O error.
std::error_code copy_file_contents(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Copies times and attributes of `from` onto `to`. `follow` reads them from the
// target when `from` is a link; `to` is never followed.
std::error_code copy_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                              bool follow);

// Sets the last-write time of `path`, a link itself rather than its target.
std::error_code set_modified_time(const std::filesystem::path& path,
                                  std::filesystem::file_time_type time);

// Makes a new link at `to` with the target of the link `from`.
std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to);

// One rename, never a copy: another volume is reported (is_other_volume), not bridged.
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
bool is_other_volume(const std::error_code& error);

// The longest name and the longest whole path (in the system's units, the final NUL not
// counted) that the file system holding `directory` takes; nothing where there is no
// limit or none that is certain.
struct PathLimits {
    std::optional<std::size_t> name;
    std::optional<std::size_t> path;
};
PathLimits path_limits(const std::filesystem::path& directory);

// Puts everything written so far under `folder` on the disk, so that a power cut
// after this call cannot leave empty or half-written copies.
std::error_code flush_to_disk(const std::filesystem::path& folder);

}  // namespace kestrova::file_system
