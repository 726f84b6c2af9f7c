// The automatic lock, Windows half: the session's lock arrives as WM_WTSSESSION_CHANGE
// (WTS_SESSION_LOCK) at a window registered with WTSRegisterSessionNotification, and is
// taken from the event loop by a native event filter; the idle time is the time since
// GetLastInputInfo's last input.

#include <windows.h>
#include <wtsapi32.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>

#include <memory>

#include "ui/application.hpp"
#include "ui/auto_lock_platform.hpp"

namespace kestrova::ui {

namespace {

class SessionLockFilter : public AutoLockPlatform, public QAbstractNativeEventFilter {
public:
    SessionLockFilter(Application* window, AutoLock* auto_lock) : auto_lock_(auto_lock) {
        // The main window's handle is the one registered: it lives for the whole run.
        window_ = reinterpret_cast<HWND>(window->winId());
        registered_ = IsWindow(window_) && WTSRegisterSessionNotification(window_, NOTIFY_FOR_THIS_SESSION);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~SessionLockFilter() override {
        if (auto* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
        if (registered_) WTSUnRegisterSessionNotification(window_);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG" || !message) return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_WTSSESSION_CHANGE) return false;
        // Reported for this session only (NOTIFY_FOR_THIS_SESSION); others may still want it.
        if (msg->wParam == WTS_SESSION_LOCK)
            auto_lock_->screen_locked();
        else if (msg->wParam == WTS_SESSION_UNLOCK)
            auto_lock_->screen_unlocked();
        return false;
    }

    void query_idle(std::function<void(std::optional<std::chrono::milliseconds>)> done) override {
        LASTINPUTINFO info{};
        info.cbSize = sizeof info;
        if (!GetLastInputInfo(&info)) {
            done(std::nullopt);
            return;
        }
        // Both in the 32-bit tick count, which wraps after 49 days: the difference is right
        // across the wrap.
        const DWORD idle = GetTickCount() - info.dwTime;
        done(std::chrono::milliseconds(idle));
    }

private:
    AutoLock* auto_lock_;
    HWND window_ = nullptr;
    bool registered_ = false;
};

}  // namespace

std::unique_ptr<AutoLockPlatform> AutoLockPlatform::create(Application* window, AutoLock* auto_lock,
                                                           AutoLock::Bus) {
    return std::make_unique<SessionLockFilter>(window, auto_lock);
}

}  // namespace kestrova::ui
