#include "bench_platform.hpp"

#include <windows.h>

#include <bit>

#include "system/error.hpp"

namespace kestrova::bench {

namespace {

double seconds_of(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<double>(value.QuadPart) / 1e7;
}

DWORD_PTR process_mask() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        throw_last_error("GetProcessAffinityMask");
    return process;
}

const DWORD_PTR& cores_at_start() {
    static const DWORD_PTR mask = process_mask();
    return mask;
}

}  // namespace

// The children's time would need a job object around them; unknown here.
double cpu_seconds() { return -1; }

unsigned usable_cores() { return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask()))); }

void use_cores(unsigned count) {
    const DWORD_PTR start = cores_at_start();
    DWORD_PTR chosen = 0;
    unsigned taken = 0;
    for (unsigned bit = 0; bit < sizeof(DWORD_PTR) * 8 && (count == 0 || taken < count); ++bit)
        if (start & (DWORD_PTR(1) << bit)) {
            chosen |= DWORD_PTR(1) << bit;
            ++taken;
        }
    if (count != 0 && taken < count)
        throw Error("only " + std::to_string(taken) + " cores available, " + std::to_string(count) + " asked");
    if (!SetProcessAffinityMask(GetCurrentProcess(), chosen))
        throw_last_error("SetProcessAffinityMask");
}

// Flushing every volume needs administrator rights; the runs pay for their writes there.
void flush_file_system() {}

std::string load_average() { return "n/a"; }

}  // namespace kestrova::bench
