#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrova {

// What can be known cheaply of the file at an archive's path, to tell later whether it
// is still the same file: its size, its last write time in the finest unit the file
// system keeps, and its first bytes. A 7z file begins with the offset, size and CRC of
// its header at the end, so another archive of the same size and time differs there.
struct ArchiveIdentity {
    bool present = false;  // false: no file at the path
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::string head;

    bool operator==(const ArchiveIdentity&) const = default;
};

// How many bytes from the start `head` holds (fewer when the file is shorter).
inline constexpr std::size_t ARCHIVE_HEAD_BYTES = 64;

// The identity of what `archive` names now; `present` is false when nothing is there.
// Throws Error when the path cannot be looked at, names no regular file or cannot be
// read: nobody can then tell what it holds.
ArchiveIdentity archive_identity(const std::filesystem::path& archive);

}  // namespace kestrova
