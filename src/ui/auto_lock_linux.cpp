// The automatic lock, Linux half: the screen lock from logind's Lock signal of our own
// session (system bus) and from the desktops' screensavers (ActiveChanged on the session
// bus); the idle time from the desktop where it tells it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QString>

#include <unistd.h>

#include <array>
#include <memory>
#include <utility>

#include "ui/auto_lock_platform.hpp"

namespace kestrova::ui {

namespace {

const QString LOGIND_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString LOGIND_PATH = QStringLiteral("/org/freedesktop/login1");
const QString LOGIND_MANAGER = QStringLiteral("org.freedesktop.login1.Manager");
const QString LOGIND_SESSION = QStringLiteral("org.freedesktop.login1.Session");

// The screensavers that announce themselves with ActiveChanged(bool): service, object,
// interface.
struct ScreenSaver {
    const char* service;
    const char* path;
    const char* interface;
};
constexpr std::array<ScreenSaver, 5> SCREEN_SAVERS{{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver"},
}};

// Who tells the time since the last input, and in what unit it answers.
struct IdleSource {
    const char* service;
    const char* path;
    const char* interface;
    const char* method;
};
// GNOME's compositor answers in milliseconds (a 64-bit number); KDE's screensaver
// (GetSessionIdleTime) in milliseconds too (a 32-bit one).
constexpr std::array<IdleSource, 3> IDLE_SOURCES{{
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
     "org.gnome.Mutter.IdleMonitor", "GetIdletime"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
     "GetSessionIdleTime"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
     "GetSessionIdleTime"},
}};

// A slow desktop must not hold up the window's probe for long.
constexpr int CALL_TIMEOUT_MS = 2000;

class DesktopWatch : public QObject, public AutoLockPlatform {
    Q_OBJECT

public:
    DesktopWatch(AutoLock* auto_lock, AutoLock::Bus logind_bus)
        : auto_lock_(auto_lock),
          logind_bus_(logind_bus == AutoLock::Bus::System ? QDBusConnection::systemBus()
                                                          : QDBusConnection::sessionBus()),
          session_bus_(QDBusConnection::sessionBus()) {
        if (session_bus_.isConnected()) {
            for (const ScreenSaver& saver : SCREEN_SAVERS)
                session_bus_.connect(QString::fromLatin1(saver.service), QString::fromLatin1(saver.path),
                                     QString::fromLatin1(saver.interface),
                                     QStringLiteral("ActiveChanged"), this, SLOT(active_changed(bool)));
        }
        find_our_session();
    }

    ~DesktopWatch() override {
        if (!session_path_.isEmpty()) {
            logind_bus_.disconnect(LOGIND_SERVICE, session_path_, LOGIND_SESSION,
                                   QStringLiteral("Lock"), this, SLOT(session_locked()));
            logind_bus_.disconnect(LOGIND_SERVICE, session_path_, LOGIND_SESSION,
                                   QStringLiteral("Unlock"), this, SLOT(session_unlocked()));
        }
    }

    void query_idle(std::function<void(std::optional<std::chrono::milliseconds>)> done) override {
        if (!session_bus_.isConnected()) {
            done(std::nullopt);
            return;
        }
        ask_idle(first_idle_source_, std::move(done));
    }

private slots:
    void active_changed(bool active) {
        if (active)
            auto_lock_->screen_locked();
        else
            auto_lock_->screen_unlocked();
    }
    void session_locked() { auto_lock_->screen_locked(); }
    void session_unlocked() { auto_lock_->screen_unlocked(); }

private:
    // The Lock signal comes from our session's own object; "auto" names it only in calls,
    // not as the sender's path, so the real path is asked for first. Another user's
    // session locking must not lock our folder.
    void find_our_session() {
        if (!logind_bus_.isConnected()) return;
        QDBusMessage call = QDBusMessage::createMethodCall(LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER,
                                                           QStringLiteral("GetSessionByPID"));
        call << static_cast<uint>(::getpid());
        auto* watcher = new QDBusPendingCallWatcher(logind_bus_.asyncCall(call, CALL_TIMEOUT_MS), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* watcher) {
            const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
            watcher->deleteLater();
            if (!reply.isError()) {
                watch_session(reply.value().path());
                return;
            }
            // A program started outside any session (a service, say) has none by PID.
            QDBusMessage by_name = QDBusMessage::createMethodCall(
                LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER, QStringLiteral("GetSession"));
            by_name << QStringLiteral("auto");
            auto* second = new QDBusPendingCallWatcher(logind_bus_.asyncCall(by_name, CALL_TIMEOUT_MS), this);
            connect(second, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* second) {
                const QDBusPendingReply<QDBusObjectPath> answer = *second;
                second->deleteLater();
                // No logind (or none that knows us): the screensavers still tell.
                if (!answer.isError()) watch_session(answer.value().path());
            });
        });
    }

    void watch_session(const QString& path) {
        if (path.isEmpty() || !session_path_.isEmpty()) return;
        session_path_ = path;
        logind_bus_.connect(LOGIND_SERVICE, path, LOGIND_SESSION, QStringLiteral("Lock"), this,
                            SLOT(session_locked()));
        logind_bus_.connect(LOGIND_SERVICE, path, LOGIND_SESSION, QStringLiteral("Unlock"), this,
                            SLOT(session_unlocked()));
    }

    void ask_idle(std::size_t index, std::function<void(std::optional<std::chrono::milliseconds>)> done) {
        if (index >= IDLE_SOURCES.size()) {
            first_idle_source_ = 0;
            done(std::nullopt);
            return;
        }
        const IdleSource& source = IDLE_SOURCES[index];
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(source.service), QString::fromLatin1(source.path),
            QString::fromLatin1(source.interface), QString::fromLatin1(source.method));
        auto* watcher = new QDBusPendingCallWatcher(session_bus_.asyncCall(call, CALL_TIMEOUT_MS), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, index, done = std::move(done)](QDBusPendingCallWatcher* watcher) mutable {
                    watcher->deleteLater();
                    const QDBusMessage reply = watcher->reply();
                    bool ok = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
                    qulonglong value = 0;
                    if (ok) value = reply.arguments().first().toULongLong(&ok);
                    if (!ok) {
                        ask_idle(index + 1, std::move(done));
                        return;
                    }
                    // Asked first from now on: the desktop does not change during a run.
                    first_idle_source_ = index;
                    done(std::chrono::milliseconds(static_cast<long long>(value)));
                });
    }

    AutoLock* auto_lock_;
    QDBusConnection logind_bus_;
    QDBusConnection session_bus_;
    QString session_path_;
    std::size_t first_idle_source_ = 0;
};

}  // namespace

std::unique_ptr<AutoLockPlatform> AutoLockPlatform::create(Application*, AutoLock* auto_lock,
                                                           AutoLock::Bus logind_bus) {
    return std::make_unique<DesktopWatch>(auto_lock, logind_bus);
}

}  // namespace kestrova::ui

#include "auto_lock_linux.moc"
