// Locking when the session ends: what every platform shares. The platform halves are
// session_end_linux.cpp (logind) and session_end_windows.cpp (shutdown block reason).

#include "ui/session_end.hpp"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSessionManager>
#include <QTimer>
#include <algorithm>
#include <memory>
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
      window_(window),
      platform_(SessionEndPlatform::create(
          window, bus, [this](bool start) { shutdown_announced(start); },
          [this] { termination_requested(); })) {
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
        // hidden for good when the run finishes.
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

bool SessionEnd::window_gone() const { return !window_ || window_->has_finished(); }

bool SessionEnd::lock_running() const { return !window_gone() && window_->is_busy(); }

void SessionEnd::run_lock(std::function<void(bool locked)> ended) {
    // Exactly what the close button does; a lock the user started already is waited for.
    if (!window_gone()) {
        window_->set_session_ending(true);
        window_->close();
    }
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
    // Shared with the callback, which may run after this has returned: the owner leaves
    // every event loop when the window finishes, this one too, maybe before the poll
    // has seen the lock end.
    struct Wait {
        bool ended = false;
        QEventLoop loop;
    };
    auto wait = std::make_shared<Wait>();
    std::weak_ptr<Wait> waiting = wait;
    run_lock([this, waiting](bool locked) {
        // A failed lock shows its error box now; the session end keeps waiting for it.
        if (!locked) platform_->session_end_waits(true);
        if (auto wait = waiting.lock()) {
            wait->ended = true;
            wait->loop.quit();
        }
    });
    if (!wait->ended) wait->loop.exec();
    return window_gone();
}

void SessionEnd::commit_data(QSessionManager& manager) {
    if (!folder_open_) return;
    platform_->session_end_waits(false);
    // The folder is still open in plain text: the user should see why before the session
    // ends (Windows shuts down anyway only when the user insists).
    if (!lock_and_wait()) manager.cancel();
    platform_->session_end_goes_on();
}

void SessionEnd::shutdown_announced(bool start) {
    if (!start) {
        // Called off: a folder left open by a failed lock is held again, and the user is
        // there again to read what a lock has to say.
        if (!window_gone()) window_->set_session_ending(false);
        if (folder_open_ && !locking_for_session_end_) platform_->folder_opened();
        return;
    }
    if (folder_open_) lock_for_session_end();
}

void SessionEnd::termination_requested() {
    if (window_gone()) return;
    // Nothing to lock (before the login, say): the run ends now.
    if (!folder_open_ && !lock_running()) {
        window_->finish();
        return;
    }
    // During a lock: one more attempt if that one fails, whoever started it.
    if (locking_for_session_end_) {
        retries_left_ = std::max(retries_left_, 1);
        return;
    }
    lock_for_session_end();
}

void SessionEnd::lock_for_session_end() {
    if (locking_for_session_end_) return;
    locking_for_session_end_ = true;
    retries_left_ = 1;
    attempt_session_end_lock();
}

void SessionEnd::attempt_session_end_lock() {
    run_lock([this](bool locked) {
        // Through: the window has finished, and the program ends with it.
        if (locked) {
            locking_for_session_end_ = false;
            return;
        }
        // The archiver may have been stopped from outside, or a file was held open for a
        // moment: once more, while the session end still waits. The first failure's box
        // stays open meanwhile.
        if (retries_left_ > 0 && folder_open_) {
            --retries_left_;
            attempt_session_end_lock();
            return;
        }
        locking_for_session_end_ = false;
        // The folder stays whole where it was and the error box says why; a shutdown
        // cannot be stopped from here, so it need not wait any longer.
        platform_->folder_closed();
    });
}

}  // namespace kestrova::ui
