#pragma once

#include <functional>
#include <memory>

#include "ui/session_end.hpp"

namespace kestrova::ui {

// The platform half of SessionEnd; each platform's file defines `create`.
class SessionEndPlatform {
public:
    virtual ~SessionEndPlatform() = default;

    // The folder was opened, or closed by a lock that went through (Linux: the inhibitor
    // is taken or let go). Both may be called again in the same state.
    virtual void folder_opened() = 0;
    virtual void folder_closed() = 0;

    // A session end waits for the lock (Windows: the shutdown block reason; a failed lock
    // changes its text), and no longer waits.
    virtual void session_end_waits(bool lock_failed) = 0;
    virtual void session_end_goes_on() = 0;

    // `shutdown_announced(start)` is called when logind announces a shutdown (true) or
    // calls it off (false); `termination_requested()` when SIGTERM or SIGHUP arrives. Both
    // only report: what follows is SessionEnd's to decide.
    static std::unique_ptr<SessionEndPlatform> create(Application* window, SessionEnd::Bus bus,
                                                      std::function<void(bool)> shutdown_announced,
                                                      std::function<void()> termination_requested);
};

}  // namespace kestrova::ui
