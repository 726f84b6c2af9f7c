// Locking when the session ends, Windows half. Windows asks every program with
// WM_QUERYENDSESSION, which Qt hands on as commitDataRequest; the lock runs while that
// question is open. A shutdown block reason tells the user, on the screen Windows shows
// for programs that hold up the shutdown, why this one does.

#include <windows.h>

#include <QString>
#include <string>

#include "ui/application.hpp"
#include "ui/session_end_platform.hpp"

namespace kestrova::ui {

namespace {

class ShutdownBlockReason : public SessionEndPlatform {
public:
    explicit ShutdownBlockReason(Application* window) : window_(window) {}

    // Windows has nothing to hold while the folder is open: it asks at the session end.
    void folder_opened() override {}
    void folder_closed() override {}

    void session_end_waits(bool lock_failed) override {
        const HWND window = handle();
        if (!window) return;
        const std::wstring reason =
            (lock_failed ? QStringLiteral("Kestrova konnte den Arbeitsordner nicht verschlüsseln.")
                         : QStringLiteral("Kestrova verschlüsselt den Arbeitsordner …"))
                .toStdWString();
        // A new reason replaces the old one; a window the platform gives no handle to
        // (another Qt platform) is left alone.
        ShutdownBlockReasonDestroy(window);
        ShutdownBlockReasonCreate(window, reason.c_str());
    }

    void session_end_goes_on() override {
        if (const HWND window = handle()) ShutdownBlockReasonDestroy(window);
    }

private:
    HWND handle() const {
        if (!window_) return nullptr;
        const auto window = reinterpret_cast<HWND>(window_->winId());
        return IsWindow(window) ? window : nullptr;
    }

    QPointer<Application> window_;
};

}  // namespace

std::unique_ptr<SessionEndPlatform> SessionEndPlatform::create(Application* window, SessionEnd::Bus,
                                                               std::function<void(bool)>,
                                                               std::function<void()>) {
    return std::make_unique<ShutdownBlockReason>(window);
}

}  // namespace kestrova::ui
