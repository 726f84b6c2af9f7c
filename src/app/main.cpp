// Builds the one main window and runs the event loop until that window is destroyed.

#include <QApplication>

#include <cstdio>
#include <exception>

#include "ui/application.hpp"
#include "ui/message_boxes.hpp"
#include "ui/single_instance.hpp"
#include "ui/theme.hpp"

int main(int argc, char** argv) {
    QApplication toolkit(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("kestrova"));  // kestrova.desktop
    // The run ends when the main window is destroyed, not when the last window closes:
    // the login dialog closes while the main window is still hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    try {
        kestrova::ui::theme::prepare_application();
        // Two copies locking at once could archive a half-moved folder.
        if (!kestrova::ui::acquire_single_instance()) {
            kestrova::ui::show_error(nullptr, QStringLiteral("Kestrova läuft bereits."));
            return 1;
        }
        auto* window = new kestrova::ui::Application();
        QObject::connect(window, &QObject::destroyed, &toolkit, &QCoreApplication::quit);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Kestrova: %s\n", error.what());
        return 1;
    }
    return QApplication::exec();
}
