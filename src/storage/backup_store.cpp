#include "storage/backup_store.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/app_folders.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

using file_system::is_link;

// "{path}: {system text}", as one line of a failure report.
std::string describe(const fs::path& path, const std::error_code& error) {
    return path_to_utf8(path) + ": " + system_error_text(error);
}

// Every step below that may reach into the working folder's tree goes through
// file_system: on Windows the standard library's own calls fail past MAX_PATH.
file_system::EntryStatus status_of(const fs::path& path, bool follow, std::error_code& error) {
    file_system::EntryStatus status;
    error = file_system::entry_status(path, follow, status);
    return status;
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    const fs::file_type type = status_of(path, false, error).type;
    return type != fs::file_type::none && type != fs::file_type::not_found;
}

bool is_real_directory(const fs::path& path) {
    std::error_code error;
    return status_of(path, false, error).type == fs::file_type::directory;
}

using file_system::remove_tree;

using Failures = std::vector<std::string>;

void copy_entry(const fs::path& from, const fs::path& to, Failures& failures);

void copy_children(const fs::path& from, const fs::path& to, Failures& failures) {
    std::vector<fs::path> names;
    const std::error_code error = file_system::list_names(from, names);
    for (const auto& name : names) copy_entry(from / name, to / name, failures);
    if (error) failures.push_back(describe(from, error));
}

// Copies one entry (a directory with its contents) keeping times and attributes;
// what cannot be copied is noted and skipped.
void copy_entry(const fs::path& from, const fs::path& to, Failures& failures) {
    std::error_code error;
    fs::path failed = from;
    if (is_link(from)) {
        error = file_system::copy_link(from, to);
    } else {
        const fs::file_type type = status_of(from, false, error).type;
        if (error) {
            failures.push_back(describe(from, error));
            return;
        }
        if (type == fs::file_type::directory) {
            error = file_system::create_directory(to);
            if (error) {
                failures.push_back(describe(to, error));
                return;
            }
            copy_children(from, to, failures);
        } else if (type == fs::file_type::regular) {
            error = file_system::copy_file_contents(from, to);
            if (error && error != std::errc::file_exists) {
                // No half-copied file may pass for the whole one.
                file_system::remove_entry(to);
                failed = to;  // a full disk is the destination's
            }
        } else {
            error = std::make_error_code(std::errc::not_supported);
        }
    }
    if (error) {
        failures.push_back(describe(failed, error));
        return;
    }
    // A directory's times are set last: copying into it changed them.
    if (std::error_code metadata_error = file_system::copy_metadata(from, to, false))
        failures.push_back(describe(to, metadata_error));
}

[[noreturn]] void throw_copy_failures(const Failures& failures) {
    constexpr std::size_t kShown = 10;
    std::string message = "Nicht alle Einträge konnten kopiert werden:";
    for (std::size_t i = 0; i < failures.size() && i < kShown; ++i) message += "\n" + failures[i];
    if (failures.size() > kShown)
        message += "\n… und " + std::to_string(failures.size() - kShown) + " weitere";
    throw Error(message);
}

// After a deletion that stopped part-way: copies back from `copy` whatever is missing in
// `original` (what is there stays as it is) and returns how many entries it copied.
// With `restore_times` every directory on the way gets its times back (the deletions
// and the put-back changed them); without, a folder the user has worked in since keeps
// the times of that work, which is what orders its next backup.
std::size_t put_back(const fs::path& copy, const fs::path& original, Failures& failures,
                     bool restore_times = true) {
    std::size_t copied = 0;
    std::vector<fs::path> names;
    const std::error_code error = file_system::list_names(copy, names);
    for (const auto& name : names) {
        const fs::path here = copy / name;
        const fs::path there = original / name;
        if (!entry_exists(there)) {
            const std::size_t failed_before = failures.size();
            copy_entry(here, there, failures);
            copied += failures.size() == failed_before;
        } else if (is_real_directory(here) && is_real_directory(there)) {
            copied += put_back(here, there, failures, restore_times);
        }
    }
    if (error) failures.push_back(describe(copy, error));
    if (restore_times) {
        if (std::error_code metadata_error = file_system::copy_metadata(copy, original, false))
            failures.push_back(describe(original, metadata_error));
    }
    return copied;
}

// Names of our own work folders in the data folder; none of them is ever a backup.
// A copy across volumes is made under the first and renamed into the store only when
// whole; a backup being pruned is renamed to the second before its deletion starts, so
// that a killed run leaves nothing half-made or half-deleted among the backups.
constexpr std::string_view kCopyMarker = ".kestrova-backup-copy-";
constexpr std::string_view kDiscardMarker = ".kestrova-discard-";
// Restores are staged beside the working folder under this short prefix (a long one
// would cost the deepest paths their room).
constexpr std::string_view kRestoreMarker = ".kr-";

fs::path free_name(const fs::path& parent, std::string_view marker) {
    fs::path candidate;
    do {
        candidate = parent / path_from_utf8(std::string(marker) + random_token());
    } while (entry_exists(candidate));
    return candidate;
}

// Files too: a discarded archive backup, or the half-made copy of one.
void remove_leftovers(const fs::path& parent, std::string_view marker) {
    std::vector<fs::path> names;
    file_system::list_names(parent, names);
    for (const auto& name : names) {
        if (path_to_utf8(name).rfind(marker, 0) != 0) continue;
        std::error_code error;
        const fs::file_type type = status_of(parent / name, false, error).type;
        if (type == fs::file_type::directory || type == fs::file_type::regular)
            remove_tree(parent / name, true);
    }
}

// Takes a directory out of the store's listing, then deletes it. Should the rename fail
// (a store that is a link to another volume), it is deleted where it is.
void discard(const fs::path& directory) {
    const fs::path hidden = free_name(APPDATA(), kDiscardMarker);
    remove_tree(file_system::rename_entry(directory, hidden) ? directory : hidden, true);
}

// ---------------------------------------------------------------------------------------
// Records of work in progress. Each is written durably before the step that a kill must
// not leave half done and removed when the work is complete; finish_interrupted_move
// reads them at the next start.

fs::path move_record_file() { return APPDATA() / "backup-move.json"; }
fs::path restore_record_file() { return APPDATA() / "restore.json"; }

void write_record(const fs::path& file, const nlohmann::json& record) {
    fs::path temporary = file;
    temporary.replace_extension(".tmp");
    std::string text;
    try {
        text = record.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error("Der Pfad lässt sich nicht aufzeichnen: " + std::string(e.what()));
    }
    write_file_atomically(temporary, file, text, true);
}

std::optional<nlohmann::json> read_record(const fs::path& file) {
    if (!entry_exists(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return nlohmann::json::object();
    return record;
}

fs::path recorded_path(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return {};
    return path_from_utf8(found->get<std::string>());
}

void remove_record(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The first entry of `source` that `backup` does not hold as it is (relative path), or
// nothing. Files are compared by size and modification time, links by their target.
std::optional<fs::path> first_difference(const fs::path& source, const fs::path& backup,
                                         const fs::path& relative = {}) {
    std::error_code error;
    const fs::path here = relative.empty() ? source : source / relative;
    const fs::path there = relative.empty() ? backup : backup / relative;
    const file_system::EntryStatus mine = status_of(here, false, error);
    if (error) return relative;
    const file_system::EntryStatus theirs = status_of(there, false, error);
    if (error || mine.type != theirs.type || is_link(here) != is_link(there)) return relative;
    if (is_link(here)) {
        std::error_code other;
        if (fs::read_symlink(here, error) != fs::read_symlink(there, other) || error || other)
            return relative;
    } else if (mine.type == fs::file_type::regular) {
        if (mine.size != theirs.size || mine.modified != theirs.modified) return relative;
    } else if (mine.type == fs::file_type::directory) {
        std::vector<fs::path> names;
        if (file_system::list_names(here, names)) return relative;
        for (const auto& name : names)
            if (auto found = first_difference(source, backup, relative / name)) return found;
    }
    return std::nullopt;
}

// The whole copy of a move that stopped after the copy was made, and what is left of the
// working folder: what the folder lacks comes back from the copy, what it holds stays
// as it is (the user may have worked in it since: an office program's lock file is
// enough). The record goes only once the put-back is whole and on the disk; until then
// the folder may lack what only the copy holds. Returns how many entries came back.
std::size_t complete_from_copy(const fs::path& source, const fs::path& backup) {
    Failures failures;
    std::size_t copied = 0;
    if (is_real_directory(source))
        copied = put_back(backup, source, failures, false);
    else
        failures.push_back(describe(source, std::make_error_code(std::errc::not_a_directory)));
    if (failures.empty()) {
        if (std::error_code error = file_system::flush_to_disk(source))
            failures.push_back(describe(source, error));
    }
    if (!failures.empty()) {
        constexpr std::size_t kShown = 10;
        std::string message =
            "Der Arbeitsordner \"" + path_to_utf8(source) +
            "\" ist seit einem abgebrochenen Verschlüsseln unvollständig. Die vollständige "
            "Kopie liegt im Backup \"" + path_to_utf8(backup) +
            "\"; nicht alles ließ sich daraus zurücklegen:";
        for (std::size_t i = 0; i < failures.size() && i < kShown; ++i)
            message += "\n" + failures[i];
        if (failures.size() > kShown)
            message += "\n… und " + std::to_string(failures.size() - kShown) + " weitere";
        throw Error(message);
    }
    remove_record(move_record_file());
    return copied;
}

// A move record whose whole copy is gone (deleted by hand, or the store lost): what is
// left of the working folder may lack files that nothing else holds, so it is not used
// until the user has looked at it. The record stays; removing it is the way on.
[[noreturn]] void throw_copy_gone(const fs::path& source, const fs::path& backup) {
    const std::string record = path_to_utf8(move_record_file());
    log("Unterbrochenes Verschieben ins Backup: die vollständige Kopie \"" + path_to_utf8(backup) +
        "\" fehlt; Arbeitsordner \"" + path_to_utf8(source) + "\" nicht verwendet");
    throw Error(
        "Ein abgebrochenes Verschieben ins Backup ist nicht abgeschlossen, und seine "
        "vollständige Kopie \"" + path_to_utf8(backup) +
        "\" ist nicht mehr vorhanden. Im Arbeitsordner \"" + path_to_utf8(source) +
        "\" können deshalb Dateien fehlen; er wird nicht verwendet.\n\n"
        "Bitte prüfen Sie den Arbeitsordner (das Archiv und die übrigen Backups können "
        "fehlende Dateien enthalten) und löschen Sie danach die Datei \"" + record +
        "\". Beim nächsten Start wird der Arbeitsordner dann verwendet, wie er ist.");
}

// A record that names no copy at all cannot say what the folder lacks either.
[[noreturn]] void throw_unreadable_record() {
    const std::string record = path_to_utf8(move_record_file());
    throw Error("Die Aufzeichnung eines abgebrochenen Verschiebens ins Backup ist unlesbar: \"" +
                record +
                "\". Im Arbeitsordner können deshalb Dateien fehlen; er wird nicht verwendet.\n\n"
                "Bitte prüfen Sie den Arbeitsordner und die Backups und löschen Sie danach "
                "diese Datei.");
}

// A restore killed before its rename left a staging folder beside the working folder.
void clear_interrupted_restore() {
    const auto record = read_record(restore_record_file());
    if (!record) return;
    const fs::path staging = recorded_path(*record, "staging");
    // Only ever a folder of our own staging name.
    if (!staging.empty() && path_to_utf8(staging.filename()).rfind(kRestoreMarker, 0) == 0 &&
        is_real_directory(staging)) {
        remove_tree(staging, true);
        log("Abgebrochene Wiederherstellung aufgeräumt: " + path_to_utf8(staging));
    }
    remove_record(restore_record_file());
}

void move_across_volumes(const fs::path& folder, const fs::path& destination) {
    const fs::path parent = destination.parent_path().parent_path();
    remove_leftovers(parent, kCopyMarker);
    const fs::path staging = free_name(parent, kCopyMarker);

    Failures failures;
    copy_entry(folder, staging, failures);
    if (std::error_code error = file_system::flush_to_disk(staging))
        failures.push_back(describe(staging, error));
    if (!failures.empty()) {
        remove_tree(staging, true);
        throw_copy_failures(failures);
    }
    try {
        rename_directory(staging, destination);
    } catch (const Error&) {
        remove_tree(staging, true);
        throw;
    }
    try {
        // From here on the store holds the whole copy: a kill during the deletion below
        // is finished at the next start instead of leaving a partial working folder.
        write_record(move_record_file(), {{"source", path_to_utf8(fs::absolute(folder))},
                                          {"backup", path_to_utf8(destination)}});
    } catch (const Error&) {
        // The working folder is untouched; the copy goes again.
        discard(destination);
        throw;
    }

    const auto stopped = remove_tree(folder, false);
    if (!stopped) {
        remove_record(move_record_file());
        return;
    }

    // The deletion stopped part-way: the working folder must end whole where it was.
    std::string message =
        "Der Arbeitsordner konnte nach dem Kopieren ins Backup nicht gelöscht werden.\n" +
        describe(stopped->path, stopped->error);
    Failures put_back_failures;
    // A working folder that is a link lost nothing: its own removal is what failed.
    if (is_real_directory(folder)) put_back(destination, folder, put_back_failures);
    if (put_back_failures.empty()) {
        remove_record(move_record_file());
        discard(destination);
        throw Error(message);
    }
    // The copy in the store is then the only whole one: it stays, and so does the record,
    // so that the next start finishes the move rather than use the partial folder.
    message += "\nNicht alles konnte zurückgelegt werden; die vollständige Kopie liegt in \"" +
               path_to_utf8(destination) + "\".";
    for (const auto& failure : put_back_failures) message += "\n" + failure;
    throw Error(message);
}

bool has_archive_suffix(const fs::path& name) {
    return lower_ascii(archive_suffix(path_to_utf8(name.filename()))) == ".7z";
}

fs::path folder_name(const fs::path& folder) {
    fs::path clean = folder.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    return clean.filename();
}

// "{name}_{stamp}{suffix}", or with "_{n}" before the suffix when that is taken.
fs::path free_destination(const fs::path& root, const fs::path& name, const std::string& stamp,
                          std::string_view suffix = {}) {
    fs::path base = name;
    std::string stamped(1, '_');
    stamped += stamp;
    base += path_from_utf8(stamped);
    fs::path first = base;
    first += path_from_utf8(std::string(suffix));
    if (!entry_exists(root / first)) return root / first;
    for (unsigned long long counter = 1;; ++counter) {
        fs::path candidate = base;
        std::string numbered(1, '_');
        numbered += std::to_string(counter);
        numbered += suffix;
        candidate += path_from_utf8(numbered);
        if (!entry_exists(root / candidate)) return root / candidate;
    }
}

// Keeps the backup just made (none: a lock that had no archive to keep) plus the newest
// others up to max(1, keep_count) in all; ignores every error, since the lock itself
// has already succeeded.
void prune(const fs::path& made, long long keep_count) {
    // What an earlier prune left when it was killed: already out of the listing.
    remove_leftovers(APPDATA(), kDiscardMarker);
    std::vector<fs::path> backups;
    try {
        backups = list_backups();
    } catch (const Error&) {
        return;
    }
    // The whole copy of a move still recorded as unfinished may be the only whole one.
    fs::path unfinished;
    if (const auto record = read_record(move_record_file()))
        unfinished = recorded_path(*record, "backup").filename();
    long long others = std::max(1LL, keep_count) - (made.empty() ? 0 : 1);
    for (const auto& backup : backups) {
        if (!made.empty() && backup.filename() == made.filename()) continue;
        if (!unfinished.empty() && backup.filename() == unfinished) continue;
        if (others > 0) {
            --others;
            continue;
        }
        // A link among the backups is left with what it names.
        if (is_link(backup)) continue;
        discard(backup);
    }
}

}  // namespace

void settle_unfinished_move() {
    const auto record = read_record(move_record_file());
    if (!record) return;
    const fs::path source = recorded_path(*record, "source");
    const fs::path backup = recorded_path(*record, "backup");
    if (source.empty() || backup.empty()) throw_unreadable_record();
    if (!entry_exists(source)) {
        // Only the record outlived a move that went through.
        remove_record(move_record_file());
        return;
    }
    if (!is_real_directory(backup)) throw_copy_gone(source, backup);
    const std::size_t copied = complete_from_copy(source, backup);
    if (copied == 0) return;
    // Nothing was packed yet; the folder is whole again, but what came back may be what
    // the user deleted since, so the lock stops and says so.
    log("Unterbrochenes Verschieben ins Backup: " + std::to_string(copied) +
        " fehlende Einträge aus \"" + path_to_utf8(backup) + "\" nach \"" + path_to_utf8(source) +
        "\" zurückgelegt");
    throw Error("Im Arbeitsordner \"" + path_to_utf8(source) +
                "\" fehlten Einträge, die nach einem abgebrochenen Verschieben nur noch im Backup \"" +
                path_to_utf8(backup) +
                "\" lagen. Sie wurden zurückgelegt; es wurde nichts verschlüsselt. Bitte prüfen "
                "Sie den Arbeitsordner und verschlüsseln Sie erneut.");
}

void check_backup_fits(const fs::path& folder) {
    const fs::path source = fs::absolute(folder);
    const fs::path root = fs::absolute(BACKUP_ROOT());
    // The longest name a move gives: "{name}_{timestamp}_{n}", n of up to three digits.
    const std::size_t backup_name = folder_name(source).native().size() + 1 + 19 + 4;
    const std::size_t staging_name = kRestoreMarker.size() + kRandomTokenLength;
    const std::size_t base = std::max(root.native().size() + 1 + backup_name,
                                      source.parent_path().native().size() + 1 + staging_name);
    const file_system::PathLimits limits = file_system::path_limits(source);
    if (limits.name && backup_name > *limits.name)
        throw Error("Der Name des Arbeitsordners ist zu lang für den Namen seines Backups:\n\n" +
                    path_to_utf8(source) +
                    "\n\nBitte wählen Sie in den Einstellungen einen kürzeren Namen.");
    if (!limits.path) return;
    std::vector<fs::path> pending{fs::path()};
    while (!pending.empty()) {
        const fs::path relative = std::move(pending.back());
        pending.pop_back();
        std::vector<fs::path> names;
        // What cannot be listed is the archive's to report.
        file_system::list_names(relative.empty() ? source : source / relative, names);
        for (const auto& name : names) {
            const fs::path entry = relative / name;
            if (base + 1 + entry.native().size() > *limits.path)
                throw Error(
                    "Der Pfad dieser Datei ist zu lang, um aus einem Backup wiederhergestellt zu "
                    "werden:\n\n" +
                    path_to_utf8(source / entry) +
                    "\n\nBitte kürzen Sie Ordner- oder Dateinamen und versuchen Sie es erneut.");
            if (is_real_directory(source / entry)) pending.push_back(entry);
        }
    }
}

fs::path move_to_backup(const fs::path& folder, long long keep_count) {
    // The lock has settled before it packed; here for any other caller.
    settle_unfinished_move();
    const fs::path root = BACKUP_ROOT();
    create_private_directories(root);
    const std::string stamp = local_time_text("%Y-%m-%d_%H-%M-%S");
    const fs::path destination = free_destination(root, folder_name(folder), stamp);

    if (std::error_code error = file_system::rename_entry(folder, destination)) {
        if (!file_system::is_other_volume(error))
            throw_system_error(error, path_to_utf8(folder) + "' -> '" + path_to_utf8(destination));
        move_across_volumes(folder, destination);
    }
    prune(destination, keep_count);
    return destination;
}

std::vector<fs::path> list_backups() {
    const fs::path root = BACKUP_ROOT();
    std::error_code error;
    status_of(root, true, error);
    if (error) return {};

    struct Backup {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Backup> backups;
    std::vector<fs::path> names;
    error = file_system::list_names(root, names);
    for (const auto& name : names) {
        // Followed: a link to a directory counts, with its target's time.
        std::error_code entry_error;
        const file_system::EntryStatus status = status_of(root / name, true, entry_error);
        // Gone or unreadable since the listing, or neither a directory nor an archive.
        if (entry_error) continue;
        if (status.type != fs::file_type::directory &&
            !(status.type == fs::file_type::regular && has_archive_suffix(name)))
            continue;
        backups.push_back({root / name, status.modified});
    }
    if (error) throw_system_error(error, path_to_utf8(root));

    std::stable_sort(backups.begin(), backups.end(),
                     [](const Backup& a, const Backup& b) { return a.time > b.time; });
    std::vector<fs::path> paths;
    paths.reserve(backups.size());
    for (auto& backup : backups) paths.push_back(std::move(backup.path));
    return paths;
}

void delete_backup(const fs::path& backup) {
    if (const auto record = read_record(move_record_file())) {
        const fs::path unfinished = recorded_path(*record, "backup");
        if (!unfinished.empty() && unfinished.filename() == backup.filename())
            throw Error("Dieses Backup ist die vollständige Kopie eines abgebrochenen "
                        "Verschiebens und wird noch gebraucht: \"" + path_to_utf8(backup) + "\"");
    }
    // What an earlier delete or prune could not remove: already out of the listing.
    remove_leftovers(APPDATA(), kDiscardMarker);
    std::error_code error;
    const file_system::EntryStatus status = status_of(backup, false, error);
    if (error) throw_system_error(error, path_to_utf8(backup));

    const fs::path hidden = free_name(APPDATA(), kDiscardMarker);
    error = file_system::rename_entry(backup, hidden);
    if (!error) {
        if (const auto stopped = remove_tree(hidden, true))
            throw Error("Das Backup wurde nicht vollständig gelöscht. Es wird nicht mehr "
                        "aufgeführt; der Rest liegt in \"" + path_to_utf8(hidden) +
                        "\" und wird beim nächsten Verschlüsseln gelöscht.\n" +
                        describe(stopped->path, stopped->error));
        return;
    }
    // Held open (Windows) or a mount point: nothing is touched.
    if (!file_system::is_other_volume(error)) throw_system_error(error, path_to_utf8(backup));
    // A store on another volume than the data folder: deleted where it is. Should that
    // stop part-way, the rest keeps its time and so its place among the backups, rather
    // than pass for the newest and cost a newer one its place at the next prune.
    if (const auto stopped = remove_tree(backup, true)) {
        if (is_real_directory(backup)) file_system::set_modified_time(backup, status.modified);
        throw Error("Das Backup wurde nicht vollständig gelöscht.\n" +
                    describe(stopped->path, stopped->error));
    }
}

void copy_tree_preserving(const fs::path& source, const fs::path& destination) {
    std::error_code error = file_system::create_directories(destination);
    if (!error && status_of(destination, true, error).type != fs::file_type::directory && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) throw_system_error(error, path_to_utf8(destination));

    Failures failures;
    copy_children(source, destination, failures);
    // The top folder takes the source's times (a link's target's, for a linked backup).
    if (std::error_code metadata_error = file_system::copy_metadata(source, destination, true))
        failures.push_back(describe(destination, metadata_error));
    if (!failures.empty()) throw_copy_failures(failures);
}

void restore_backup(const fs::path& backup, const fs::path& working_folder) {
    // A linked working folder names where the user's files live.
    const fs::path target = fs::absolute(folder_behind_link(working_folder));
    if (has_entries(target)) throw Error("Der Arbeitsordner ist nicht leer.");
    clear_interrupted_restore();

    const fs::path parent = target.parent_path();
    create_private_directories(parent);
    create_private_directories(APPDATA());
    const fs::path staging = free_name(parent, kRestoreMarker);
    write_record(restore_record_file(), {{"staging", path_to_utf8(staging)}});
    try {
        // Private while it fills: the copy is plain text of the user's documents.
        create_private_directories(staging);
        Failures failures;
        copy_children(backup, staging, failures);
        if (std::error_code error = file_system::flush_to_disk(staging))
            failures.push_back(describe(staging, error));
        if (!failures.empty()) throw_copy_failures(failures);
        // The whole folder takes the backup's times and mode, just before it goes in place.
        if (std::error_code error = file_system::copy_metadata(backup, staging, true))
            throw_system_error(error, path_to_utf8(staging));
        // Only an empty directory goes: remove_entry refuses anything with content.
        if (is_real_directory(target)) {
            if (std::error_code error = file_system::remove_entry(target))
                throw_system_error(error, path_to_utf8(target));
        }
        rename_directory(staging, target);
    } catch (...) {
        remove_tree(staging, true);
        remove_record(restore_record_file());
        throw;
    }
    remove_record(restore_record_file());
}


// ---------------------------------------------------------------------------------------
// Backups kept as archives.

namespace {

// A copy of an archive is made under this name in BACKUP_ROOT (not listed: no ".7z") and
// renamed to its backup name only when whole and on the disk.
constexpr std::string_view kArchiveCopyMarker = ".kestrova-archive-copy-";
// The working folder is renamed to this (short: its deepest paths keep their room) beside
// itself before it is deleted.
constexpr std::string_view kRemovalMarker = ".kd-";

fs::path removal_record_file() { return APPDATA() / "folder-removal.json"; }

// The same archive: one file under two names, or a copy with its size and time.
bool same_archive(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::equivalent(a, b, error) && !error) return true;
    const file_system::EntryStatus first = status_of(a, true, error);
    if (error) return false;
    const file_system::EntryStatus second = status_of(b, true, error);
    return !error && first.type == fs::file_type::regular &&
           second.type == fs::file_type::regular && first.size == second.size &&
           first.modified == second.modified;
}

struct KeptArchive {
    fs::path backup;
    bool made_now = false;
};

// Puts the archive that the lock is about to replace into the store, whole or not at all.
std::optional<KeptArchive> keep_archive(const fs::path& archive, const fs::path& folder) {
    std::error_code error;
    const file_system::EntryStatus status = status_of(archive, true, error);
    if (status.type == fs::file_type::not_found) return std::nullopt;  // the first lock
    if (error) throw_system_error(error, path_to_utf8(archive));
    if (status.type != fs::file_type::regular) return std::nullopt;  // create_archive says why

    const fs::path root = BACKUP_ROOT();
    create_private_directories(root);
    // What a killed keeping left: never named as a backup, so never whole for sure.
    remove_leftovers(root, kArchiveCopyMarker);
    for (const auto& backup : list_backups())
        if (is_archive_backup(backup) && same_archive(backup, archive)) return KeptArchive{backup};

    // The link and the copy take the archive itself, never a link to it.
    const fs::path source = is_link(archive) ? fs::canonical(archive) : archive;
    const fs::path staging = free_name(root, kArchiveCopyMarker);
    fs::create_hard_link(source, staging, error);
    if (error) {
        // Another volume, or a file system without hard links.
        error = file_system::copy_file_contents(source, staging);
        // Its time orders it among the backups: that of the lock that made the archive.
        if (!error) error = file_system::copy_metadata(source, staging, true);
    }
    if (!error) error = file_system::flush_to_disk(root);
    if (!error) {
        const fs::path backup =
            free_destination(root, folder_name(folder), local_time_text("%Y-%m-%d_%H-%M-%S"), ".7z");
        error = file_system::rename_entry(staging, backup);
        if (!error) {
            // A lost rename would only lose this backup; the archive is still the old one.
            file_system::flush_to_disk(root);
            return KeptArchive{backup, true};
        }
    }
    remove_tree(staging, true);
    throw Error("Das bisherige Archiv konnte nicht als Backup aufbewahrt werden; es wurde nichts "
                "verschlüsselt.\n" + describe(archive, error));
}

// After the new archive holds the folder: the plain folder goes, first out of its place in
// one rename (recorded before), so that what a killed deletion leaves is never taken for
// the working folder; then deleted.
void remove_working_folder(const fs::path& folder) {
    const fs::path target = fs::absolute(folder);
    const fs::path hidden = free_name(target.parent_path(), kRemovalMarker);
    write_record(removal_record_file(), {{"folder", path_to_utf8(hidden)}});
    if (std::error_code error = file_system::rename_entry(target, hidden)) {
        remove_record(removal_record_file());
        throw Error("Das Archiv ist verschlüsselt und geprüft, aber der Arbeitsordner ließ sich "
                    "nicht entfernen (ist darin noch eine Datei geöffnet?).\n" +
                    describe(target, error));
    }
    if (remove_tree(hidden, true)) {
        // Only the folder's own name: the failure would name a document.
        log("Der entschlüsselte Arbeitsordner ließ sich nicht vollständig löschen; der Rest "
            "wird beim nächsten Start gelöscht: " + path_to_utf8(hidden));
        return;
    }
    remove_record(removal_record_file());
}

bool is_our_removal(const fs::path& hidden) {
    const std::string name = path_to_utf8(hidden.filename());
    return name.rfind(kRemovalMarker, 0) == 0 &&
           is_random_token(std::string_view(name).substr(kRemovalMarker.size()));
}

}  // namespace

bool is_archive_backup(const fs::path& backup) {
    std::error_code error;
    return has_archive_suffix(backup) &&
           status_of(backup, true, error).type == fs::file_type::regular && !error;
}

std::optional<fs::path> lock_keeping_archive(const fs::path& folder, const fs::path& archive,
                                             const std::string& password, long long keep_count,
                                             const ArchiveProgress& progress,
                                             const std::function<void()>& archive_replaced,
                                             const std::function<void()>& before_replace) {
    remove_plain_leftovers();
    const std::optional<KeptArchive> kept = keep_archive(archive, folder);
    try {
        create_archive(folder, archive, password, progress, before_replace);
    } catch (...) {
        // While the archive is still the one kept, the backup is only its double.
        if (kept && kept->made_now && same_archive(kept->backup, archive)) discard(kept->backup);
        throw;
    }
    if (archive_replaced) archive_replaced();
    remove_working_folder(folder);
    prune(kept ? kept->backup : fs::path(), keep_count);
    if (!kept) return std::nullopt;
    return kept->backup;
}

bool password_opens_backup(const fs::path& backup, const std::string& password) {
    try {
        run_7z({"l", path_text(backup), kConsoleCharset, kLiteralNames, "-y"}, std::nullopt, password);
        return true;
    } catch (const Error&) {
        // The archiver's words might name a file inside: the backup alone is named.
        log("Das Passwort öffnet das Backup nicht: " + path_to_utf8(backup));
        return false;
    }
}

fs::path BACKUP_VIEW_ROOT() { return APPDATA() / "Backup-Ansicht"; }

fs::path open_archive_backup(const fs::path& backup, const std::string& password) {
    const fs::path view = BACKUP_VIEW_ROOT() / backup.stem();
    // Opened before in this run: what the user may have done there stays.
    if (has_entries(view)) return view;
    extract_archive(backup, view, password);
    return view;
}

void restore_archive_backup(const fs::path& backup, const fs::path& working_folder,
                            const std::string& password) {
    const fs::path target = fs::absolute(folder_behind_link(working_folder));
    if (has_entries(target)) throw Error("Der Arbeitsordner ist nicht leer.");
    extract_archive(backup, target, password);
}

void remove_plain_leftovers() noexcept {
    try {
        const fs::path view = BACKUP_VIEW_ROOT();
        if (entry_exists(view) && remove_tree(view, true))
            log("Die Backup-Ansicht ließ sich nicht vollständig löschen: " + path_to_utf8(view));

        // A record that a kill cut short while it was written: the folder was not renamed yet.
        fs::path unfinished_record = removal_record_file();
        unfinished_record.replace_extension(".tmp");
        remove_record(unfinished_record);
        const auto record = read_record(removal_record_file());
        if (!record) return;
        const fs::path hidden = recorded_path(*record, "folder");
        if (!hidden.empty() && is_our_removal(hidden) && entry_exists(hidden)) {
            if (remove_tree(hidden, true)) {
                log("Der Rest eines entschlüsselten Arbeitsordners ließ sich nicht löschen: " +
                    path_to_utf8(hidden));
                return;
            }
            log("Abgebrochenes Löschen des Arbeitsordners abgeschlossen: " + path_to_utf8(hidden));
        }
        remove_record(removal_record_file());
    } catch (const std::exception& error) {
        log(std::string("Aufräumen nach dem Verschlüsseln fehlgeschlagen: ") + error.what());
    }
}

std::optional<FinishedMove> finish_interrupted_move() {
    clear_interrupted_restore();
    const auto record = read_record(move_record_file());
    if (!record) return std::nullopt;
    const fs::path source = recorded_path(*record, "source");
    const fs::path backup = recorded_path(*record, "backup");
    if (source.empty() || backup.empty()) throw_unreadable_record();
    if (!is_real_directory(backup)) {
        if (entry_exists(source)) throw_copy_gone(source, backup);
        // Neither the folder nor its copy: nothing is left that the move could settle.
        log("Eintrag eines Verschiebens ins Backup ohne Arbeitsordner und Kopie entfernt: " +
            path_to_utf8(move_record_file()));
        remove_record(move_record_file());
        return std::nullopt;
    }
    if (entry_exists(source)) {
        // What is left of the working folder must be part of the copy: anything else is
        // not from this move, and nothing of the user's is deleted on a guess. Nor is
        // the rest used as it is: the next lock would archive it over the whole archive.
        if (const auto changed = first_difference(source, backup)) {
            log("Unterbrochenes Verschieben ins Backup nicht abgeschlossen: \"" +
                path_to_utf8(source / *changed) + "\" fehlt im Backup \"" + path_to_utf8(backup) +
                "\" oder weicht davon ab.");
            const std::size_t copied = complete_from_copy(source, backup);
            log("Unterbrochenes Verschieben ins Backup: " + std::to_string(copied) +
                " fehlende Einträge aus \"" + path_to_utf8(backup) + "\" nach \"" +
                path_to_utf8(source) + "\" zurückgelegt");
            return FinishedMove{backup, true};
        }
        if (const auto stopped = remove_tree(source, true))
            throw Error(
                "Der Arbeitsordner \"" + path_to_utf8(source) +
                "\" wurde beim letzten Verschlüsseln nur teilweise gelöscht; die vollständige "
                "Kopie liegt im Backup \"" + path_to_utf8(backup) +
                "\". Der Rest ließ sich nicht löschen:\n" +
                describe(stopped->path, stopped->error));
    }
    remove_record(move_record_file());
    log("Unterbrochenes Verschieben ins Backup abgeschlossen: \"" + path_to_utf8(source) +
        "\" gelöscht, vollständige Kopie in \"" + path_to_utf8(backup) + "\"");
    return FinishedMove{backup, false};
}

}  // namespace kestrova
