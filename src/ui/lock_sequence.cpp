// The lock: pack the working folder into a new archive, put it in place of the old one,
// move the folder into the backup store and end the program. The slow part runs on a
// background thread behind the progress window.

#include <QMetaObject>
#include <QString>

#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/archive_identity.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/desktop_traces.hpp"
#include "storage/password_protection.hpp"
#include "storage/secret_text.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"
#include "ui/application.hpp"
#include "ui/backup_dialog.hpp"
#include "ui/guarded.hpp"
#include "ui/message_boxes.hpp"
#include "ui/open_documents_box.hpp"
#include "ui/progress_window.hpp"

namespace fs = std::filesystem;

namespace kestrova::ui {

namespace {

// backup_count comes from a file the user may have edited by hand; anything but a whole
// number would only fail after the folder was moved, so it is refused before any work.
long long backup_count(const Config& config) {
    try {
        return setting_whole_number(config, "backup_count", 3);
    } catch (const Error& error) {
        throw Error(error.message() + "\n\nBitte in den Einstellungen die Zahl der Backups wählen.");
    }
}

// True when the folder is known not to exist; a folder that cannot even be looked at
// may hold documents and is no reason to end without locking.
bool known_missing(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (error && status.type() != fs::file_type::not_found) return false;
    return status.type() == fs::file_type::not_found;
}

// Keeps an archive that this run could not open under a name that says so, beside
// itself, so that the new archive never takes its place. Returns the new path, or
// nothing when there is no archive to keep.
std::optional<fs::path> set_aside_unopened_archive(const fs::path& archive) {
    std::error_code error;
    if (!fs::exists(archive, error)) return std::nullopt;
    const std::string stem = path_to_utf8(archive.stem());
    const std::string base = stem + "_nicht-geöffnet_" + local_time_text("%Y-%m-%d_%H-%M-%S");
    fs::path target;
    for (int counter = 0;; ++counter) {
        const std::string name = counter == 0 ? base : base + "_" + std::to_string(counter);
        target = archive.parent_path() / path_from_utf8(name + ".7z");
        if (!fs::exists(target, error) && !error) break;
        if (error) throw_system_error(error, path_to_utf8(target));
    }
    // Never over another file, and past a scanner holding the archive for a moment.
    rename_with_retry(archive, target, RenameMode::no_replace);
    return target;
}

}  // namespace

// What the worker needs, copied from the configuration when the lock starts: the worker
// never reads the live record, which the UI thread owns.
struct LockJob {
    fs::path working_folder;
    fs::path archive;
    std::string protected_password;
    long long keep_count = 3;
    // The archive this session opened at `archive` (present false: none); any other
    // file there is renamed beside itself before the new one is made.
    ArchiveIdentity opened_archive;
    // The start could not open the archive it found: said when that one is set aside.
    bool extraction_failed = false;
    // The password kept since the login, when it is the stored one; else the worker
    // reads it from the keyring.
    std::shared_ptr<const SecretText> password;
    // Keep the replaced archive as the backup and delete the plain folder.
    bool encrypted_backups = false;
};

void Application::close_application() {
    if (busy) return;

    std::optional<fs::path> folder;
    LockJob job;
    try {
        // Behind a linked working folder: the files there are locked, the link stays.
        folder = working_folder();
        const fs::path archive = normalize_archive_path(setting_text(config, "archive_path"));
        config["archive_path"] = path_text(archive);
        save_config(config);

        std::error_code error;
        const bool folder_exists = fs::exists(*folder, error);
        // A folder that cannot even be looked at is no reason to end without locking.
        if (error) throw_system_error(error, path_to_utf8(*folder));
        // After a failed extraction an empty folder holds nothing worth an archive: ending
        // here keeps the archive that could not be opened exactly as it is.
        if (!folder_exists || (extraction_failed && !has_entries(*folder))) {
            finish();
            return;
        }

        // A hand-edited configuration is not checked by the settings dialog. Such a place
        // is refused before anything is written; a close that always failed would keep
        // the program open for ever, so it ends without a lock, changing nothing, and the
        // settings may change the folder at the next start.
        if (const auto refusal = lock_refusal(*folder, archive)) {
            try {
                log("Beendet ohne Verschlüsseln: " + *refusal);
            } catch (...) {
            }
            // An archive in the folder is mended by moving the archive; the data folder
            // in it only by another working folder.
            const bool archive_misplaced = same_place(archive, *folder) || lies_inside(archive, *folder);
            show_information(
                this, QString::fromStdString(*refusal) +
                          QStringLiteral("\n\nKestrova wird ohne Verschlüsseln beendet; "
                                         "Arbeitsordner, Archiv und Backups bleiben, wie sie "
                                         "sind. Bitte wählen Sie nach dem nächsten Start in den "
                                         "Einstellungen ") +
                          (archive_misplaced
                               ? QStringLiteral("einen anderen Ort für das Archiv, außerhalb des "
                                                "Arbeitsordners.")
                               : QStringLiteral("einen anderen Arbeitsordner.")));
            finish();
            return;
        }
        job.working_folder = *folder;
        job.archive = archive;
        job.protected_password = setting_text(config, "password_dpapi");
        job.keep_count = backup_count(config);
        if (opened_archive && opened_archive->path == archive) job.opened_archive = opened_archive->identity;
        job.extraction_failed = extraction_failed;
        job.encrypted_backups = setting_flag(config, ENCRYPTED_BACKUPS_KEY, ENCRYPTED_BACKUPS_DEFAULT);
        if (session_password && session_password_stored == job.protected_password)
            job.password = session_password;
    } catch (const std::exception& failure) {
        encryption_failed(nullptr, Error(failure.what()));
        // With no folder to lock (the settings name none, or it does not exist), a close
        // that always fails would keep the window for ever; nothing on disk is changed.
        if (!folder || known_missing(*folder)) finish();
        return;
    }

    // Saves through documents still open elsewhere would miss the archive: the user who
    // asked for the lock decides. A session end has no one to answer.
    if (lock_asked_by_user(this, sender()) && !lock_despite_open_documents(this, *folder))
        return;

    busy = true;
    // The archive's creation, then its test with the folder read beside it.
    constexpr int LOCK_STEPS = 2;
    auto* progress_window =
        new ProgressWindow(this, QStringLiteral("Daten werden verschlüsselt"),
                           QStringLiteral("Bitte geöffnete Dokumente schließen."),
                           phase_text(ArchivePhase::creating), LOCK_STEPS);
    progress_window->show();

    // The worker of an earlier failed lock or of the start has already reported and is
    // ending.
    if (worker_thread.joinable()) worker_thread.join();
    // Owned by the window, which joins it before it goes: the thread never reports to a
    // window that no longer exists.
    worker_thread = std::jthread([this, job = std::move(job), progress_window] {
        worker(job, progress_window);
    });
}

void Application::worker(const LockJob& job, ProgressWindow* progress_window) {
    try {
        // Before anything is packed: a folder left short by an unfinished move into the
        // store would otherwise replace the whole archive with a short one.
        settle_unfinished_move();
        // A backup that could never be copied back is refused before the archive changes.
        check_backup_fits(job.working_folder);
        const std::string archive_password =
            job.password ? job.password->text() : dpapi_decrypt(job.protected_password);

        // An archive this session did not open is kept beside, now and once more right
        // before the new one takes the path (one put there while the lock ran).
        ArchiveIdentity expected = job.opened_archive;
        if (set_aside_foreign_archive(job, expected)) expected = ArchiveIdentity{};
        const auto before_replace = [&] { set_aside_foreign_archive(job, expected); };

        // Plain text an earlier run left in the program's own places goes, in either mode.
        remove_plain_leftovers();
        if (job.encrypted_backups) {
            // Listed while the folder is there: it is deleted once the archive is in place.
            const std::vector<fs::path> files = files_for_traces(job.working_folder);
            const auto kept = lock_keeping_archive(job.working_folder, job.archive, archive_password,
                                                   job.keep_count, progress_window->archive_progress(),
                                                   [&] { remember_made_archive(job.archive); }, before_replace);
            try {
                log(kept ? "Backup erstellt: " + path_to_utf8(*kept)
                         : std::string("Kein bisheriges Archiv, daher kein Backup erstellt"));
            } catch (...) {
            }
            remove_desktop_traces(job.working_folder, files);
            QMetaObject::invokeMethod(
                this, [this, progress_window] { lock_went_through(progress_window); },
                Qt::QueuedConnection);
            return;
        }
        create_archive(job.working_folder, job.archive, archive_password, progress_window->archive_progress(),
                       before_replace);
        remember_made_archive(job.archive);
        progress_window->report(BACKUP_PHASE, -1);
        const fs::path backup = move_to_backup(job.working_folder, job.keep_count);
        // The lock is complete: a log that cannot be written must not report it as failed.
        try {
            log("Backup erstellt: " + path_to_utf8(backup));
        } catch (...) {
        }
        // The desktop's thumbnails and recent files would still name what is now locked.
        remove_desktop_traces_after_move(job.working_folder, backup);
        QMetaObject::invokeMethod(
            this, [this, progress_window] { lock_went_through(progress_window); },
            Qt::QueuedConnection);
    } catch (...) {
        // The functor owns its copy of the error, so it lives until the call has run.
        Error failure = error_in_flight();
        QMetaObject::invokeMethod(
            this,
            [this, progress_window, failure = std::move(failure)] {
                encryption_failed(progress_window, failure);
            },
            Qt::QueuedConnection);
    }
}

void Application::encryption_failed(ProgressWindow* progress_window, const Error& error) {
    delete progress_window;
    busy = false;
    set_status(QStringLiteral("fehler"),
               QStringLiteral("Verschlüsselung fehlgeschlagen; der Arbeitsordner blieb erhalten."));
    show_error(this, QStringLiteral("Die Daten konnten nicht sicher verschlüsselt werden.\n\n"
                                    "Der Arbeitsordner wurde nicht verschoben oder gelöscht.\n\n") +
                         QString::fromStdString(error.message()));
    tell_about_set_aside(false);
}

bool Application::set_aside_foreign_archive(const LockJob& job, const ArchiveIdentity& expected) {
    const ArchiveIdentity found = archive_identity(job.archive);
    if (!found.present || found == expected) return false;
    const auto kept = set_aside_unopened_archive(job.archive);
    if (!kept) return false;  // gone since it was looked at
    const char* why = job.extraction_failed ? "beim Start nicht entschlüsselt"
                      : !expected.present   ? "beim Start nicht vorhanden"
                                            : "seit dem Start ersetzt oder verändert";
    try {
        log("Nicht geöffnetes Archiv aufbewahrt als: " + path_to_utf8(*kept) + " (" + why + ")");
    } catch (...) {
    }
    const QString reason =
        job.extraction_failed
            ? QStringLiteral("Es konnte beim Start nicht entschlüsselt werden.")
        : !expected.present
            ? QStringLiteral("Beim Start war dort kein Archiv; es ist seither hinzugekommen, "
                             "etwa weil sein Laufwerk beim Start nicht verbunden war.")
            : QStringLiteral("Es wurde seit dem Start ersetzt oder verändert, etwa von einem "
                             "anderen Programm oder Computer.");
    // The foreign file is out of the way: whatever the path holds from now on is this
    // run's own work, which a second attempt must not set aside.
    QMetaObject::invokeMethod(
        this,
        [this, archive = job.archive, note = SetAside{*kept, reason}] {
            extraction_failed = false;
            opened_archive = OpenedArchive{archive, {}};
            set_aside = note;
        },
        Qt::QueuedConnection);
    return true;
}

void Application::remember_made_archive(const fs::path& archive) {
    // Unreadable now: a second attempt then keeps this run's archive aside, which loses
    // nothing.
    ArchiveIdentity made;
    try {
        made = archive_identity(archive);
    } catch (...) {
    }
    // Kept on disk too: a kill before the lock ends must not make this run's own archive
    // look foreign to the next one.
    QMetaObject::invokeMethod(
        this,
        [this, archive, made] {
            opened_archive = OpenedArchive{archive, made};
            keep_opened_archive_record(archive, made);
        },
        Qt::QueuedConnection);
}

void Application::lock_went_through(ProgressWindow* progress_window) {
    delete progress_window;
    // The folder is in the store or gone: no later start needs to know where it came from.
    try {
        forget_opened_archive();
    } catch (const std::exception& error) {
        log(std::string("Der Eintrag des geöffneten Archivs blieb: ") + error.what());
    }
    // The folder is in the store: a close meanwhile (the session ending during the box)
    // finds nothing to lock and ends the program.
    busy = false;
    tell_about_set_aside(true);
    finish();
}

void Application::tell_about_set_aside(bool locked) {
    const auto note = std::exchange(set_aside, std::nullopt);
    // The log has it; a session that ends has nobody to read a box.
    if (!note || session_ending) return;
    show_information(
        this, QStringLiteral("Am Ort des Archivs lag ein Archiv, das diese Sitzung nicht "
                             "geöffnet hat. ") +
                  note->reason +
                  QStringLiteral("\n\nEs wurde nicht überschrieben, sondern aufbewahrt als:\n%1")
                      .arg(QString::fromStdString(path_to_utf8(note->kept))) +
                  (locked ? QStringLiteral("\n\nSeine Dokumente sind nicht im neuen Archiv. Bitte "
                                           "prüfen Sie, welche davon Sie noch brauchen.")
                          : QString()));
}

void Application::open_backups() {
    new BackupDialog(this);
}

}  // namespace kestrova::ui
