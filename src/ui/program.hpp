#pragma once

namespace kestrova::ui {

class Application;

// The run after the toolkit exists: one copy of the program, the main window, the event
// loop until that window is destroyed. Returns the program's exit code; a failure while
// starting is shown in an error box titled APP_NAME (a GUI program on Windows has no
// visible standard error), logged where the log can be written, and gives 1.
int run_program();

// Builds the main window, whose destruction ends the event loop. On failure shows and
// logs the reason as above and returns null.
Application* open_main_window();

}  // namespace kestrova::ui
