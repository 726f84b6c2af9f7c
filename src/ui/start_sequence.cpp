// The start: first-run settings, login, the old ZIP configuration, and opening the safe
// by finding, extracting or creating the working folder. The extraction runs on a
// background thread behind the progress window, so the window keeps answering.

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPixmap>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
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
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"
#include "ui/application.hpp"
#include "ui/folder_opening.hpp"
#include "ui/guarded.hpp"
#include "ui/login_dialog.hpp"
#include "ui/message_boxes.hpp"
#include "ui/progress_window.hpp"
#include "ui/settings_dialog.hpp"

namespace fs = std::filesystem;

namespace kestrova::ui {

namespace {

// Linux has no account-bound protection to blame: the reason itself (no Secret Service,
// keyring locked, no key) is what the user can act on.
QString unreadable_password_reason(const std::exception& error) {
#ifdef _WIN32
    (void)error;
    return QStringLiteral("Das hinterlegte Passwort konnte unter diesem Windows-Benutzerkonto "
                          "nicht gelesen werden.");
#else
    return QString::fromUtf8(error.what());
#endif
}

const QString ENDS = QStringLiteral("\n\nDie Anwendung wird beendet.");

// A start that ends because of an error: the reason goes to the log and the program ends
// with status 1.
void end_start_with_error(Application* window, const std::string& reason) {
    log("Start abgebrochen: " + reason);
    window->finish(1);
}

// Runs `work` on a thread of its own while this waits in an event loop, so that the
// windows keep answering. False when it threw (the reason is logged after `failure`) or
// the program is ending.
bool completes_meanwhile(const std::function<void()>& work, const char* failure) {
    std::optional<bool> completed;
    QEventLoop waiting;
    std::jthread runner([&] {
        bool result = false;
        try {
            work();
            result = true;
        } catch (const std::exception& error) {
            try {
                log(failure + text_for_log(error.what()));
            } catch (...) {
            }
        }
        QMetaObject::invokeMethod(
            &waiting,
            [&completed, &waiting, result] {
                completed = result;
                waiting.quit();
            },
            Qt::QueuedConnection);
    });
    while (!completed) {
        // An exit of the whole program ends this loop early; the work is waited for.
        if (waiting.exec() != 0) {
            runner.join();
            QCoreApplication::sendPostedEvents(&waiting);
            return completed.value_or(false);
        }
    }
    return *completed;
}

// What proves a typed password at an archive: its encrypted names (a listing, which reads
// no data), its encrypted data only (a test of it all), or nothing, when it opens with
// any password. Probed with a random password that is certainly wrong.
enum class PasswordProof { listing, test, none };

PasswordProof password_proof(const fs::path& archive) {
    const std::string wrong = "falsch-" + random_token();
    try {
        run_7z({"l", path_text(archive), kConsoleCharset, kLiteralNames, "-y"}, std::nullopt, wrong);
    } catch (const std::exception&) {
        return PasswordProof::listing;
    }
    try {
        validate_7z_archive(archive, wrong);
    } catch (const std::exception&) {
        return PasswordProof::test;
    }
    return PasswordProof::none;
}

// Whether `password` opens the archive. The listing is enough where the names are
// encrypted: the extraction that follows tests the whole archive anyway.
bool opens_archive(const fs::path& archive, PasswordProof proof, const std::string& password) {
    return completes_meanwhile(
        [&] {
            if (proof == PasswordProof::listing)
                run_7z({"l", path_text(archive), kConsoleCharset, kLiteralNames, "-y"}, std::nullopt, password);
            else
                validate_7z_archive(archive, password);
        },
        "Eingegebenes Passwort öffnet das Archiv nicht: ");
}

QString error_text(const std::exception& error) { return QString::fromUtf8(error.what()); }

// A failure whose first sentence names a cause the user can act on, such as a full disk
// or an exhausted quota (the words of system_error_text and of the archive engine): the
// password is then not the thing to check.
bool names_known_cause(const std::string& message) {
    const std::string first_line = message.substr(0, message.find('\n'));
    for (const char* cause : {"Speicherplatz", "Speicherkontingent"})
        if (first_line.find(cause) != std::string::npos) return true;
    return false;
}

// The folder is ready: opening the file manager is a convenience whose failure is
// logged and changes nothing about the status.
void show_folder(const fs::path& folder) { open_folder_in_background(nullptr, folder); }

// A stored password that cannot be read and cannot be typed again: the start ends.
void end_with_unreadable_password(Application* window, const std::exception& error) {
    log(std::string("Gespeichertes Passwort konnte nicht gelesen werden: ") + error.what());
    show_error(window, unreadable_password_reason(error) + ENDS);
    end_start_with_error(window, error.what());
}

// The configured archive, where its path can be read and something lies there; else
// empty.
fs::path existing_archive(const Config& config) {
    fs::path archive;
    try {
        archive = normalize_archive_path(setting_text(config, "archive_path"));
    } catch (const Error&) {
        return {};
    }
    std::error_code missing;
    if (!fs::exists(archive, missing)) return {};
    return archive;
}

void bring_to_front(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

// Missing, empty or null: no password was ever stored.
bool Application::has_stored_password() const {
    return setting_flag(config, "password_dpapi", false);
}

std::string Application::password() const {
    return dpapi_decrypt(setting_text(config, "password_dpapi"));
}

void Application::startup() {
    StartPassword known;
    known.first_run = !has_stored_password();
    if (!known.first_run && read_stored_password(known) == StartStep::ended) return;
    if (known.first_run && run_first_settings(known) == StartStep::ended) return;

    // The first paint of the main window polishes it and fills the font and picture
    // caches; done now, before the login is shown, it does not hold up the window when
    // the login ends.
    (void)grab();

    if (log_in(known) == StartStep::ended) return;
    keep_session_password(known.text);
    bring_to_front(this);

    if (settle_archive_path() == StartStep::ended) return;

    // Plain text a backup's view or a killed lock left in the program's own places.
    remove_plain_leftovers();
    if (complete_interrupted_move() == StartStep::ended) return;

    open_safe();
}

Application::StartStep Application::read_stored_password(StartPassword& known) {
    try {
        known.text = password();
    } catch (const UnreadablePassword& error) {
        log(std::string("Gespeichertes Passwort konnte nicht gelesen werden: ") + error.what());
        return replace_unreadable_password(error, known);
    } catch (const std::exception& error) {
        end_with_unreadable_password(this, error);
        return StartStep::ended;
    }
    return StartStep::go_on;
}

Application::StartStep Application::replace_unreadable_password(const std::exception& error,
                                                                StartPassword& known) {
    const QString reason = unreadable_password_reason(error);
    const fs::path archive = existing_archive(config);
    if (archive.empty()) {
        // Nothing is locked with the old password: a new one opens the way.
        show_information(this, reason + QStringLiteral(
                                             "\n\nEs gibt noch kein Archiv, das damit "
                                             "verschlüsselt wurde. Bitte legen Sie in den "
                                             "Einstellungen ein neues Passwort fest."));
        known.first_run = true;
        return StartStep::go_on;
    }
    if (!ask_yes_no(this, reason + QStringLiteral(
                                       "\n\nWenn Sie das Passwort des Archivs kennen, "
                                       "können Sie es jetzt eingeben. Kestrova prüft es "
                                       "am Archiv und hinterlegt es neu.\n\n"
                                       "Passwort jetzt eingeben?"))) {
        end_start_with_error(this, error.what());
        return StartStep::ended;
    }
    return retype_archive_password(archive, error, known);
}

Application::StartStep Application::retype_archive_password(const fs::path& archive,
                                                            const std::exception& error,
                                                            StartPassword& known) {
    PasswordProof proof = PasswordProof::test;
    completes_meanwhile([&] { proof = password_proof(archive); },
                        "Das Archiv konnte nicht geprüft werden: ");
    if (proof == PasswordProof::none) {
        // Any text would "open" it: storing one unproven would lock the documents with a
        // password nobody checked.
        log("Das Archiv ist nicht verschlüsselt; ein neues Passwort wird festgelegt.");
        show_information(this,
                         QStringLiteral("Das Archiv \"%1\" ist nicht verschlüsselt: Es "
                                        "öffnet sich mit jedem Passwort, eine Eingabe lässt "
                                        "sich daran nicht prüfen.\n\nBitte legen Sie in den "
                                        "Einstellungen ein neues Passwort fest. Beim "
                                        "nächsten Verschlüsseln wird das Archiv damit "
                                        "verschlüsselt.")
                             .arg(QString::fromStdString(path_to_utf8(archive))));
        known.first_run = true;
        return StartStep::go_on;
    }
    LoginDialog again(
        this,
        [archive, proof](const std::string& typed) { return opens_archive(archive, proof, typed); },
        QStringLiteral("Bitte geben Sie das Passwort des Archivs ein."));
    again.exec();
    if (!again.authenticated) {
        end_start_with_error(this, error.what());
        return StartStep::ended;
    }
    return store_typed_password(std::move(again.entered_password), known);
}

Application::StartStep Application::store_typed_password(std::string typed,
                                                         StartPassword& known) {
    try {
        config["password_dpapi"] = dpapi_encrypt(typed);
        save_config(config);
    } catch (const std::exception& failure) {
        show_error(this, error_text(failure) + ENDS);
        end_start_with_error(this, failure.what());
        return StartStep::ended;
    }
    log("Das Passwort des Archivs wurde neu hinterlegt.");
    known.text = std::move(typed);
    known.proven = true;
    return StartStep::go_on;
}

Application::StartStep Application::run_first_settings(StartPassword& known) {
    show();
    SettingsDialog settings(this, config, true);
    settings.exec();
    if (!settings.result) {
        finish();
        return StartStep::ended;
    }
    try {
        apply_settings(*settings.result);
    } catch (const std::exception& error) {
        // Without a stored password there is nothing to log in with: a window that says
        // "wird geprüft" for ever helps nobody, so say why and end.
        show_error(this, error_text(error));
        end_start_with_error(this, error.what());
        return StartStep::ended;
    }
    hide();
    try {
        known.text = password();
    } catch (const std::exception& error) {
        end_with_unreadable_password(this, error);
        return StartStep::ended;
    }
    return StartStep::go_on;
}

Application::StartStep Application::log_in(StartPassword& known) {
    if (known.proven) return StartStep::go_on;
    LoginDialog login(this, std::move(known.text));
    login.exec();
    if (!login.authenticated) {
        if (login.failed_attempts >= LoginDialog::ATTEMPT_LIMIT)
            end_start_with_error(this, "Zu viele falsche Anmeldeversuche.");
        else
            finish();
        return StartStep::ended;
    }
    known.text = std::move(login.entered_password);
    return StartStep::go_on;
}

Application::StartStep Application::settle_archive_path() {
    if (!migrate_old_configuration()) {
        finish();
        return StartStep::ended;
    }
    config["archive_path"] = path_text(normalize_archive_path(setting_text(config, "archive_path")));
    save_config(config);
    update_paths();
    return StartStep::go_on;
}

// A lock killed while it moved the folder to another volume left part of the files
// behind; the store and the archive are whole, so the move is finished before the folder
// is looked at. Using the partial folder instead would lose documents: the next lock
// would archive it over the whole archive.
Application::StartStep Application::complete_interrupted_move() {
    try {
        if (const auto finished = finish_interrupted_move()) {
            if (finished->put_back) {
                // Files the user deleted there since come back too: say where they came from.
                show_information(
                    this, QStringLiteral("Der Arbeitsordner war nach einem abgebrochenen "
                                         "Verschlüsseln unvollständig. Was fehlte, wurde aus dem "
                                         "Backup \"%1\" zurückgelegt; seither geänderte Dateien "
                                         "blieben, wie sie sind.")
                              .arg(QString::fromStdString(path_to_utf8(finished->backup))));
            } else {
                log("Unterbrochenes Verschieben in die Backups abgeschlossen: " +
                    path_to_utf8(finished->backup));
            }
        }
    } catch (const std::exception& error) {
        show_error(this, error_text(error) + ENDS);
        end_start_with_error(this, error.what());
        return StartStep::ended;
    }
    return StartStep::go_on;
}

void Application::open_safe() {
    const fs::path archive = path_from_utf8(setting_text(config, "archive_path"));
    // Behind a linked working folder: the files live where the link points.
    const fs::path folder = working_folder();
    const bool auto_open = setting_flag(config, "auto_open_explorer", true);

    // A folder left from a run that was never locked is used as it is, with the archive
    // that run opened: one that appeared or changed since is kept beside at the lock.
    if (has_entries(folder)) {
        mark_folder_for_indexers(folder);
        recall_archive(archive, true);
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Ein vorhandener Arbeitsordner wurde wiedergefunden."));
        if (auto_open) show_folder(folder);
        return;
    }

    std::error_code error;
    if (fs::exists(archive, error)) {
        // Looked at before it is opened: a file put there later is not this one.
        remember_archive(archive, true);
        extract_in_background(archive, folder, auto_open);
        return;
    }

    // No archive (its drive may be missing): one that turns up there later was never
    // opened by this session.
    remember_archive(archive, false);
    create_private_directories(folder);
    set_status(QStringLiteral("entschlüsselt"), QStringLiteral("Ein neuer Arbeitsordner wurde angelegt."));
    if (auto_open) show_folder(folder);
}

void Application::extract_in_background(const fs::path& archive, const fs::path& folder,
                                        bool auto_open) {
    set_status(QStringLiteral("verschlüsselt"), QStringLiteral("Das Archiv wird entschlüsselt …"));
    // The login's, else read before the worker starts: a keyring that must be unlocked
    // first shows its prompt before the progress window does.
    std::string archive_password;
    try {
        archive_password = session_password ? session_password->text() : password();
    } catch (const std::exception& failure) {
        extraction_ended(nullptr, folder, auto_open, Error(failure.what()));
        return;
    }

    busy = true;
    extracting = true;
    // One step: the extraction into the staging folder is the archive's test.
    constexpr int START_STEPS = 1;
    auto* progress_window =
        new ProgressWindow(this, QStringLiteral("Daten werden entschlüsselt"),
                           QStringLiteral("Bitte einen Moment …"), phase_text(ArchivePhase::extracting),
                           START_STEPS);
    progress_window->installEventFilter(this);
    progress_window->show();

    if (worker_thread.joinable()) worker_thread.join();
    worker_thread = std::jthread([this, archive, folder, auto_open, progress_window,
                                  archive_password = std::move(archive_password)] {
        std::optional<Error> failure;
        try {
            extract_archive(archive, folder, archive_password, progress_window->archive_progress());
        } catch (...) {
            failure = error_in_flight();
        }
        QMetaObject::invokeMethod(
            this,
            [this, progress_window, folder, auto_open, failure = std::move(failure)] {
                run_guarded([&] { extraction_ended(progress_window, folder, auto_open, failure); });
            },
            Qt::QueuedConnection);
    });
}

void Application::extraction_ended(ProgressWindow* progress_window, const fs::path& folder,
                                   bool auto_open, const std::optional<Error>& failure) {
    delete progress_window;
    // The progress window had the keyboard; it goes back to the main window.
    activateWindow();
    if (!focusWidget()) focusNextChild();
    busy = false;
    extracting = false;
    const bool close_now = std::exchange(close_after_extraction, false);
    if (failure) {
        extraction_failed = true;
        // Not opened: the lock keeps it aside, also after a kill.
        if (opened_archive) remember_archive(fs::path(opened_archive->path), false);
        set_status(QStringLiteral("fehler"),
                   QStringLiteral("Das Archiv konnte nicht entschlüsselt werden."));
        // A session that is ending has no one to read the box; the close below decides.
        if (!close_now)
            show_error(this, QStringLiteral("Entschlüsselung fehlgeschlagen.\n\n") +
                                 (names_known_cause(failure->message())
                                      ? QString()
                                      : QStringLiteral("Prüfen Sie Passwort und Archivdatei.\n\n")) +
                                 QString::fromStdString(failure->message()));
    } else {
        mark_folder_for_indexers(folder);
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Der Arbeitsordner ist geöffnet und verwendbar."));
        if (auto_open && !close_now) show_folder(folder);
    }
    // The close that came meanwhile (the session ending) locks the folder just opened,
    // or ends the program where there is nothing to lock.
    if (close_now) close_application();
}

void Application::keep_session_password(const std::string& typed) {
    try {
        session_password_stored = setting_text(config, "password_dpapi");
        session_password = std::make_shared<const SecretText>(typed);
    } catch (const std::exception& error) {
        session_password.reset();
        log(std::string("Das Passwort wird beim Verschlüsseln neu gelesen: ") + error.what());
    }
}

void Application::refresh_session_password() {
    if (!session_password) return;
    std::string stored;
    try {
        stored = setting_text(config, "password_dpapi");
        if (stored == session_password_stored) return;
        // Just stored by the settings: the keyring is open now, the user is here.
        keep_session_password(dpapi_decrypt(stored));
    } catch (const std::exception& error) {
        session_password.reset();
        log(std::string("Das Passwort wird beim Verschlüsseln neu gelesen: ") + error.what());
    }
}


void Application::remember_archive(const fs::path& archive, bool opened) {
    ArchiveIdentity identity;
    if (opened) {
        try {
            identity = archive_identity(archive);
        } catch (const std::exception& error) {
            // Unknown: the lock then keeps whatever lies there aside.
            opened_archive.reset();
            log(std::string("Das Archiv konnte nicht angesehen werden: ") + error.what());
            keep_opened_archive_record(archive, ArchiveIdentity{});
            return;
        }
    }
    opened_archive = OpenedArchive{archive, std::move(identity)};
    keep_opened_archive_record(archive, opened_archive->identity);
}

void Application::recall_archive(const fs::path& archive, bool keep_record) {
    std::optional<ArchiveIdentity> recorded;
    try {
        recorded = recorded_opened_archive(archive);
    } catch (const std::exception& error) {
        // Nobody can tell which archive the folder came from: any there is kept beside.
        recorded = ArchiveIdentity{};
        log(std::string(error.what()) + "; das Archiv gilt als nicht geöffnet");
    }
    if (!recorded) {
        // A folder from a version that kept no record.
        if (keep_record) {
            remember_archive(archive, true);
            return;
        }
        try {
            opened_archive = OpenedArchive{archive, archive_identity(archive)};
        } catch (const std::exception& error) {
            opened_archive.reset();
            log(std::string("Das Archiv konnte nicht angesehen werden: ") + error.what());
        }
        return;
    }
    opened_archive = OpenedArchive{archive, std::move(*recorded)};
    if (keep_record) keep_opened_archive_record(archive, opened_archive->identity);
}

bool Application::migrate_old_configuration() {
    const std::string archive = setting_text(config, "archive_path");
    const std::string suffix = archive_suffix(archive);
    if (lower_ascii(suffix) != ".zip") return true;

    const Answer answer = ask_yes_no_cancel(
        this, QStringLiteral("Es wurde eine ältere ZIP-Konfiguration gefunden.\n\n"
                             "Ja: Neue 7z-Datei verwenden und die alte ZIP ignorieren.\n"
                             "Nein: Einstellungen manuell öffnen.\n"
                             "Abbrechen: Programm beenden."));
    switch (answer) {
    case Answer::Yes:
        config["archive_path"] = archive.substr(0, archive.size() - suffix.size()) + ".7z";
        save_config(config);
        return true;
    case Answer::No: {
        SettingsDialog settings(this, config, false);
        settings.exec();
        if (!settings.result) return false;
        apply_settings(*settings.result);
        return true;
    }
    case Answer::Cancel:
        break;
    }
    return false;
}

}  // namespace kestrova::ui
