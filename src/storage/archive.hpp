#pragma once

// The archive engine: the archive path rules and the steps of a lock (create_archive) and
// of an unlock (extract_archive). The archiver it runs is declared in archiver.hpp.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/archiver.hpp"

namespace kestrova {

// Trims Unicode white space, cleans the text as path text and forces the ".7z" suffix.
std::filesystem::path normalize_archive_path(std::string_view value);

// The suffix of a path's last component: from its last dot on, unless that dot is the
// first or last character of the component (then empty).
std::string archive_suffix(std::string_view path_text);

// What an archive operation is doing when it reports progress. A lock reports
// `creating`, then `testing`, which also covers the read of the working folder that
// proves the new archive holds exactly what the folder holds (the two run at once); an
// extraction reports `extracting` alone, since it is the archive's test as well. The
// engine no longer reports `comparing`, which stays for callers that name it.
enum class ArchivePhase { creating, testing, extracting, comparing };

// Progress of an archive operation: the phase and its percentage (0 to 100; of a step
// split over several archivers, and of the lock's test with the folder's read, the share
// of all their bytes done), each time that percentage changes. It is called on the thread that runs
// the operation (the lock worker, say), while the archiver runs: a caller with a
// window must hand it over to its UI thread. A run that reports no percentage makes
// no call; a run may report 100 and still fail. An exception thrown from it ends the
// archiver and the operation with that exception.
using ArchiveProgress = std::function<void(ArchivePhase phase, int percent)>;

void validate_7z_archive(const std::filesystem::path& archive, const std::string& password,
                         const ArchiveProgress& progress = {});
// Makes the new archive beside the old one, by 7-Zip's update from the old archive when
// that exists and keeps no data unencrypted (only changed blocks are packed again), else
// or when the update fails by packing the whole folder; a failure that the user must
// mend (a file held open or unreadable, a full disk) ends it at once instead. Proves that
// the new archive is encrypted (every entry with data, and the file names) and holds
// exactly the folder (paths, sizes and CRC-32 of every file read anew, beside the test,
// which covers every block, those copied from the old archive too) before it
// replaces the old one, which stays byte for byte as it was until then. The temporary
// archive is readable by the user alone from its first byte (POSIX; on Windows it has
// the rights its folder hands down).
// `before_replace`, when given, runs once the new archive is proven, right before it
// takes the old one's place (the caller may set aside an archive put there meanwhile);
// what it throws ends the lock with the old archive as it was.
void create_archive(const std::filesystem::path& source, const std::filesystem::path& archive,
                    const std::string& password, const ArchiveProgress& progress = {},
                    const std::function<void()>& before_replace = {});
// Lists the archive (a wrong password or a damaged header fails there, before any folder
// is made), extracts it into a staging folder beside the destination, split over about
// one archiver a core by solid block, which checks every CRC, and renames the staging
// folder into place only when every archiver succeeded and every listed entry arrived.
// A failure leaves no new folder, not even the destination's parents it made.
// The staging folder's name is recorded in the data folder first
// (APPDATA/extract-staging.txt), and what a killed extraction left under that name is
// removed by the next one; no other folder is ever taken for a leftover.
void extract_archive(const std::filesystem::path& archive,
                     const std::filesystem::path& destination, const std::string& password,
                     const ArchiveProgress& progress = {});

}  // namespace kestrova
