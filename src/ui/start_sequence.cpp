// The start: first-run settings, login, the old ZIP configuration, and opening the safe
// by finding, extracting or creating the working folder. The extraction runs on a
// background thread behind the progress window, so the window keeps answering.

#include <QMetaObject>
#include <QPixmap>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/error.hpp"
#include "storage/password_protection.hpp"
#include "storage/path_text.hpp"
#include "ui/application.hpp"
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
QString unreadable_password_text(const std::exception& error) {
#ifdef _WIN32
    (void)error;
    return QStringLiteral("Das hinterlegte Passwort konnte unter diesem Windows-Benutzerkonto "
                          "nicht gelesen werden.\n\nDie Anwendung wird beendet.");
#else
    return QString::fromUtf8(error.what()) + QStringLiteral("\n\nDie Anwendung wird beendet.");
#endif
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

QString error_text(const std::exception& error) { return QString::fromUtf8(error.what()); }

// The folder is ready: opening the file manager is a convenience whose failure is
// logged and changes nothing about the status.
void show_folder(const fs::path& folder) {
    try {
        open_explorer(folder);
    } catch (const std::exception& error) {
        log("Der Arbeitsordner konnte nicht im Dateimanager geöffnet werden: " +
            std::string(error.what()));
    }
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
    if (!has_stored_password()) {
        show();
        SettingsDialog settings(this, config, true);
        settings.exec();
        if (!settings.result) {
            destroy_window();
            return;
        }
        try {
            apply_settings(*settings.result);
        } catch (const std::exception& error) {
            // Without a stored password there is nothing to log in with: a window that
            // says "wird geprüft" for ever helps nobody, so say why and end.
            show_error(this, error_text(error));
            destroy_window();
            return;
        }
        hide();
    }

    std::string expected;
    try {
        expected = password();
    } catch (const std::exception& error) {
        log(std::string("Gespeichertes Passwort konnte nicht gelesen werden: ") + error.what());
        show_error(this, unreadable_password_text(error));
        destroy_window();
        return;
    }

    // The first paint of the main window polishes it and fills the font and picture
    // caches; done now, before the login is shown, it does not hold up the window when
    // the login ends.
    (void)grab();

    {
        LoginDialog login(this, std::move(expected));
        login.exec();
        if (!login.authenticated) {
            destroy_window();
            return;
        }
    }

    show();
    raise();
    activateWindow();

    if (!migrate_old_configuration()) {
        destroy_window();
        return;
    }

    config["archive_path"] = path_text(normalize_archive_path(setting_text(config, "archive_path")));
    save_config(config);
    update_paths();

    // A lock killed while it moved the folder to another volume left part of the files
    // behind; the store and the archive are whole, so the move is finished before the
    // folder is looked at. Using the partial folder instead would lose documents.
    try {
        if (const auto backup = finish_interrupted_move())
            log("Unterbrochenes Verschieben in die Backups abgeschlossen: " + path_to_utf8(*backup));
    } catch (const std::exception& error) {
        show_error(this, error_text(error) + QStringLiteral("\n\nDie Anwendung wird beendet."));
        destroy_window();
        return;
    }

    const fs::path archive = path_from_utf8(setting_text(config, "archive_path"));
    // Behind a linked working folder: the files live where the link points.
    const fs::path folder = working_folder();
    const bool auto_open = setting_flag(config, "auto_open_explorer", true);

    // A folder left from a run that was never locked is used as it is.
    if (has_entries(folder)) {
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Ein vorhandener Arbeitsordner wurde wiedergefunden."));
        if (auto_open) show_folder(folder);
        return;
    }

    std::error_code error;
    if (fs::exists(archive, error)) {
        extract_in_background(archive, folder, auto_open);
        return;
    }

    create_private_directories(folder);
    set_status(QStringLiteral("entschlüsselt"), QStringLiteral("Ein neuer Arbeitsordner wurde angelegt."));
    if (auto_open) show_folder(folder);
}

void Application::extract_in_background(const fs::path& archive, const fs::path& folder,
                                        bool auto_open) {
    set_status(QStringLiteral("verschlüsselt"), QStringLiteral("Das Archiv wird entschlüsselt …"));
    // The password is read here, on the UI thread, like every other keyring call.
    std::string archive_password;
    try {
        archive_password = password();
    } catch (const std::exception& failure) {
        extraction_ended(nullptr, folder, auto_open, Error(failure.what()));
        return;
    }

    busy = true;
    extracting = true;
    // The archive's test and its extraction.
    constexpr int START_STEPS = 2;
    auto* progress_window =
        new ProgressWindow(this, QStringLiteral("Daten werden entschlüsselt"),
                           QStringLiteral("Bitte einen Moment …"), phase_text(ArchivePhase::testing),
                           START_STEPS);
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
    busy = false;
    extracting = false;
    const bool close_now = std::exchange(close_after_extraction, false);
    if (failure) {
        extraction_failed = true;
        set_status(QStringLiteral("fehler"),
                   QStringLiteral("Das Archiv konnte nicht entschlüsselt werden."));
        // A session that is ending has no one to read the box; the close below decides.
        if (!close_now)
            show_error(this, QStringLiteral("Entschlüsselung fehlgeschlagen.\n\n"
                                            "Prüfen Sie Passwort und Archivdatei.\n\n") +
                                 QString::fromStdString(failure->message()));
    } else {
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Der Arbeitsordner ist geöffnet und verwendbar."));
        if (auto_open && !close_now) show_folder(folder);
    }
    // The close that came meanwhile (the session ending) locks the folder just opened,
    // or ends the program where there is nothing to lock.
    if (close_now) close_application();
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
