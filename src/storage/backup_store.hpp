#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kestrova {

// Moves the folder into BACKUP_ROOT as "{name}_{timestamp}[_{n}]", prunes the store to
// max(1, keep_count) backups (never the one just made) and returns the new backup's path.
std::filesystem::path move_to_backup(const std::filesystem::path& folder, long long keep_count);

// Every directory directly in BACKUP_ROOT (links to directories included), newest
// modification time first, equal times in listing order. No BACKUP_ROOT: none.
std::vector<std::filesystem::path> list_backups();

// Copies a backup back into `working_folder` (missing or an empty directory): through a
// private staging folder beside it that is renamed into place only when whole, so a
// killed restore never leaves a partial working folder.
void restore_backup(const std::filesystem::path& backup,
                    const std::filesystem::path& working_folder);

// Finishes a move into the store that a killed lock left half done (the copy whole in
// the store, the working folder partly deleted). Called at start before the working
// folder is looked at; returns the backup's path when there was such a move to finish.
std::optional<std::filesystem::path> finish_interrupted_move();

// Recursive copy keeping times and attributes of every file and directory (the top one
// included), links copied as links. Goes on past entries it cannot copy and throws once
// at the end; failing to create `destination` itself throws at once.
void copy_tree_preserving(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace kestrova
