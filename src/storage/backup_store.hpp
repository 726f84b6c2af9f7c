#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/archive.hpp"

namespace kestrova {

// Called by a lock before it packs anything: a move into the store that stopped with its
// record in place (its put-back failed) may have left the working folder short of the
// copy, and packing that would drop the missing files from the archive. What the folder
// lacks comes back from the copy, and then this throws (nothing may be packed before the
// user has seen it). When the copy is gone, or the record names none, it throws and the
// record stays: the message names the record file, to be removed once the folder has
// been checked. A record whose working folder is gone is removed.
void settle_unfinished_move();

// Called by a lock before it packs anything: refuses (Error, naming the entry) a folder
// whose backup could be stored but not copied back, because a path of it in the store
// ("{name}_{timestamp}_{n}" in BACKUP_ROOT) or in the restore's staging folder beside the
// working folder would pass the system's limit, or whose backup name would be too long.
void check_backup_fits(const std::filesystem::path& folder);

// Moves the folder into BACKUP_ROOT as "{name}_{timestamp}[_{n}]", prunes the store to
// max(1, keep_count) backups (never the one just made) and returns the new backup's path.
// Across volumes the copy goes into the store only when whole (and on the disk), and the
// move is recorded before the working folder is deleted (see finish_interrupted_move);
// while a move is recorded as unfinished its copy is never pruned, and a folder that
// lacks some of that copy gets it back and is refused (Error) for this move
// (settle_unfinished_move, which a lock calls before it packs).
// A pruned backup is renamed out of the store's listing before it is deleted; what a
// killed prune left there is deleted by the next one.
std::filesystem::path move_to_backup(const std::filesystem::path& folder, long long keep_count);

// Every backup directly in BACKUP_ROOT: each directory (links to directories included)
// and each archive backup (is_archive_backup), newest modification time first, equal
// times in listing order. No BACKUP_ROOT: none.
std::vector<std::filesystem::path> list_backups();

// True for a backup kept as an archive: a file (or a link to one) whose name ends in
// ".7z". Every other backup is a plain folder.
bool is_archive_backup(const std::filesystem::path& backup);

// Deletes one backup (links are removed as links). Like a pruned one it is first renamed
// out of the store's listing, so that a delete that stops part-way never leaves a
// half-deleted backup listed (with the time of the deletion, as if the newest): the rest
// goes with the next prune, and the Error says where it lies. A backup that cannot be
// renamed (a file in it held open on Windows, a mount point) is left untouched; in a
// store on another volume than the data folder it is deleted where it is, and what a
// failure leaves keeps its time. The whole copy of an unfinished move is refused.
void delete_backup(const std::filesystem::path& backup);

// Copies a backup back into `working_folder` (missing or an empty directory; a link
// stands for the folder it points to): through a private staging folder beside it that
// is renamed into place only when whole, so a killed restore never leaves a partial
// working folder. A working folder with entries: Error "Der Arbeitsordner ist nicht leer.".
// The staging folder is recorded in APPDATA first; what a killed restore left is removed
// by the next restore or by finish_interrupted_move.
void restore_backup(const std::filesystem::path& backup,
                    const std::filesystem::path& working_folder);

// What finish_interrupted_move did with a move that a killed lock left half done.
struct FinishedMove {
    std::filesystem::path backup;  // the move's whole copy in the store
    // The rest of the working folder had changed since (a file added or edited): instead
    // of being deleted, it got back from the copy what it lacked and is whole again.
    bool put_back = false;
};

// Called at start, before the working folder is looked at. Finishes a move into the store
// that a killed lock left half done: the move records itself (APPDATA/backup-move.json)
// once the whole copy is in the store and before the working folder is deleted. What is
// left of the working folder is deleted now when every entry of it is in the copy as it
// is; otherwise it is never used as it is: what it lacks is put back from the copy and
// what it holds stays. A log line says which. The record stays until either is whole, so
// a failure throws (naming the copy) and the next start tries again. A record whose copy
// is gone while the folder is there, or one that names nothing, throws and stays (see
// settle_unfinished_move). Returns what was
// done when there was such a move. Also removes the staging folder of a killed restore.
std::optional<FinishedMove> finish_interrupted_move();

// ---------------------------------------------------------------------------------------
// Backups kept as archives (the setting "encrypted_backups"): the store then holds the
// archives that locks replaced, named "{name}_{timestamp}[_{n}].7z" after the working
// folder, and no plain copy of the documents is left anywhere.

// The lock of that mode. Keeps the archive it is about to replace in the store (a hard
// link, or a copy where that fails, made whole under a hidden name, on the disk and only
// then named as a backup) before create_archive runs, so the user's archive is never
// missing and a backup is whole or absent. An archive already kept (a lock that failed
// or was killed after keeping it) is not kept twice. Once the new archive is in place,
// and so tested and compared with the folder, the plain folder is renamed out of its
// place (recorded first) and deleted: a killed deletion never leaves a partial working
// folder, and remove_plain_leftovers deletes the rest. Then the store is pruned to
// max(1, keep_count) backups of both kinds. Returns the kept backup, or nothing when
// there was no archive yet. Failures of the keeping or of the archive keep the working
// folder (a backup kept by this call goes again while the archive is the old one); a
// folder that cannot be renamed (a file held open on Windows) stays whole.
// `archive_replaced` is called once the new archive is in place, before the folder goes;
// `before_replace` as for create_archive.
std::optional<std::filesystem::path> lock_keeping_archive(const std::filesystem::path& folder,
                                                          const std::filesystem::path& archive,
                                                          const std::string& password,
                                                          long long keep_count,
                                                          const ArchiveProgress& progress = {},
                                                          const std::function<void()>& archive_replaced = {},
                                                          const std::function<void()>& before_replace = {});

// Whether `password` opens an archive backup: its names are encrypted, so listing it takes
// the right password and reads no more than its header. A backup made before the password
// was changed needs the old one.
bool password_opens_backup(const std::filesystem::path& backup, const std::string& password);

// Where "Öffnen" extracts archive backups for reading: "Backup-Ansicht" in APPDATA, one
// folder per backup, removed at the next start and lock (remove_plain_leftovers).
std::filesystem::path BACKUP_VIEW_ROOT();

// Tests the archive backup and extracts it into its folder under BACKUP_VIEW_ROOT (a view
// already there is shown as it is) and returns that folder.
std::filesystem::path open_archive_backup(const std::filesystem::path& backup,
                                          const std::string& password);

// Tests an archive backup and extracts it into `working_folder` (missing or an empty
// directory; a link stands for the folder it points to) through extract_archive's
// staging folder. A working folder with entries: Error "Der Arbeitsordner ist nicht leer.".
void restore_archive_backup(const std::filesystem::path& backup,
                            const std::filesystem::path& working_folder,
                            const std::string& password);

// Deletes what plain text of the documents earlier runs left in the program's own places:
// BACKUP_VIEW_ROOT, and a working folder whose deletion a killed lock left unfinished
// after renaming it out of its place. Called at start and by every lock; never throws
// (what resists is logged by the path of the folder alone and tried again next time).
void remove_plain_leftovers() noexcept;

// Recursive copy keeping times and attributes of every file and directory (the top one
// included), links copied as links. Goes on past entries it cannot copy and throws once
// at the end; failing to create `destination` itself throws at once.
void copy_tree_preserving(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace kestrova
