#pragma once

// A stand-in for systemd-logind's org.freedesktop.login1.Manager, for tests on machines
// where no logind runs: as much as the program uses (Inhibit, PrepareForShutdown).

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <vector>

namespace kestrova::test {

class LogindStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    struct Call {
        QString what, who, why, mode;
        int read_end = -1;  // of the pipe whose write end was handed out as the inhibitor
    };

    ~LogindStandIn() override;

    // Whether the inhibitor of `call` is still held somewhere, as logind tells it: the
    // pipe's read end reports a hang-up once every copy of the write end is closed.
    bool held(const Call& call) const;

    std::vector<Call> calls;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode);

signals:
    void PrepareForShutdown(bool start);
};

}  // namespace kestrova::test
