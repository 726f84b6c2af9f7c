// Desktop notifications, Linux half: org.freedesktop.Notifications on the session bus.
// Without a notification service (or a bus) nothing is shown; the log still tells.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include "storage/app_folders.hpp"
#include "ui/notifications.hpp"

namespace kestrova::ui {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");

// Long enough for a desktop that starts its notification service on demand.
constexpr int BEFORE_EXIT_TIMEOUT_MS = 3000;

}  // namespace

class Notifications::Platform : public QObject {
public:
    QDBusMessage message(const QString& text) const {
        QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("Notify"));
        QVariantMap hints;
        // The launcher entry gives the desktop our icon and name.
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kestrova"));
        call << QString::fromUtf8(APP_NAME) << last_id << QStringLiteral("kestrova")
             << QString::fromUtf8(APP_NAME) << text << QStringList() << hints
             << static_cast<int>(-1);
        return call;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    // The notification this showed last, which the next one replaces.
    uint last_id = 0;
};

Notifications::Notifications(QWidget*) : platform_(std::make_unique<Platform>()) {}

Notifications::~Notifications() = default;

void Notifications::show(const QString& text) {
    if (!platform_->bus.isConnected()) return;
    auto* watcher = new QDBusPendingCallWatcher(platform_->bus.asyncCall(platform_->message(text)),
                                                platform_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, platform_.get(),
                     [platform = platform_.get()](QDBusPendingCallWatcher* watcher) {
                         const QDBusPendingReply<uint> reply = *watcher;
                         watcher->deleteLater();
                         if (!reply.isError()) platform->last_id = reply.value();
                     });
}

void Notifications::show_before_exit(const QString& text) {
    if (!platform_->bus.isConnected()) return;
    platform_->bus.call(platform_->message(text), QDBus::Block, BEFORE_EXIT_TIMEOUT_MS);
}

}  // namespace kestrova::ui
