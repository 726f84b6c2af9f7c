#pragma once

// Stand-ins for the desktop services that the automatic lock listens to, for the tests'
// private session bus: logind's manager and session objects (Lock, Unlock), the
// screensavers (ActiveChanged, GetSessionIdleTime) and the notification service.

#include <QDBusObjectPath>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kestrova::test {

// org.freedesktop.login1.Manager: tells every caller that it is in session "_3".
class LogindManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    static inline const QString OUR_SESSION = QStringLiteral("/org/freedesktop/login1/session/_3");
    static inline const QString OTHER_SESSION = QStringLiteral("/org/freedesktop/login1/session/_7");

public slots:
    QDBusObjectPath GetSessionByPID(uint pid);

public:
    int asked = 0;
};

class LogindSessionStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")

signals:
    void Lock();
    void Unlock();
};

// org.freedesktop.ScreenSaver, as KDE offers it: ActiveChanged and the idle time (ms).
class FreedesktopScreenSaverStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public slots:
    uint GetSessionIdleTime() { return idle_ms; }

signals:
    void ActiveChanged(bool active);

public:
    uint idle_ms = 0;
};

class GnomeScreenSaverStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.ScreenSaver")

signals:
    void ActiveChanged(bool active);
};

// org.freedesktop.Notifications; records each text. It answers from a thread of its own
// (see DesktopStandIn), since the program may wait for the answer on the UI thread.
class NotificationsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public slots:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout);

public:
    QStringList bodies() const;

private:
    mutable QMutex mutex_;
    QStringList bodies_;
    uint next_id_ = 1;
};

}  // namespace kestrova::test
