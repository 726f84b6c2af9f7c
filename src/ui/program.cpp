#include "ui/program.hpp"

#include <QApplication>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/instance_lock.hpp"
#include "ui/application.hpp"
#include "ui/message_boxes.hpp"
#include "ui/single_instance.hpp"
#include "ui/theme.hpp"

namespace kestrova::ui {

namespace {

// The reason of the exception being handled.
std::string current_reason() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unbekannter Fehler";
    }
}

void report_start_failure(const std::string& reason) {
    try {
        log("Start fehlgeschlagen: " + reason);
    } catch (...) {
        // The data folder may be the very thing that failed; the box still tells.
    }
    show_error(nullptr, QStringLiteral("Kestrova konnte nicht gestartet werden.\n\n") +
                            QString::fromStdString(reason));
}

}  // namespace

std::unique_ptr<Application> open_main_window() {
    try {
        return std::make_unique<Application>();
    } catch (...) {
        report_start_failure(current_reason());
        return nullptr;
    }
}

int run_main_window(std::unique_ptr<Application> window) {
    if (window->has_finished()) return 0;
    // Direct: exit() tells every running event loop to return, the innermost first, and
    // no new one starts until exec() has returned.
    QObject::connect(window.get(), &Application::finished, QCoreApplication::instance(),
                     [](int exit_code) { QCoreApplication::exit(exit_code); });
    const int exit_code = QApplication::exec();
    window.reset();
    return exit_code;
}

int run_program() {
    // Maps the window to its launcher entry, kestrova.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrova"));
    // The run ends when the main window has finished, not when the last window closes:
    // the login dialog closes while the main window is still hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    try {
        theme::prepare_application();
        // Two copies locking at once could archive a half-moved folder.
        if (!acquire_single_instance()) {
            let_running_copy_come_forward();
            show_error(nullptr, QStringLiteral("Kestrova läuft bereits."));
            return 1;
        }
    } catch (...) {
        report_start_failure(current_reason());
        return 1;
    }
    // A second start brings this copy's window forward, for the whole run.
    ComeForward come_forward;
    std::unique_ptr<Application> window = open_main_window();
    if (!window) return 1;
    return run_main_window(std::move(window));
}

}  // namespace kestrova::ui
