#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrova {

enum class RenameMode {
    replace_file,  // an existing file at the target is replaced
    no_replace,    // an existing entry at the target makes the rename fail
};

// Renames `from` to `to` in one step, never by copying across volumes, and returns the
// failure (empty on success). On Windows a file that was just written is often held
// open for a moment by a virus scanner or an indexer, which makes the rename fail with
// a sharing violation or access denied: those are retried every 10 ms for up to 2 s.
[[nodiscard]] std::error_code try_rename_with_retry(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    RenameMode mode) noexcept;

// The same, throwing Error with the system's text and the target's path.
void rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                       RenameMode mode = RenameMode::replace_file);

// Makes a finished file durable and renames it over `target` in one atomic step, then
// makes the rename itself durable (POSIX: fsync file, rename, fsync directory; Windows:
// FlushFileBuffers, MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
// retried like rename_with_retry).
void durable_replace(const std::filesystem::path& finished, const std::filesystem::path& target);

// Writes `bytes` to `temporary` (replacing it), then durable_replace onto `target`.
void write_file_atomically(const std::filesystem::path& temporary,
                           const std::filesystem::path& target, std::string_view bytes,
                           bool private_to_user = false);

// Renames a directory in one step (no copy); throws Error with the system's text.
void rename_directory(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrova
