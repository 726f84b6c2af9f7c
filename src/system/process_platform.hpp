#pragma once

// The platform half of process (process_posix.cpp, process_windows.cpp).

#include <cstdint>

namespace kestrova::process_platform {

// Ends a child that run_process started and has not yet waited for: SIGKILL to its pid
// on POSIX, TerminateProcess on its handle on Windows.
void end_child(std::intptr_t child);

}  // namespace kestrova::process_platform
