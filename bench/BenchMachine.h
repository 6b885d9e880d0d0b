#pragma once
// What a run was measured on, printed at the head of every benchmark so two
// runs can be set side by side: the load of the machine (a busy machine slows
// both sides, but not always alike), the cores the process may use, the CPU
// and the instruction sets it offers.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Bench {

// The load averages over 1, 5 and 15 minutes; zeros when unknown.
struct Load {
    double one = 0, five = 0, fifteen = 0;
};

inline Load loadAverages()
{
    Load l;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &l.one, &l.five, &l.fifteen) != 3)
            l = Load();
        std::fclose(f);
    }
    return l;
}

// The one-minute load average alone.
inline double loadAverage() { return loadAverages().one; }

// The CPU's model name and its flags (as /proc/cpuinfo lists them for the
// first processor).
inline std::pair<std::string, std::vector<std::string>> cpuDescription()
{
    std::ifstream info("/proc/cpuinfo");
    std::string line, model;
    std::vector<std::string> flags;
    while (std::getline(info, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        if (key == "model name" && model.empty())
            model = value;
        else if ((key == "flags" || key == "Features") && flags.empty()) {
            std::istringstream words(value);
            for (std::string w; words >> w;)
                flags.push_back(w);
        }
        if (!model.empty() && !flags.empty())
            break;
    }
    return {model, flags};
}

// The flags that change how fast the code runs: the vector instruction sets
// and their relatives.
inline std::string speedFlags(const std::vector<std::string>& flags)
{
    static const char* const wanted[] = {"sse2", "ssse3", "sse4_1", "sse4_2", "avx", "avx2", "fma", "f16c", "bmi2",
                                         "avx512f", "avx512bw", "avx512vl", "avx512_vnni", "neon", "asimd", "sve"};
    std::string out;
    for (const char* w : wanted)
        for (const std::string& f : flags)
            if (f == w) {
                out += (out.empty() ? "" : " ") + f;
                break;
            }
    return out.empty() ? std::string("(none known)") : out;
}

// Prints the machine lines; every benchmark calls it before it measures.
inline void printMachine(const char* name = nullptr)
{
    const Load l = loadAverages();
    cpu_set_t set;
    CPU_ZERO(&set);
    const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    const auto [model, flags] = cpuDescription();
    if (name)
        std::printf("bench: %s\n", name);
    std::printf("machine: %s, %ld cores online, %d usable by this process\n",
                model.empty() ? "(unknown CPU)" : model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), usable);
    std::printf("load average: %.2f %.2f %.2f (1, 5, 15 min)\n", l.one, l.five, l.fifteen);
    std::printf("CPU flags: %s\n", speedFlags(flags).c_str());
    std::fflush(stdout);
}

} // namespace Bench
