#pragma once

#include <memory>

namespace kestrova::ui {

class Application;

// The run after the toolkit exists: one copy of the program, the main window, the event
// loop until that window has finished. Returns the program's exit code; a failure while
// starting is shown in an error box titled APP_NAME (a GUI program on Windows has no
// visible standard error), logged where the log can be written, and gives 1.
int run_program();

// Builds the main window. On failure shows and logs the reason as above and returns null.
std::unique_ptr<Application> open_main_window();

// The main window's owner: runs the event loop until the window has finished, then
// deletes it (which waits for a worker still ending) and returns the window's exit code.
// A window that finishes inside a dialog's event loop ends that loop too: every event
// loop is left, and the window goes only once they have all returned.
int run_main_window(std::unique_ptr<Application> window);

}  // namespace kestrova::ui
