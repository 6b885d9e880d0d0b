#pragma once
// For the benchmarks of what panes cost on screen: a display of their own
// (under xvfb-run when there is none), the process's CPU time and an event
// loop run for a while.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Bench {

// Without a display, runs the program again under xvfb-run and answers only
// when that could not start (with 1, the exit code to give); with one, sets
// the xcb platform and answers -1: go on.
inline int runOnDisplay(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("VELORAN_BENCH_UNDER_XVFB")) {
        setenv("VELORAN_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args { const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
            const_cast<char*>("-screen 0 1600x1000x24") };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return -1;
}

// User and system CPU time of the whole process so far, in seconds.
inline double processCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The whole process's CPU time against wall time, summed over the stretches
// measure() runs the event loop for.
struct CpuShare {
    double cpu = 0;  // seconds
    double wall = 0; // seconds
    double share() const { return wall > 0 ? cpu / wall : 0; }
    void measure(int ms)
    {
        const double cpu0 = processCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        spin(ms);
        cpu += processCpuSeconds() - cpu0;
        wall += clock.elapsed() / 1000.0;
    }
};

} // namespace Bench
