#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// The archive a session opened, kept in the data folder (APPDATA/opened-archive.json)
// from the start until its lock has gone through, so that a start after a run that was
// killed with its working folder open knows which archive that folder came from.
std::filesystem::path opened_archive_record();

// Replaces the record, atomically and readable by the user alone: `identity` is what
// this session opened at `archive` (present false: none).
void record_opened_archive(const std::filesystem::path& archive, const ArchiveIdentity& identity);
// The same, a failure only logged: a record that cannot be written leaves the one before
// it, which at worst keeps this run's archive beside the next one. Nothing is lost.
void keep_opened_archive_record(const std::filesystem::path& archive, const ArchiveIdentity& identity) noexcept;

// What the record says this session's folder was opened from at `archive`: nothing when
// there is no record (a folder from a version that kept none); an identity that is not
// present when it names another archive path, whose run opened nothing at this one.
// Throws Error when the record cannot be read or makes no sense.
std::optional<ArchiveIdentity> recorded_opened_archive(const std::filesystem::path& archive);

// Removes the record (none is fine); throws Error when it stays.
void forget_opened_archive();

}  // namespace kestrova
