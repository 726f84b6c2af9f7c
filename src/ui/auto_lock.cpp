// The automatic lock: what every platform shares. The platform halves
// (auto_lock_linux.cpp, auto_lock_windows.cpp) report the screen lock and tell the
// session's idle time.

#include "ui/auto_lock.hpp"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/config.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/auto_lock_platform.hpp"
#include "ui/countdown_window.hpp"
#include "ui/notifications.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace kestrova::ui {

namespace {

std::optional<AutoLock::Options>& options_for_tests() {
    static std::optional<AutoLock::Options> options;
    return options;
}

// How often a lock or a start that runs is looked at: a lock follows the trigger at once.
constexpr int WATCH_MS = 50;

struct FolderLook {
    std::optional<fs::file_time_type> newest;
    std::uintmax_t fingerprint = 0;
};

std::uintmax_t mixed(std::uintmax_t seed, std::uintmax_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The newest modification time under `folder` and a fingerprint of what it holds (names,
// sizes, times), so that a deletion or a file put back with an old time counts as a change
// too. Links are not followed; what cannot be read is passed over.
FolderLook look_at_folder(const fs::path& folder, const std::stop_token& stop) {
    FolderLook look;
    std::vector<fs::path> pending{folder};
    while (!pending.empty() && !stop.stop_requested()) {
        const fs::path directory = std::move(pending.back());
        pending.pop_back();
        std::vector<fs::path> names;
        if (file_system::list_names(directory, names)) continue;
        for (const fs::path& name : names) {
            const fs::path entry = directory / name;
            file_system::EntryStatus status;
            if (file_system::entry_status(entry, false, status)) continue;
            const auto time = status.modified.time_since_epoch().count();
            look.fingerprint = mixed(look.fingerprint, std::hash<std::string>{}(path_to_utf8(entry)));
            look.fingerprint = mixed(look.fingerprint, static_cast<std::uintmax_t>(time));
            look.fingerprint = mixed(look.fingerprint, status.size);
            if (!look.newest || status.modified > *look.newest) look.newest = status.modified;
            if (status.type == fs::file_type::directory) pending.push_back(entry);
        }
    }
    return look;
}

void log_quietly(const std::string& line) {
    try {
        log(line);
    } catch (...) {
        // A log that cannot be written must not stop the lock.
    }
}

}  // namespace

void AutoLock::use_options_for_tests(std::optional<Options> options) {
    options_for_tests() = std::move(options);
}

AutoLock::AutoLock(Application* window)
    : AutoLock(window, options_for_tests().value_or(Options{})) {}

AutoLock::AutoLock(Application* window, Options options)
    : QObject(window), window_(window), options_(std::move(options)) {
    if (!options_.open_documents)
        options_.open_documents = [](const fs::path& folder) { return find_open_documents(folder); };
    notifications_ = std::make_unique<Notifications>(window);
    platform_ = AutoLockPlatform::create(window, this, options_.logind_bus);

    // After the window's own start: its slot runs first and returns once the start is
    // over (or has left the extraction to its worker).
    if (auto* startup = window->findChild<QTimer*>(QStringLiteral("startup_timer")))
        connect(startup, &QTimer::timeout, this, [this] { start_finished(); });
    // Direct: the program ends right after this signal.
    connect(window, &Application::finished, this, [this] { lock_finished_run(); },
            Qt::DirectConnection);

    tick_timer_.setInterval(options_.timing.tick);
    connect(&tick_timer_, &QTimer::timeout, this, [this] { tick(); });
    tick_timer_.start();
    countdown_timer_.setInterval(options_.timing.second);
    connect(&countdown_timer_, &QTimer::timeout, this, [this] { countdown_step(); });
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(options_.timing.retry);
    connect(&retry_timer_, &QTimer::timeout, this, [this] { attempt(); });
    lock_watch_.setInterval(WATCH_MS);
    connect(&lock_watch_, &QTimer::timeout, this, [this] { watch_lock(); });
}

AutoLock::~AutoLock() {
    scan_thread_.request_stop();
    if (countdown_) delete countdown_.data();
}

bool AutoLock::enabled(const char* key) const {
    if (!window_) return false;
    try {
        return setting_flag(window_->configuration(), key, false);
    } catch (...) {
        return false;
    }
}

milliseconds AutoLock::idle_limit() const {
    long long minutes = AUTO_LOCK_DEFAULT_MINUTES;
    try {
        minutes = setting_whole_number(window_->configuration(), AUTO_LOCK_MINUTES_KEY,
                                       AUTO_LOCK_DEFAULT_MINUTES);
    } catch (...) {
    }
    minutes = std::clamp(minutes, AUTO_LOCK_MIN_MINUTES, AUTO_LOCK_MAX_MINUTES);
    return options_.timing.minute * minutes;
}

bool AutoLock::folder_open() const {
    if (!window_ || window_->has_finished() || !start_done_) return false;
    // Before the login the window is hidden; without a stored password nothing was opened.
    if (!window_->isVisible() || !window_->has_stored_password()) return false;
    // An archive that could not be opened: the folder is not the user's documents.
    if (window_->extraction_has_failed() || window_->is_busy()) return false;
    try {
        std::error_code error;
        return fs::exists(window_->working_folder(), error);
    } catch (...) {
        return false;
    }
}

void AutoLock::start_finished() {
    start_done_ = true;
    changed_seen_at_ = steady_clock::now();
}

void AutoLock::screen_locked() {
    if (!enabled(AUTO_LOCK_SCREEN_KEY)) return;
    trigger(Reason::screen);
}

void AutoLock::screen_unlocked() {
    pending_screen_lock_ = false;
    // The user is back: a lock that waited for documents is not wanted any more.
    if (state_ == State::waiting_for_documents && reason_ == Reason::screen) back_to_watching();
}

void AutoLock::trigger(Reason reason) {
    if (!window_ || window_->has_finished() || state_ == State::locking) return;
    if (!folder_open()) {
        // The start's extraction: the folder is locked once it is open. Before the login
        // there is nothing of ours to lock.
        if (reason == Reason::screen && start_done_ && window_->is_busy()) {
            pending_screen_lock_ = true;
            lock_watch_.start();
        }
        return;
    }
    if (reason == Reason::idle) {
        if (state_ == State::watching) start_countdown();
        return;
    }
    end_countdown();
    reason_ = reason;
    attempt();
}

void AutoLock::tick() {
    ++probes_;
    if (!window_ || window_->has_finished()) return;
    if (state_ == State::counting_down && !folder_open()) {
        // A lock of the user's or of the session's end has started meanwhile.
        end_countdown();
        back_to_watching();
    }
    if (state_ == State::locking || !enabled(AUTO_LOCK_IDLE_KEY) || !folder_open()) {
        if (state_ == State::waiting_for_documents && reason_ == Reason::idle) back_to_watching();
        return;
    }
    if (scan_thread_.joinable() && !scan_answered_) return;  // the last look is still running

    fs::path folder;
    try {
        folder = window_->working_folder();
    } catch (...) {
        return;
    }
    idle_answered_ = scan_answered_ = false;
    if (scan_thread_.joinable()) scan_thread_.join();
    scan_thread_ = std::jthread([this, folder](std::stop_token stop) {
        const FolderLook look = look_at_folder(folder, stop);
        if (stop.stop_requested()) return;
        QMetaObject::invokeMethod(
            this, [this, look] { scan_ended(look.newest, look.fingerprint); }, Qt::QueuedConnection);
    });
    platform_->query_idle([this](std::optional<milliseconds> idle) { idle_known(idle); });
}

void AutoLock::scan_ended(std::optional<fs::file_time_type> newest, std::uintmax_t fingerprint) {
    if (scanned_ && fingerprint != fingerprint_) changed_seen_at_ = steady_clock::now();
    scanned_ = true;
    fingerprint_ = fingerprint;
    newest_change_ = newest;
    scan_answered_ = true;
    if (idle_answered_) evaluate();
}

void AutoLock::idle_known(std::optional<milliseconds> idle) {
    idle_ = idle;
    idle_answered_ = true;
    if (!idle && !said_no_idle_source_) {
        said_no_idle_source_ = true;
        log_quietly("Automatisch verschlüsseln: Die Sitzung nennt keine Zeit ohne Eingabe; "
                    "gezählt wird nur die Zeit seit der letzten Änderung im Arbeitsordner.");
    }
    if (scan_answered_) evaluate();
}

std::optional<milliseconds> AutoLock::quiet_time() const {
    const auto now = steady_clock::now();
    milliseconds folder_quiet = duration_cast<milliseconds>(now - changed_seen_at_);
    if (newest_change_) {
        const auto age = duration_cast<milliseconds>(fs::file_time_type::clock::now() - *newest_change_);
        folder_quiet = std::min(folder_quiet, std::max(age, milliseconds(0)));
    }
    // changed_seen_at_ counts from the folder's opening too: without the session's idle
    // time, documents read since then but never saved would otherwise not count.
    if (!idle_) return folder_quiet;
    return std::min(*idle_, folder_quiet);
}

void AutoLock::evaluate() {
    if (!window_ || window_->has_finished() || !enabled(AUTO_LOCK_IDLE_KEY) || !folder_open()) return;
    const auto quiet = quiet_time();
    const bool long_enough = quiet && *quiet >= idle_limit();
    if (!long_enough) {
        if (state_ == State::waiting_for_documents && reason_ == Reason::idle) back_to_watching();
        return;
    }
    if (steady_clock::now() < postponed_until_) return;
    trigger(Reason::idle);
}

void AutoLock::start_countdown() {
    state_ = State::counting_down;
    reason_ = Reason::idle;
    seconds_left_ = options_.timing.countdown_seconds;
    countdown_ = new CountdownWindow(window_);
    countdown_->set_seconds_left(seconds_left_);
    connect(countdown_, &CountdownWindow::lock_now, this, [this] {
        end_countdown();
        attempt();
    });
    connect(countdown_, &CountdownWindow::later, this, [this] { postpone(); });
    countdown_->show();
    countdown_->raise();
    countdown_->activateWindow();
    countdown_timer_.start();
}

void AutoLock::countdown_step() {
    if (state_ != State::counting_down) return;
    if (--seconds_left_ > 0) {
        if (countdown_) countdown_->set_seconds_left(seconds_left_);
        return;
    }
    end_countdown();
    attempt();
}

void AutoLock::postpone() {
    countdown_timer_.stop();
    // It is closing itself.
    if (countdown_) countdown_->deleteLater();
    countdown_ = nullptr;
    postponed_until_ = steady_clock::now() + idle_limit();
    back_to_watching();
}

void AutoLock::end_countdown() {
    countdown_timer_.stop();
    if (countdown_) {
        const QPointer<CountdownWindow> window = countdown_;
        countdown_ = nullptr;
        window->disconnect(this);
        window->close();
        if (window) window->deleteLater();
    }
}

void AutoLock::attempt() {
    if (!folder_open()) {
        back_to_watching();
        return;
    }
    fs::path folder;
    std::vector<OpenDocument> documents;
    try {
        folder = window_->working_folder();
        documents = options_.open_documents(folder);
    } catch (const std::exception& failure) {
        // A check that cannot tell must not keep the folder from being locked.
        log_quietly(std::string("Prüfung auf geöffnete Dokumente fehlgeschlagen: ") + failure.what());
        documents.clear();
    }
    if (documents.empty()) {
        lock();
        return;
    }
    state_ = State::waiting_for_documents;
    std::vector<fs::path> named;
    for (const OpenDocument& document : documents) named.push_back(document.relative);
    if (named != named_documents_) {
        named_documents_ = std::move(named);
        std::vector<std::string> names;
        for (const OpenDocument& document : documents)
            names.push_back(path_to_utf8(document.relative) + " (" + document.program + ")");
        log_quietly("Automatisch verschlüsseln wartet auf geöffnete Dokumente: " + documents_for_log(names));
        // A count, not the names: the desktop keeps its notifications after the program ends.
        notifications_->show(
            documents.size() == 1
                ? QStringLiteral("Kestrova verschlüsselt den Arbeitsordner, sobald das geöffnete "
                                 "Dokument geschlossen ist.")
                : QStringLiteral("Kestrova verschlüsselt den Arbeitsordner, sobald die %1 geöffneten "
                                 "Dokumente geschlossen sind.")
                      .arg(documents.size()));
    }
    retry_timer_.start();
}

void AutoLock::lock() {
    retry_timer_.stop();
    named_documents_.clear();
    state_ = State::locking;
    lock_started_ = false;
    try {
        locked_folder_ = window_->working_folder();
    } catch (...) {
        locked_folder_.clear();
    }
    log_quietly(reason_ == Reason::screen
                    ? "Automatisch verschlüsseln: der Bildschirm wurde gesperrt."
                    : "Automatisch verschlüsseln: keine Eingabe und keine Änderung im Arbeitsordner.");
    // Exactly what the close button does, as at a session end: open dialogs do not hold
    // it, and the lock's own error box tells of a failure.
    const QPointer<Application> window = window_;
    window->close();
    if (!window || window->has_finished()) return;
    lock_started_ = lock_started_ || window->is_busy();
    watch_lock();
    if (state_ == State::locking) lock_watch_.start();
}

void AutoLock::watch_lock() {
    if (!window_ || window_->has_finished()) {
        lock_watch_.stop();
        return;
    }
    if (pending_screen_lock_ && state_ != State::locking) {
        if (folder_open()) {
            pending_screen_lock_ = false;
            lock_watch_.stop();
            trigger(Reason::screen);
        } else if (!window_->is_busy()) {
            // The start's extraction failed: there is no open folder to lock.
            pending_screen_lock_ = false;
            lock_watch_.stop();
        }
        return;
    }
    if (state_ != State::locking) {
        lock_watch_.stop();
        return;
    }
    if (window_->is_busy()) {
        lock_started_ = true;
        return;
    }
    // Not busy and still here: the lock failed (its box says why) or never started; a
    // folder no longer there is a lock that went through and is finishing the window.
    std::error_code error;
    if (!locked_folder_.empty() && !fs::exists(locked_folder_, error) && !error) return;
    lock_watch_.stop();
    postponed_until_ = steady_clock::now() + idle_limit();
    back_to_watching();
}

void AutoLock::lock_finished_run() {
    end_countdown();
    tick_timer_.stop();
    retry_timer_.stop();
    lock_watch_.stop();
    if (state_ != State::locking || !lock_started_) return;
    std::error_code error;
    if (!locked_folder_.empty() && fs::exists(locked_folder_, error)) return;
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
    log_quietly("Automatisch verschlüsselt um " + time.toStdString());
    notifications_->show_before_exit(
        QStringLiteral("Kestrova hat den Arbeitsordner um %1 verschlüsselt.").arg(time));
}

void AutoLock::back_to_watching() {
    retry_timer_.stop();
    named_documents_.clear();
    if (state_ == State::counting_down) end_countdown();
    state_ = State::watching;
}

}  // namespace kestrova::ui
