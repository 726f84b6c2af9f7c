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

std::string text_setting(const Config& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_string())
        throw Error(std::string("Die Einstellung \"") + key + "\" ist kein Text.");
    return found->get<std::string>();
}

bool has_stored_password(const Config& config) {
    const auto found = config.find("password_dpapi");
    if (found == config.end() || found->is_null()) return false;
    return !(found->is_string() && found->get<std::string>().empty());
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

QString error_text(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

std::string Application::password() const {
    return dpapi_decrypt(text_setting(config, "password_dpapi"));
}

void Application::startup() {
    if (!has_stored_password(config)) {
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
        show_error(this, QStringLiteral("Das hinterlegte Passwort konnte unter diesem "
                                        "Windows-Benutzerkonto nicht gelesen werden.\n\n"
                                        "Die Anwendung wird beendet."));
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

    config["archive_path"] = path_text(normalize_archive_path(text_setting(config, "archive_path")));
    save_config(config);
    update_paths();

    const fs::path archive = path_from_utf8(text_setting(config, "archive_path"));
    const fs::path folder = path_from_utf8(text_setting(config, "working_folder"));
    const auto auto_open = [this] {
        const auto found = config.find("auto_open_explorer");
        return found == config.end() || found->get<bool>();
    };

    // A folder left from a run that was never locked is used as it is.
    if (has_entries(folder)) {
        set_status(QStringLiteral("entschlüsselt"),
                   QStringLiteral("Ein vorhandener Arbeitsordner wurde wiedergefunden."));
        if (auto_open()) open_explorer(folder);
        return;
    }

    std::error_code error;
    if (fs::exists(archive, error)) {
        set_status(QStringLiteral("verschlüsselt"), QStringLiteral("Das Archiv wird entschlüsselt …"));
        // The extraction blocks this thread: draw the status before it starts.
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        try {
            extract_archive(archive, folder, password());
            set_status(QStringLiteral("entschlüsselt"),
                       QStringLiteral("Der Arbeitsordner ist geöffnet und verwendbar."));
            if (auto_open()) open_explorer(folder);
        } catch (const std::exception& failure) {
            extraction_failed = true;
            set_status(QStringLiteral("fehler"),
                       QStringLiteral("Das Archiv konnte nicht entschlüsselt werden."));
            show_error(this, QStringLiteral("Entschlüsselung fehlgeschlagen.\n\n"
                                            "Prüfen Sie Passwort und Archivdatei.\n\n") +
                                 error_text(failure));
        }
        return;
    }

    create_private_directories(folder);
    set_status(QStringLiteral("entschlüsselt"), QStringLiteral("Ein neuer Arbeitsordner wurde angelegt."));
    if (auto_open()) open_explorer(folder);
}

bool Application::migrate_old_configuration() {
    const std::string archive = text_setting(config, "archive_path");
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
