#pragma once

#include <filesystem>
#include <vector>

namespace kestrova {

// Moves the folder into BACKUP_ROOT as "{name}_{timestamp}[_{n}]", prunes the store to
// max(1, keep_count) backups (never the one just made) and returns the new backup's path.
std::filesystem::path move_to_backup(const std::filesystem::path& folder, long long keep_count);

// Every directory directly in BACKUP_ROOT (links to directories included), newest
// modification time first, equal times in listing order. No BACKUP_ROOT: none.
std::vector<std::filesystem::path> list_backups();

// Recursive copy keeping times and attributes of every file and directory (the top one
// included), links copied as links. Goes on past entries it cannot copy and throws once
// at the end; failing to create `destination` itself throws at once.
void copy_tree_preserving(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace kestrova
