// The lock: pack the working folder into a new archive, put it in place of the old one,
// move the folder into the backup store and end the program. The slow part runs on a
// background thread behind the progress window.

#include <QMetaObject>
#include <QString>

#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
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
#include "storage/path_text.hpp"
#include "storage/text.hpp"
#include "ui/application.hpp"
#include "ui/backup_dialog.hpp"
#include "ui/message_boxes.hpp"
#include "ui/progress_window.hpp"

namespace fs = std::filesystem;

namespace kestrova::ui {

namespace {

std::string config_text(const Config& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_string())
        throw Error(std::string("Die Einstellung \"") + key + "\" ist kein Text.");
    return found->get<std::string>();
}

// backup_count comes from a file the user may have edited by hand; anything but a whole
// number would only fail after the folder was moved, so it is refused before any work.
long long backup_count(const Config& config) {
    const auto found = config.find("backup_count");
    if (found == config.end()) return 3;
    if (found->is_number_integer()) return found->get<long long>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<unsigned long long>();
        return value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(value);
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18)
            return static_cast<long long>(value);
    }
    throw Error("Die Einstellung \"backup_count\" in config.json ist keine ganze Zahl: " +
                found->dump() + "\n\nBitte in den Einstellungen die Zahl der Backups wählen.");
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
        if (error) throw_system_error(error.value(), path_to_utf8(target));
    }
    fs::rename(archive, target, error);
    if (error) throw_system_error(error.value(), path_to_utf8(archive));
    return target;
}

}  // namespace

void Application::close_application() {
    if (busy) return;

    const fs::path working_folder = path_from_utf8(config_text(config, "working_folder"));
    const fs::path archive = normalize_archive_path(config_text(config, "archive_path"));
    config["archive_path"] = path_text(archive);
    save_config(config);

    std::error_code error;
    const bool folder_exists = fs::exists(working_folder, error);
    // A folder that cannot even be looked at is no reason to end without locking.
    if (error) throw_system_error(error.value(), path_to_utf8(working_folder));
    // After a failed extraction an empty folder holds nothing worth an archive: ending
    // here keeps the archive that could not be opened exactly as it is.
    if (!folder_exists || (extraction_failed && !has_entries(working_folder))) {
        destroy_window();
        return;
    }

    busy = true;
    auto* progress_window = new ProgressWindow(this);
    progress_window->show();

    // Detached: the thread must never keep the program alive once the main window is gone.
    std::thread(&Application::worker, this, path_to_utf8(working_folder), path_to_utf8(archive),
                progress_window, extraction_failed)
        .detach();
}

void Application::worker(std::string working_folder, std::string archive_path,
                         ProgressWindow* progress_window, bool set_aside_archive) {
    try {
        const long long keep_count = backup_count(config);
        const std::string archive_password = password();
        const fs::path folder = path_from_utf8(working_folder);
        const fs::path archive = path_from_utf8(archive_path);

        if (set_aside_archive) {
            if (const auto kept = set_aside_unopened_archive(archive)) {
                log("Nicht geöffnetes Archiv aufbewahrt als: " + path_to_utf8(*kept));
            }
            // The unopened archive is out of the way: whatever the path holds from now on
            // is this run's own work, which a second attempt must not set aside.
            QMetaObject::invokeMethod(
                this, [this] { extraction_failed = false; }, Qt::QueuedConnection);
        }

        create_archive(folder, archive, archive_password);
        const fs::path backup = move_to_backup(folder, keep_count);
        log("Backup erstellt: " + path_to_utf8(backup));
        QMetaObject::invokeMethod(this, [this] { destroy_window(); }, Qt::QueuedConnection);
    } catch (...) {
        // The functor owns its copy of the error, so it lives until the call has run.
        Error failure("");
        try {
            throw;
        } catch (const Error& caught) {
            failure = caught;
        } catch (const std::exception& caught) {
            failure = Error(caught.what());
        } catch (...) {
            failure = Error("Unbekannter Fehler");
        }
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
}

void Application::open_backups() {
    new BackupDialog(this);
}

}  // namespace kestrova::ui
