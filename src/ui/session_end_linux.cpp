// Locking when the session ends, Linux half: a systemd-logind inhibitor lock while the
// folder is open, and the lock run on logind's PrepareForShutdown.
//
// The inhibitor is a "delay" lock for "shutdown". A "block" lock would make logind refuse
// the shutdown outright, and then it never announces it: the folder would stay open in
// plain text and the user would only see a refused shutdown. A delay lock lets logind
// announce the shutdown (PrepareForShutdown) and wait until we let go of the lock or its
// maximum delay (InhibitDelayMaxSec) has passed; that is the time the lock runs in.
// Sleep is not inhibited: the program does not lock at suspend, and a delay lock nobody
// acts on would only hold up every suspend.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <utility>

#include "ui/session_end_platform.hpp"

namespace kestrova::ui {

namespace {

const QString LOGIND_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString LOGIND_PATH = QStringLiteral("/org/freedesktop/login1");
const QString LOGIND_MANAGER = QStringLiteral("org.freedesktop.login1.Manager");

class LogindInhibitor : public QObject, public SessionEndPlatform {
    Q_OBJECT

public:
    LogindInhibitor(SessionEnd::Bus bus, std::function<void(bool)> shutdown_announced)
        : bus_(bus == SessionEnd::Bus::System ? QDBusConnection::systemBus()
                                              : QDBusConnection::sessionBus()),
          shutdown_announced_(std::move(shutdown_announced)) {
        // Without a bus (or without logind on it) the program simply locks as before.
        if (bus_.isConnected())
            bus_.connect(LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER,
                         QStringLiteral("PrepareForShutdown"), this,
                         SLOT(prepare_for_shutdown(bool)));
    }

    ~LogindInhibitor() override {
        if (bus_.isConnected())
            bus_.disconnect(LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER,
                            QStringLiteral("PrepareForShutdown"), this,
                            SLOT(prepare_for_shutdown(bool)));
    }

    void folder_opened() override {
        wanted_ = true;
        if (inhibitor_.isValid() || pending_ || !bus_.isConnected()) return;
        QDBusMessage call = QDBusMessage::createMethodCall(
            LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER, QStringLiteral("Inhibit"));
        call << QStringLiteral("shutdown") << QStringLiteral("Kestrova")
             << QStringLiteral("Kestrova verschlüsselt den Arbeitsordner …")
             << QStringLiteral("delay");
        // Not waited for: the window must not hang on a slow or absent logind.
        pending_ = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        connect(pending_, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* watcher) {
                    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
                    watcher->deleteLater();
                    pending_ = nullptr;
                    // A refused or unknown call (no logind) leaves the program as it was.
                    // A reply to a folder closed meanwhile is dropped, which closes its fd.
                    if (wanted_ && !reply.isError()) inhibitor_ = reply.value();
                });
    }

    void folder_closed() override {
        wanted_ = false;
        // The last copy of the descriptor closes it, which releases the inhibitor.
        inhibitor_ = QDBusUnixFileDescriptor();
    }

    void session_end_waits(bool) override {}
    void session_end_goes_on() override {}

private slots:
    void prepare_for_shutdown(bool start) { shutdown_announced_(start); }

private:
    QDBusConnection bus_;
    std::function<void(bool)> shutdown_announced_;
    QDBusUnixFileDescriptor inhibitor_;
    QPointer<QDBusPendingCallWatcher> pending_;
    bool wanted_ = false;
};

}  // namespace

std::unique_ptr<SessionEndPlatform> SessionEndPlatform::create(
    Application*, SessionEnd::Bus bus, std::function<void(bool)> shutdown_announced) {
    return std::make_unique<LogindInhibitor>(bus, std::move(shutdown_announced));
}

}  // namespace kestrova::ui

#include "session_end_linux.moc"
