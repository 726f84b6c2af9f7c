#pragma once

#include <functional>
#include <utility>

#include "system/error.hpp"

namespace kestrova::ui {

// The exception being handled as the program's one error kind, for a worker thread that
// hands its failure to the UI thread. Call only inside a catch block.
Error error_in_flight();

// An exception must never leave a Qt slot. Every entry point from the event loop (a
// button, a timer, a key, a close request) runs its action through this: an error that
// the action does not catch ends it there, is written to the log, and the user is shown
// nothing; the windows stay as they are.
void run_guarded(const std::function<void()>& action) noexcept;

// The same, as a callable to connect to a signal or a timer.
template <class Action>
auto guarded(Action action) {
    return [action = std::move(action)]() mutable { run_guarded(action); };
}

}  // namespace kestrova::ui
