#pragma once
// The common input of the mastering benchmarks: four minutes of stereo at
// 44.1 kHz shaped like programme material (band-limited noise under a
// changing envelope, a bass line and a lead tone), the same on every run.
#include "audio/Samples.h"

#include <chrono>
#include <cmath>
#include <random>

namespace Bench {

inline Sound::Channels programme(double rate = 44100.0, double seconds = 240.0)
{
    const double pi = 3.14159265358979323846;
    const std::size_t n = std::size_t(rate * seconds);
    Sound::Channels out(2, Sound::Channel(n));
    std::mt19937_64 rng(20261214);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int c = 0; c < 2; ++c) {
        double y1 = 0.0, y2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / rate;
            y1 = 0.6 * y1 + 0.4 * normal(rng);
            y2 = 0.6 * y2 + 0.4 * y1;
            const double section = 0.55 + 0.45 * std::sin(2.0 * pi * t / 37.0);
            const double beat = 0.7 + 0.3 * std::cos(2.0 * pi * t * 2.0);
            const double bass = 0.3 * std::sin(2.0 * pi * 55.0 * t * (1.0 + 0.5 * (int(t / 2.0) % 2)));
            const double lead = 0.1 * std::sin(2.0 * pi * (440.0 + 2.0 * c) * t);
            out[std::size_t(c)][i] = 0.35 * (0.5 * y2 * beat + bass + lead) * section;
        }
    }
    return out;
}

// Smallest wall time of `runs` calls of f, in seconds.
template <typename F>
double fastest(int runs, F&& f)
{
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

} // namespace Bench
