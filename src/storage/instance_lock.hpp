#pragma once

#include "system/file_lock.hpp"

namespace kestrova {

// Takes "kestrova.lock" in APPDATA for the rest of the process's life. False when another
// copy of the program already runs for this user; the caller then shows
// "Kestrova läuft bereits." and ends before touching anything.
bool acquire_single_instance();

}  // namespace kestrova
