#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova {

// Makes a finished file durable and renames it over `target` in one atomic step, then
// makes the rename itself durable (POSIX: fsync file, rename, fsync directory; Windows:
// FlushFileBuffers, MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
void durable_replace(const std::filesystem::path& finished, const std::filesystem::path& target);

// Writes `bytes` to `temporary` (replacing it), then durable_replace onto `target`.
void write_file_atomically(const std::filesystem::path& temporary,
                           const std::filesystem::path& target, std::string_view bytes,
                           bool private_to_user = false);

// Renames a directory in one step (no copy); throws Error with the system's text.
void rename_directory(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrova
