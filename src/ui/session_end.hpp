#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QSessionManager;

namespace kestrova::ui {

class Application;
class SessionEndPlatform;

// Locks the working folder when the user logs off or the computer shuts down while it is
// open, so that the documents are not left in plain text until the next start.
//
// The folder counts as open from the moment the main window is shown after the login
// until the window finishes at the end of a lock. Meanwhile:
// - on Linux, a systemd-logind "delay" inhibitor lock is held; logind's PrepareForShutdown
//   runs the lock as if the window were closed, and the inhibitor is let go when the
//   lock has ended; SIGTERM or SIGHUP (sent at the session's end) runs the lock too and
//   the program ends with it, or at once when no folder is open and no lock runs;
// - where the desktop offers Qt session management (Windows: WM_QUERYENDSESSION; X11:
//   XSMP), the session end waits for the lock (on Windows with a shutdown block reason)
//   and is cancelled when the lock fails, so the user can see why.
// A lock that a shutdown or a termination started (or found running) is tried once more
// when it fails, and once more again when a termination arrived while it ran.
class SessionEnd : public QObject {
    Q_OBJECT

public:
    // Where logind is asked. The program always uses the system bus; tests put a stand-in
    // logind on the session bus, since no logind runs where they do.
    enum class Bus { System, Session };

    // A child of `window`. The bus is the one last set for tests, else the system bus.
    explicit SessionEnd(Application* window);
    SessionEnd(Application* window, Bus bus);

    // Tests only: where the windows made from now on ask logind.
    static void use_bus_for_tests(Bus bus);
    ~SessionEnd() override;

    // Whether the folder is open in the sense above.
    bool folder_open() const { return folder_open_; }

    // Runs the lock as if the window were closed and waits, with events flowing, until it
    // has ended. True when nothing is left to lock: the lock went through, or the window
    // finished without one. False when the lock failed or could not start.
    bool lock_and_wait();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void commit_data(QSessionManager& manager);
    // logind's PrepareForShutdown(start): true before the shutdown, false when it was
    // called off.
    void shutdown_announced(bool start);
    // SIGTERM or SIGHUP: the session ends, or someone asks the program to end.
    void termination_requested();
    // Locks for a shutdown or a termination, unless such a lock is already under way.
    void lock_for_session_end();
    void attempt_session_end_lock();
    // Closes the window as the user would and calls `ended(locked)` once the lock that
    // this started (or found running) has ended.
    void run_lock(std::function<void(bool locked)> ended);
    bool lock_running() const;
    bool window_gone() const;
    void set_folder_open(bool open);

    QPointer<Application> window_;
    // The logind inhibitor on Linux, the shutdown block reason on Windows.
    std::unique_ptr<SessionEndPlatform> platform_;
    bool folder_open_ = false;
    bool locking_for_session_end_ = false;
    // Attempts still allowed after the running session-end lock fails.
    int retries_left_ = 0;
};

}  // namespace kestrova::ui
