// Renders the program's windows to PNG files for the documentation:
//   ui_screenshots OUTPUT_FOLDER
// The data folder is a temp dir; nothing of the user's is read or written. The windows
// are shown and grabbed without running the event loop, so the start sequence that the
// main window schedules never runs.

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/config.hpp"
#include "storage/test_support.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/auto_lock.hpp"
#include "ui/backup_dialog.hpp"
#include "ui/countdown_window.hpp"
#include "ui/login_dialog.hpp"
#include "ui/message_boxes.hpp"
#include "ui/open_documents_box.hpp"
#include "ui/progress_window.hpp"
#include "ui/settings_dialog.hpp"

namespace fs = std::filesystem;
using kestrova::ui::Application;

namespace {

// Lays out and paints everything that is pending, without firing any timer.
void settle() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
}

struct Shot {
    std::string file;
    // Builds and shows the window to grab; it is deleted after the grab.
    std::function<QWidget*(Application&)> window;
    // Changes the main window before the grab (for the main window's own states).
    std::function<void(Application&)> prepare;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen screen is 800 × 800 unless told otherwise; the main window keeps within
    // its screen, so it gets one of a desktop's size.
    kestrova::test::TempDir screen_folder;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        const fs::path screen = screen_folder / "screen.json";
        kestrova::test::write_file(screen, R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,)"
                                           R"( "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(
                                                                            kestrova::path_to_utf8(screen)));
    }
    QApplication toolkit(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);

    kestrova::test::TempDir temp;
    kestrova::seams::set_appdata(temp / "appdata");
    kestrova::Config config = kestrova::default_config();
    config["archive_path"] = "/home/anna/Dokumente/Kestrova.7z";
    config["working_folder"] = "/home/anna/Dokumente/Kestrova-Daten";
    kestrova::save_config(config);

    auto* main_window = new Application();
    main_window->show();

    const auto status = [](const char* state, const char* details) {
        return [state, details](Application& window) {
            window.update_paths();
            window.set_status(QString::fromUtf8(state), QString::fromUtf8(details));
        };
    };

    // Further windows are added to this table.
    const std::vector<Shot> shots{
        {"main-window-start.png", nullptr, [](Application&) {}},
        {"main-window-entschluesselt.png", nullptr,
         status("entschlüsselt", "Der Arbeitsordner ist geöffnet und verwendbar.")},
        {"main-window-verschluesselt.png", nullptr,
         status("verschlüsselt", "Das Archiv wird entschlüsselt …")},
        {"main-window-fehler.png", nullptr,
         status("fehler", "Verschlüsselung fehlgeschlagen; der Arbeitsordner blieb erhalten.")},
        // Keyboard focus on "Jetzt verschlüsseln", as after pressing Tab.
        {"main-window-fokus.png", nullptr,
         [&status](Application& window) {
             status("entschlüsselt", "Der Arbeitsordner ist geöffnet und verwendbar.")(window);
             QApplication::setActiveWindow(&window);
             // What a Tab press marks the window with; setFocus() alone does not.
             window.setAttribute(Qt::WA_KeyboardFocusChange);
             for (auto* button : window.findChildren<QPushButton*>())
                 if (button->text().startsWith(QStringLiteral("Jetzt verschlüsseln")))
                     button->setFocus(Qt::TabFocusReason);
         }},
        {"login-dialog.png",
         [](Application& window) -> QWidget* {
             auto* dialog = new kestrova::ui::LoginDialog(&window, "nicht-das-passwort");
             dialog->show();
             return dialog;
         },
         nullptr},
        {"login-dialog-falsch.png",
         [](Application& window) -> QWidget* {
             auto* dialog = new kestrova::ui::LoginDialog(&window, "nicht-das-passwort");
             dialog->show();
             dialog->password_field->setText(QStringLiteral("geraten"));
             dialog->login();
             dialog->password_field->setText(QStringLiteral("noch einmal"));
             return dialog;
         },
         nullptr},
        {"settings-dialog-first-run.png",
         [&config](Application& window) -> QWidget* {
             auto* dialog = new kestrova::ui::SettingsDialog(&window, config, true);
             dialog->show();
             dialog->password_field->setText(QStringLiteral("geheim123"));
             return dialog;
         },
         nullptr},
        {"settings-dialog.png",
         [&config](Application& window) -> QWidget* {
             auto* dialog = new kestrova::ui::SettingsDialog(&window, config, false);
             dialog->show();
             return dialog;
         },
         nullptr},
        // The automatic lock's group, with the keyboard on the minutes as after Tab.
        {"settings-dialog-automatisch.png",
         [&config](Application& window) -> QWidget* {
             kestrova::Config chosen = config;
             chosen[kestrova::ui::AUTO_LOCK_SCREEN_KEY] = true;
             chosen[kestrova::ui::AUTO_LOCK_IDLE_KEY] = true;
             chosen[kestrova::ui::AUTO_LOCK_MINUTES_KEY] = 15;
             auto* dialog = new kestrova::ui::SettingsDialog(&window, chosen, false);
             dialog->show();
             QApplication::setActiveWindow(dialog);
             dialog->setAttribute(Qt::WA_KeyboardFocusChange);
             dialog->idle_minutes_box->setFocus(Qt::TabFocusReason);
             return dialog;
         },
         nullptr},
        // The countdown before an automatic lock; "Später", the default, has the focus.
        {"countdown-window.png",
         [](Application& window) -> QWidget* {
             auto* countdown = new kestrova::ui::CountdownWindow(&window);
             countdown->setAttribute(Qt::WA_DeleteOnClose, false);
             countdown->set_seconds_left(42);
             countdown->show();
             QApplication::setActiveWindow(countdown);
             countdown->setAttribute(Qt::WA_KeyboardFocusChange);
             countdown->later_button->setFocus(Qt::TabFocusReason);
             return countdown;
         },
         nullptr},
        {"progress-window.png",
         [](Application& window) -> QWidget* {
             auto* progress = new kestrova::ui::ProgressWindow(
                 &window, QStringLiteral("Daten werden verschlüsselt"),
                 QStringLiteral("Bitte geöffnete Dokumente schließen."),
                 kestrova::ui::phase_text(kestrova::ArchivePhase::creating), 3);
             progress->show();
             // As the lock shows it while the archiver works: the bar with its percentage.
             progress->report(kestrova::ui::phase_text(kestrova::ArchivePhase::creating), 42);
             return progress;
         },
         nullptr},
        // A lock refused for links: the middle goes behind "Details", the advice stays.
        {"message-box-links.png",
         [](Application& window) -> QWidget* {
             QString links = QStringLiteral(
                 "Die Daten konnten nicht sicher verschlüsselt werden.\n\nDer Arbeitsordner wurde nicht "
                 "verschoben oder gelöscht.\n\nDer Arbeitsordner enthält symbolische Links, Abzweigungen "
                 "(Junctions) oder Sonderdateien, die nicht verschlüsselt werden können:\n");
             for (int i = 1; i <= 5; ++i) links += QStringLiteral("\nProjekte/Verknüpfung %1").arg(i);
             links += QStringLiteral("\n… und 15 weitere\n\nBitte entfernen Sie diese und versuchen Sie es erneut.");
             auto* box = kestrova::ui::seams::error_box(&window, links).release();
             box->show();
             return box;
         },
         nullptr},
        // A long sentence with a backup path wider than the box: wrapped, the path shortened.
        {"message-box-langer-satz.png",
         [](Application& window) -> QWidget* {
             auto* box = kestrova::ui::seams::error_box(
                 &window,
                 QStringLiteral(
                     "Im Arbeitsordner \"/home/anna/Dokumente/Kestrova-Daten\" fehlten Einträge, die nach "
                     "einem abgebrochenen Verschieben nur noch im Backup \"/home/anna/Kestrova/backups/"
                     "Kestrova-Daten_2024-11-20_18-03-12\" lagen. Sie wurden zurückgelegt; bitte verschlüsseln "
                     "Sie erneut.")).release();
             box->show();
             return box;
         },
         nullptr},
        // A failed extraction: 7-Zip's cause, not its banner.
        {"message-box-7zip.png",
         [](Application& window) -> QWidget* {
             auto* box = kestrova::ui::seams::error_box(
                 &window,
                 QStringLiteral(
                     "Entschlüsselung fehlgeschlagen.\n\nPrüfen Sie Passwort und Archivdatei.\n\n"
                     "7-Zip (z) 22.01 (x64) : Copyright (c) 1999-2022 Igor Pavlov : 2022-07-15\n"
                     " 64-bit locale=C.UTF-8 Threads:4, ASM\n\nScanning the drive for archives:\n"
                     "1 file, 20225 bytes (20 KiB)\n\nExtracting archive: /home/anna/Dokumente/Kestrova.7z\n--\n"
                     "Path = /home/anna/Dokumente/Kestrova.7z\nType = 7z\nPhysical Size = 20225\n"
                     "Headers Size = 209\nMethod = LZMA2:24k 7zAES\nSolid = -\nBlocks = 1\n\n"
                     "ERROR: CRC Failed in encrypted file. Wrong password? : Brief.txt\n\n"
                     "Sub items Errors: 1\n\nArchives with Errors: 1")).release();
             box->show();
             return box;
         },
         nullptr},
        // The archive made anew after the comparison discarded an update.
        // Before a lock the user started: documents other programs still hold open, with
        // "Erneut prüfen", the default, in focus.
        {"open-documents-box.png",
         [](Application& window) -> QWidget* {
             const std::vector<kestrova::OpenDocument> open{
                 {fs::path("Kündigung.docx"), "LibreOffice Writer"},
                 {fs::path("Steuer") / "Belege 2026.xlsx", "Microsoft Office"}};
             auto* box = kestrova::ui::open_documents_box(&window, kestrova::ui::open_documents_text(open)).release();
             box->show();
             QApplication::setActiveWindow(box);
             box->setAttribute(Qt::WA_KeyboardFocusChange);
             box->defaultButton()->setFocus(Qt::TabFocusReason);
             return box;
         },
         nullptr},
        {"progress-window-neu.png",
         [](Application& window) -> QWidget* {
             auto* progress = new kestrova::ui::ProgressWindow(
                 &window, QStringLiteral("Daten werden verschlüsselt"),
                 QStringLiteral("Bitte geöffnete Dokumente schließen."),
                 kestrova::ui::phase_text(kestrova::ArchivePhase::creating), 3);
             progress->show();
             const kestrova::ArchiveProgress report = progress->archive_progress();
             using kestrova::ArchivePhase;
             const std::pair<ArchivePhase, int> reports[] = {{ArchivePhase::creating, 100},
                                                             {ArchivePhase::testing, 100},
                                                             {ArchivePhase::comparing, 100},
                                                             {ArchivePhase::creating, 16}};
             for (const auto& [phase, percent] : reports) {
                 report(phase, percent);
                 settle();
             }
             return progress;
         },
         nullptr},
        {"backups-dialog-leer.png",
         [](Application& window) -> QWidget* { return new kestrova::ui::BackupDialog(&window); },
         nullptr},
        {"backups-dialog.png",
         [](Application& window) -> QWidget* {
             // Three backups as three locks would have left them: named after the time
             // of the move, dated by the folder's last change shortly before.
             const struct {
                 const char* name;
                 int day, hour, minute;
             } backups[] = {{"Kestrova-Daten_2024-11-18_17-42-05", 18, 17, 40},
                            {"Kestrova-Daten_2024-11-19_09-15-31", 19, 9, 12},
                            {"Kestrova-Daten_2024-11-20_18-03-12", 20, 18, 1}};
             for (const auto& backup : backups) {
                 std::tm local{};
                 local.tm_year = 2024 - 1900;
                 local.tm_mon = 10;
                 local.tm_mday = backup.day;
                 local.tm_hour = backup.hour;
                 local.tm_min = backup.minute;
                 local.tm_isdst = -1;
                 const fs::path folder = kestrova::BACKUP_ROOT() / backup.name;
                 fs::create_directories(folder);
                 const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
#if defined(__cpp_lib_chrono) && __cpp_lib_chrono >= 201907L
                 fs::last_write_time(folder, std::chrono::clock_cast<std::chrono::file_clock>(time));
#else
                 fs::last_write_time(folder, std::chrono::file_clock::from_sys(time));
#endif
             }
             return new kestrova::ui::BackupDialog(&window);
         },
         nullptr},
    };

    int failures = 0;
    for (const Shot& shot : shots) {
        if (shot.prepare) shot.prepare(*main_window);
        QWidget* window = shot.window ? shot.window(*main_window) : main_window;
        settle();
        const QString file = output + QLatin1Char('/') + QString::fromStdString(shot.file);
        if (!window->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
        if (window != main_window) delete window;
    }
    delete main_window;
    kestrova::seams::set_appdata(std::nullopt);
    return failures == 0 ? 0 : 1;
}
