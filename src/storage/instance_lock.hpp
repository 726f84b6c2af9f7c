#pragma once

#include <filesystem>

#include "system/file_lock.hpp"

namespace kestrova {

// Takes "kestrova.lock" in APPDATA for the rest of the process's life. False when another
// copy of the program already runs for this user; the caller then shows
// "Kestrova läuft bereits." and ends before touching anything.
bool acquire_single_instance();

// Where a second copy asks the running one to come to the front: "kestrova.vorne" in
// APPDATA. The running copy watches it; each line appended is one request.
std::filesystem::path come_forward_file();

// The second copy's request: appends one line. Throws Error when it cannot be written.
void ask_running_copy_to_come_forward();

}  // namespace kestrova
