#include "ui/desktop_stand_in.hpp"

#include <QMutexLocker>

namespace kestrova::test {

QDBusObjectPath LogindManagerStandIn::GetSessionByPID(uint) {
    ++asked;
    return QDBusObjectPath(OUR_SESSION);
}

uint NotificationsStandIn::Notify(const QString&, uint replaces_id, const QString&, const QString&,
                                  const QString& body, const QStringList&, const QVariantMap&, int) {
    QMutexLocker lock(&mutex_);
    bodies_ << body;
    return replaces_id != 0 ? replaces_id : next_id_++;
}

QStringList NotificationsStandIn::bodies() const {
    QMutexLocker lock(&mutex_);
    return bodies_;
}

}  // namespace kestrova::test
