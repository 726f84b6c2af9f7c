// Desktop notifications, Windows half: the message of a tray icon, which Windows shows
// as a notification. The icon is there only while something has been said.

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include "storage/app_folders.hpp"
#include "ui/notifications.hpp"

namespace kestrova::ui {

namespace {

// Shown this long; Windows keeps it in its notification list afterwards where it can.
constexpr int SHOWN_MS = 15000;
// The message needs the event loop for a moment before the icon goes with the program.
constexpr int BEFORE_EXIT_MS = 1500;

}  // namespace

class Notifications::Platform {
public:
    explicit Platform(QWidget* window) : window(window) {}

    QSystemTrayIcon* icon() {
        if (!tray) {
            tray = std::make_unique<QSystemTrayIcon>();
            const QIcon own = window ? window->windowIcon() : QIcon();
            tray->setIcon(own.isNull() ? QApplication::windowIcon() : own);
            tray->setToolTip(QString::fromUtf8(APP_NAME));
        }
        if (!tray->isVisible()) tray->show();
        return tray.get();
    }

    QWidget* window;
    std::unique_ptr<QSystemTrayIcon> tray;
};

Notifications::Notifications(QWidget* window) : platform_(std::make_unique<Platform>(window)) {}

Notifications::~Notifications() = default;

void Notifications::show(const QString& text) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    platform_->icon()->showMessage(QString::fromUtf8(APP_NAME), text, QSystemTrayIcon::Information,
                                   SHOWN_MS);
}

void Notifications::show_before_exit(const QString& text) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    show(text);
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < BEFORE_EXIT_MS) {
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
        QThread::msleep(20);
    }
}

}  // namespace kestrova::ui
