#pragma once

// Small helpers shared by the benchmark programs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Bench {

inline double monotonicSeconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// This program's peak resident set so far, in KiB. Read from VmHWM rather than taken from
// getrusage: ru_maxrss also keeps the peak of the image replaced by exec, which for a child
// started by posix_spawn (sharing its parent's memory until then) is the parent's.
inline long peakRssKb()
{
    long kb = -1;
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "VmHWM:", 6) == 0)
                kb = std::strtol(line + 6, nullptr, 10);
        std::fclose(status);
    }
    return kb;
}

} // namespace Bench
