// Locking when the session ends: what every platform shares. The platform halves are
// session_end_linux.cpp (logind) and session_end_windows.cpp (shutdown block reason).

#include "ui/session_end.hpp"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSessionManager>
#include <QTimer>
#include <utility>

#include "ui/application.hpp"
#include "ui/session_end_platform.hpp"

namespace kestrova::ui {

namespace {

// How often a running lock is looked at: far below any session end's patience.
constexpr int POLL_MS = 20;

SessionEnd::Bus bus_for_new_windows = SessionEnd::Bus::System;

}  // namespace

void SessionEnd::use_bus_for_tests(Bus bus) { bus_for_new_windows = bus; }

SessionEnd::SessionEnd(Application* window) : SessionEnd(window, bus_for_new_windows) {}

SessionEnd::SessionEnd(Application* window, Bus bus)
    : QObject(window),
      window_(window), platform_(SessionEndPlatform::create(window, bus, [this](bool start) {
          shutdown_announced(start);
      })) {
    window->installEventFilter(this);
#if QT_CONFIG(sessionmanager)
    // Direct: the session end waits for this call's answer.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &SessionEnd::commit_data,
            Qt::DirectConnection);
#endif
}

// Letting go of the platform half closes the inhibitor on Linux.
SessionEnd::~SessionEnd() = default;

bool SessionEnd::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous show and hide events are the window system's (minimising, another
    // desktop): the folder stays as it is.
    if (watched == window_ && !event->spontaneous()) {
        // The window is shown with a stored password only after the login (the first
        // run shows it once before there is any password, for its settings); it is
        // hidden for good when a lock has gone through.
        if (event->type() == QEvent::Show && window_->has_stored_password())
            set_folder_open(true);
        else if (event->type() == QEvent::Hide)
            set_folder_open(false);
    }
    return QObject::eventFilter(watched, event);
}

void SessionEnd::set_folder_open(bool open) {
    if (open == folder_open_) return;
    folder_open_ = open;
    if (open)
        platform_->folder_opened();
    else
        platform_->folder_closed();
}

bool SessionEnd::window_gone() const { return !window_ || !window_->isVisible(); }

bool SessionEnd::lock_running() const { return !window_gone() && window_->is_busy(); }

void SessionEnd::run_lock(std::function<void(bool locked)> ended) {
    // Exactly what the close button does; a lock the user started already is waited for.
    if (!window_gone()) window_->close();
    if (!lock_running()) {
        ended(window_gone());
        return;
    }
    auto* poll = new QTimer(this);
    poll->setInterval(POLL_MS);
    connect(poll, &QTimer::timeout, this, [this, poll, ended = std::move(ended)] {
        if (lock_running()) return;
        poll->stop();
        poll->deleteLater();
        ended(window_gone());
    });
    poll->start();
}

bool SessionEnd::lock_and_wait() {
    QPointer<SessionEnd> alive(this);
    QEventLoop loop;
    bool ended = false;
    bool locked = false;
    run_lock([&](bool result) {
        ended = true;
        locked = result;
        // A failed lock shows its error box now; the session end keeps waiting for it.
        if (!result) platform_->session_end_waits(true);
        loop.quit();
    });
    // A lock that went through deletes the window, and this with it, maybe while the
    // loop still runs: then there is nothing left to wait for.
    if (!ended) {
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return !alive || locked;
}

void SessionEnd::commit_data(QSessionManager& manager) {
    if (!folder_open_) return;
    QPointer<SessionEnd> alive(this);
    platform_->session_end_waits(false);
    const bool locked = lock_and_wait();
    // The folder is still open in plain text: the user should see why before the session
    // ends (Windows shuts down anyway only when the user insists).
    if (!locked) manager.cancel();
    if (alive) platform_->session_end_goes_on();
}

void SessionEnd::shutdown_announced(bool start) {
    if (!start) {
        // Called off: a folder left open by a failed lock is held again.
        if (folder_open_ && !locking_for_shutdown_) platform_->folder_opened();
        return;
    }
    if (!folder_open_ || locking_for_shutdown_) return;
    locking_for_shutdown_ = true;
    run_lock([this](bool locked) {
        locking_for_shutdown_ = false;
        // A lock that failed leaves the folder whole where it was, the error box shown;
        // the shutdown cannot be stopped from here, so it need not wait any longer.
        if (!locked) platform_->folder_closed();
    });
}

}  // namespace kestrova::ui
