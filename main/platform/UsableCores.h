#pragma once
// How many processors this process may run on (its affinity, at least 1):
// what decides whether work is worth spreading over threads.
#include <sched.h>

#include <algorithm>

inline int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(CPU_COUNT(&set), 1);
}
