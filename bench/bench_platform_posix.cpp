#include "bench_platform.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "system/error.hpp"

namespace kestrova::bench {

namespace {

// The cores allowed when this process first asked: the set that use_cores picks from.
const cpu_set_t& cores_at_start() {
    static const cpu_set_t cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) throw_last_error("sched_getaffinity");
        return set;
    }();
    return cores;
}

}  // namespace

double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

void use_cores(unsigned count) {
    const cpu_set_t& start = cores_at_start();
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && (count == 0 || taken < count); ++cpu)
        if (CPU_ISSET(cpu, &start)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    if (count != 0 && taken < count)
        throw Error("only " + std::to_string(taken) + " cores available, " + std::to_string(count) + " asked");
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0)
        throw_last_error("sched_setaffinity");
}

void flush_file_system() { sync(); }

std::string load_average() {
    double load[3];
    if (getloadavg(load, 3) != 3) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

}  // namespace kestrova::bench
