#pragma once

// Locks the working folder by itself when the screen is locked or when the user has been
// away for a while ("Automatisch verschlüsseln" in the settings). It never forces: with
// documents still open it waits, says which ones hold it, and tries again. Each lock is
// the window's own lock, started as a session end starts it, so that open dialogs do not
// hold it and a running lock is never started twice.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/open_documents.hpp"
#include "ui/countdown_window.hpp"

namespace kestrova::ui {

class Application;
class AutoLockPlatform;
class Notifications;

// The settings' keys. Missing keys mean off: a configuration from before these settings
// keeps locking only when asked.
inline constexpr const char* AUTO_LOCK_SCREEN_KEY = "auto_lock_screen";
inline constexpr const char* AUTO_LOCK_IDLE_KEY = "auto_lock_idle";
inline constexpr const char* AUTO_LOCK_MINUTES_KEY = "auto_lock_idle_minutes";
inline constexpr long long AUTO_LOCK_DEFAULT_MINUTES = 15;
inline constexpr long long AUTO_LOCK_MIN_MINUTES = 1;
inline constexpr long long AUTO_LOCK_MAX_MINUTES = 240;

// The clock of the automatic lock; tests shorten it.
struct AutoLockTiming {
    // How often the session's idle time and the folder's last change are looked at.
    std::chrono::milliseconds tick{std::chrono::seconds(60)};
    // One minute of the setting.
    std::chrono::milliseconds minute{std::chrono::seconds(60)};
    // One second of the countdown, and how many it counts.
    std::chrono::milliseconds second{std::chrono::seconds(1)};
    int countdown_seconds = 60;
    // With documents open: the next attempt.
    std::chrono::milliseconds retry{std::chrono::seconds(60)};
};

class AutoLock : public QObject {
    Q_OBJECT

public:
    // Where logind is asked: the program uses the system bus; tests put a stand-in logind
    // on their private session bus.
    enum class Bus { System, Session };
    struct Options {
        AutoLockTiming timing;
        Bus logind_bus = Bus::System;
        // The documents other programs hold open; empty: find_open_documents.
        std::function<std::vector<OpenDocument>(const std::filesystem::path&)> open_documents;
    };

    // A child of `window`, with the options last set for tests, else the program's.
    explicit AutoLock(Application* window);
    AutoLock(Application* window, Options options);
    ~AutoLock() override;

    // Tests only: the options of the windows made from now on (nothing: the program's).
    static void use_options_for_tests(std::optional<Options> options);

    // What the automatic lock does now.
    enum class State { watching, counting_down, waiting_for_documents, locking };
    State state() const { return state_; }
    // The countdown window while it is shown.
    CountdownWindow* countdown() const { return countdown_; }
    // How many of its regular looks at the session and the folder have come so far.
    int probes() const { return probes_; }

    // The triggers, as the platform reports them (public so that a platform half can
    // call them; the desktop's signals are what calls them in the program).
    void screen_locked();
    void screen_unlocked();

private:
    enum class Reason { screen, idle };

    bool enabled(const char* key) const;
    std::chrono::milliseconds idle_limit() const;
    // The folder was opened by this run's start and the start is over: only then is
    // there anything of ours to lock.
    bool folder_open() const;
    void start_finished();

    void tick();
    void scan_ended(std::optional<std::filesystem::file_time_type> newest, std::uintmax_t fingerprint);
    void idle_known(std::optional<std::chrono::milliseconds> idle);
    void evaluate();
    // The time without input and without a change in the folder, as far as known.
    std::optional<std::chrono::milliseconds> quiet_time() const;

    void trigger(Reason reason);
    void start_countdown();
    void countdown_step();
    void postpone();
    void end_countdown();
    void attempt();
    void lock();
    void lock_finished_run();
    void watch_lock();
    void back_to_watching();

    QPointer<Application> window_;
    Options options_;
    std::unique_ptr<AutoLockPlatform> platform_;
    std::unique_ptr<Notifications> notifications_;

    State state_ = State::watching;
    Reason reason_ = Reason::idle;
    bool start_done_ = false;
    // A screen lock that came while the start extracted the archive.
    bool pending_screen_lock_ = false;

    QTimer tick_timer_;
    QTimer countdown_timer_;
    QTimer retry_timer_;
    QTimer lock_watch_;
    QPointer<CountdownWindow> countdown_;
    int seconds_left_ = 0;
    std::chrono::steady_clock::time_point postponed_until_{};
    // The documents last named in a notification, so that each minute's attempt does not
    // repeat the same one.
    std::vector<std::filesystem::path> named_documents_;
    bool lock_started_ = false;
    // The folder an automatic lock is locking: gone afterwards when it went through.
    std::filesystem::path locked_folder_;
    int probes_ = 0;

    // The last look at the folder and at the session.
    std::optional<std::filesystem::file_time_type> newest_change_;
    std::uintmax_t fingerprint_ = 0;
    bool scanned_ = false;
    std::chrono::steady_clock::time_point changed_seen_at_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> idle_;
    bool idle_answered_ = false;
    bool scan_answered_ = false;
    bool said_no_idle_source_ = false;
    // The folder's scan runs on a thread of its own: a large folder must not hold up the
    // window. Declared last so it is joined before what it reports to goes.
    std::jthread scan_thread_;
};

}  // namespace kestrova::ui
