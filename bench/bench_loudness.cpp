// Full loudness measurement (integrated, range, true peak) of four minutes of
// stereo at 44.1 kHz: ours beside libebur128 in EBUR128_MODE_I | LRA |
// TRUE_PEAK on the same signal.
//
// Both meters work on the caller's thread alone. Both are measured twice:
// free to use every core, and with the process held to one core, where each
// side has the same one core to work with (and load from elsewhere weighs on
// both alike). Each measurement
// runs in a child process (best of three), which also gives its peak resident
// memory (both hold the same input) and the memory it needed above that input
// (the growth of its peak resident set).
//
// Last line: the one-core ratios, time then peak memory (ours ÷ libebur128);
// the goal is at most 1 for both ("goal missed" and exit 3 otherwise).
#include "BenchMachine.h"
#include "BenchSignal.h"
#include "audio/Loudness.h"

#include <ebur128.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// What a side cost and what it read.
struct Side {
    double seconds = 0;
    long extraKB = 0; // peak resident memory above that at its start
    long peakKB = 0;  // peak resident memory, the input included
    std::array<double, 3> reading{}; // LUFS, LU, dBTP
    bool ok = false;
};

long peakKB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Runs `measure` three times in a child process, on one core when asked, and
// answers the fastest time and the memory it grew by.
Side inChild(bool oneCore, const std::function<std::array<double, 3>()>& measure)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        close(fds[0]);
        if (oneCore) {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof set, &set);
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &set))
                ++first;
            CPU_ZERO(&set);
            CPU_SET(first, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(1);
        }
        Side s;
        const long before = peakKB();
        s.seconds = Bench::fastest(3, [&] { s.reading = measure(); });
        s.peakKB = peakKB();
        s.extraKB = s.peakKB - before;
        s.ok = true;
        const ssize_t written = write(fds[1], &s, sizeof s);
        _exit(written == ssize_t(sizeof s) ? 0 : 1);
    }
    close(fds[1]);
    Side s;
    const ssize_t got = read(fds[0], &s, sizeof s);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != ssize_t(sizeof s) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return s;
}

} // namespace

int main()
{
    Bench::printMachine("bench_loudness");
    const double rate = 44100.0;
    const Sound::Channels signal = Bench::programme(rate);
    const std::size_t n = signal[0].size();
    std::vector<double> interleaved(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = signal[0][i];
        interleaved[2 * i + 1] = signal[1][i];
    }

    const auto ours = [&] {
        const Sound::Reading r = Sound::measure(signal, rate);
        return std::array<double, 3>{r.integrated, r.range, r.truePeak};
    };
    const auto peer = [&] {
        double integrated = 0, range = 0, p0 = 0, p1 = 0;
        ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_double(st, interleaved.data(), n);
        ebur128_loudness_global(st, &integrated);
        ebur128_loudness_range(st, &range);
        ebur128_true_peak(st, 0, &p0);
        ebur128_true_peak(st, 1, &p1);
        ebur128_destroy(&st);
        return std::array<double, 3>{integrated, range, 20.0 * std::log10(std::max(p0, p1))};
    };

    std::printf("signal: 240 s stereo at 44100 Hz; best of 3, each side in a process of its own\n");
    double time[2] = {0, 0}, memory[2] = {0, 0};
    for (int oneCore = 0; oneCore < 2; ++oneCore) {
        // Alternating sides, so load from elsewhere falls on both alike.
        const Side o = inChild(oneCore, ours);
        const Side p = inChild(oneCore, peer);
        if (!o.ok || !p.ok) {
            std::printf("a side failed (ours %d, libebur128 %d)\n", o.ok, p.ok);
            return 1;
        }
        std::printf("%s:\n", oneCore ? "held to one core" : "all cores free (neither starts threads)");
        for (const auto& [name, s] : {std::pair{"ours:      ", o}, std::pair{"libebur128:", p}})
            std::printf("  %s %.4f LUFS  %.3f LU  %.3f dBTP  %.3f s  peak %.1f MB (%.1f MB above the input)\n", name,
                        s.reading[0], s.reading[1], s.reading[2], s.seconds, s.peakKB / 1024.0, s.extraKB / 1024.0);
        time[oneCore] = o.seconds / p.seconds;
        memory[oneCore] = double(o.peakKB) / double(std::max(p.peakKB, 1L));
        std::printf("  time ratio %.3f  peak memory ratio %.3f (ours ÷ libebur128)\n", time[oneCore], memory[oneCore]);
    }
    std::printf("one core, time ratio then peak memory ratio (ours ÷ libebur128):\n");
    const bool missed = !(time[1] <= 1.0) || !(memory[1] <= 1.0);
    if (missed)
        std::printf("goal missed (at most 1 for both)\n");
    std::printf("%.3f %.3f\n", time[1], memory[1]);
    return missed ? 3 : 0;
}
