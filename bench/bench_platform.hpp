#pragma once

// What the benchmarks ask of the machine: CPU time, the cores they may use, the load.

#include <string>

namespace kestrova::bench {

// User and system time of this process and of its children that have been waited for,
// in seconds; negative where the platform cannot say it for the children.
double cpu_seconds();

// The cores this process may use now.
unsigned usable_cores();

// Pins this process to the first `count` of the cores it could use at its start, or
// back to all of those with 0; children started afterwards inherit the choice. Throws
// Error when the system refuses or fewer cores are there.
void use_cores(unsigned count);

// Writes what the file system still holds in memory to the disks and waits for it, so
// that a timed run does not pay for the writes of the one before.
void flush_file_system();

// The system's load average over 1, 5 and 15 minutes, or "n/a".
std::string load_average();

}  // namespace kestrova::bench
