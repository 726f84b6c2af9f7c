// The start: first-run settings, login, the old ZIP configuration, and opening the safe
// by finding, extracting or creating the working folder.

#include <QApplication>
#include <QEventLoop>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/error.hpp"
#include "storage/password_protection.hpp"
#include "storage/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/message_boxes.hpp"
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
    // The folder is ready: opening the file manager is a convenience whose failure is
    // logged and changes nothing about the status.
    const auto show_folder = [&folder] {
        try {
            open_explorer(folder);
        } catch (const std::exception& error) {
            log("Der Arbeitsordner konnte nicht im Dateimanager geöffnet werden: " +
                std::string(error.what()));
        }
    };

    // A folder left from a run that was never locked is used as it is.
    if (has_entries(folder)) {
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Ein vorhandener Arbeitsordner wurde wiedergefunden."));
        if (auto_open) show_folder();
        return;
    }

    std::error_code error;
    if (fs::exists(archive, error)) {
        set_status(QStringLiteral("verschlüsselt"), QStringLiteral("Das Archiv wird entschlüsselt …"));
        // The extraction blocks this thread: draw the status before it starts.
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        try {
            extract_archive(archive, folder, password());
        } catch (const std::exception& failure) {
            extraction_failed = true;
            set_status(QStringLiteral("fehler"),
                       QStringLiteral("Das Archiv konnte nicht entschlüsselt werden."));
            show_error(this, QStringLiteral("Entschlüsselung fehlgeschlagen.\n\n"
                                            "Prüfen Sie Passwort und Archivdatei.\n\n") +
                                 error_text(failure));
            return;
        }
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Der Arbeitsordner ist geöffnet und verwendbar."));
        if (auto_open) show_folder();
        return;
    }

    create_private_directories(folder);
    set_status(QStringLiteral("entschlüsselt"), QStringLiteral("Ein neuer Arbeitsordner wurde angelegt."));
    if (auto_open) show_folder();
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
