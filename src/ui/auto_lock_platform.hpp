#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/auto_lock.hpp"

namespace kestrova::ui {

// The platform half of AutoLock; each platform's file defines `create`.
class AutoLockPlatform {
public:
    virtual ~AutoLockPlatform() = default;

    // The time since the session's last input, to `done` (maybe later, from the event
    // loop); nothing where the desktop does not tell it.
    virtual void query_idle(std::function<void(std::optional<std::chrono::milliseconds>)> done) = 0;

    // Watches the session for its screen lock and reports it to `auto_lock`
    // (screen_locked, screen_unlocked).
    static std::unique_ptr<AutoLockPlatform> create(Application* window, AutoLock* auto_lock,
                                                    AutoLock::Bus logind_bus);
};

}  // namespace kestrova::ui
