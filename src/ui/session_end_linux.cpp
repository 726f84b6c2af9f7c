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
//
// SIGTERM, then SIGHUP, is what the session's end sends to every process of the session
// once logind's delay is over (SIGTERM is also what a plain kill sends): while a main
// window lives either is reported to SessionEnd, which locks the open folder as a shutdown
// does and ends the program with the lock, or ends it at once when nothing is open. The
// archiver keeps both blocked (see run_process). Only SIGKILL, a while later, ends a lock
// that takes longer.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

#include "system/handle.hpp"
#include "ui/session_end_platform.hpp"

namespace kestrova::ui {

namespace {

const QString LOGIND_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString LOGIND_PATH = QStringLiteral("/org/freedesktop/login1");
const QString LOGIND_MANAGER = QStringLiteral("org.freedesktop.login1.Manager");

// A signal handler may only write a byte; the event loop reads it. The pipe is made once
// and kept; the handler is installed while at least one main window lives.
int termination_pipe[2] = {-1, -1};
int windows_watching = 0;
constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGHUP};
struct sigaction before_us[std::size(TERMINATION_SIGNALS)] {};

void on_termination(int) {
    const int saved = errno;
    [[maybe_unused]] ssize_t ignored = ::write(termination_pipe[1], "t", 1);
    errno = saved;
}

// A read end of its own to watch (one notifier per descriptor); none when the handler
// could not be set up: then SIGTERM keeps its default and ends the program as before.
Descriptor watch_termination() {
    if (termination_pipe[0] < 0 && ::pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        termination_pipe[0] = termination_pipe[1] = -1;
        return {};
    }
    Descriptor read_end(::fcntl(termination_pipe[0], F_DUPFD_CLOEXEC, 3));
    if (!read_end) return {};
    if (windows_watching++ == 0) {
        struct sigaction action {};
        action.sa_handler = on_termination;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(TERMINATION_SIGNALS); ++i) {
            if (::sigaction(TERMINATION_SIGNALS[i], &action, &before_us[i]) == 0) continue;
            while (i-- > 0) ::sigaction(TERMINATION_SIGNALS[i], &before_us[i], nullptr);
            --windows_watching;
            return {};
        }
    }
    return read_end;
}

void stop_watching_termination() {
    if (--windows_watching != 0) return;
    for (std::size_t i = 0; i < std::size(TERMINATION_SIGNALS); ++i)
        ::sigaction(TERMINATION_SIGNALS[i], &before_us[i], nullptr);
}

class LogindInhibitor : public QObject, public SessionEndPlatform {
    Q_OBJECT

public:
    LogindInhibitor(SessionEnd::Bus bus, std::function<void(bool)> shutdown_announced,
                    std::function<void()> termination_requested)
        : bus_(bus == SessionEnd::Bus::System ? QDBusConnection::systemBus()
                                              : QDBusConnection::sessionBus()),
          shutdown_announced_(std::move(shutdown_announced)),
          termination_requested_(std::move(termination_requested)) {
        // Without a bus (or without logind on it) the program simply locks as before.
        if (bus_.isConnected())
            bus_.connect(LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER,
                         QStringLiteral("PrepareForShutdown"), this,
                         SLOT(prepare_for_shutdown(bool)));
        termination_read_ = watch_termination();
        if (termination_read_) {
            termination_ = std::make_unique<QSocketNotifier>(termination_read_.get(), QSocketNotifier::Read);
            connect(termination_.get(), &QSocketNotifier::activated, this, [this] { terminated(); });
        }
    }

    ~LogindInhibitor() override {
        if (termination_) stop_watching_termination();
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
    void terminated() {
        char bytes[64];
        while (::read(termination_read_.get(), bytes, sizeof bytes) > 0) {
        }
        termination_requested_();
    }

private:
    QDBusConnection bus_;
    std::function<void(bool)> shutdown_announced_;
    std::function<void()> termination_requested_;
    QDBusUnixFileDescriptor inhibitor_;
    QPointer<QDBusPendingCallWatcher> pending_;
    bool wanted_ = false;
    // The notifier goes before the descriptor it watches.
    Descriptor termination_read_;
    std::unique_ptr<QSocketNotifier> termination_;
};

}  // namespace

std::unique_ptr<SessionEndPlatform> SessionEndPlatform::create(
    Application*, SessionEnd::Bus bus, std::function<void(bool)> shutdown_announced,
    std::function<void()> termination_requested) {
    return std::make_unique<LogindInhibitor>(bus, std::move(shutdown_announced),
                                             std::move(termination_requested));
}

}  // namespace kestrova::ui

#include "session_end_linux.moc"
