#pragma once
// Click tracks for tests that hold beats to their places: a click on every
// beat (a short decaying 2 kHz burst, its start known to the sample) over a
// quiet two-note pad, so a stretch has more than silence to splice; and a
// finder for a click near where it should be.
#include "audio/Samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace ClickTracks {

// `seconds` of the quiet pad alone at `rate`.
inline Sound::Channel pad(double seconds, double rate)
{
    const auto n = std::size_t(seconds * rate);
    Sound::Channel x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        x[i] = 0.05 * std::sin(2 * std::numbers::pi * 110 * t) + 0.03 * std::sin(2 * std::numbers::pi * 164.8 * t);
    }
    return x;
}

// Adds a click on every beat at `bpm` from `first` seconds on, to 0.1 s
// before the end; `beats` gets each click's start in seconds.
inline void addClicks(Sound::Channel& x, double rate, double bpm, double first, std::vector<double>& beats)
{
    beats.clear();
    const double seconds = double(x.size()) / rate;
    const auto length = std::size_t(0.01 * rate);
    for (int k = 0;; ++k) {
        const double at = first + k * 60.0 / bpm; // from the exact tempo, never a rounded step
        if (at + 0.1 >= seconds)
            break;
        beats.push_back(at);
        const auto start = std::size_t(std::llround(at * rate));
        for (std::size_t i = 0; i < length && start + i < x.size(); ++i)
            x[start + i] += 0.8 * std::exp(-double(i) / (0.002 * rate))
                            * std::sin(2 * std::numbers::pi * 2000 * double(i) / rate);
    }
}

// A mono click track: the pad with its clicks.
inline Sound::Channel clickTrack(double bpm, double seconds, double rate, std::vector<double>& beats)
{
    Sound::Channel x = pad(seconds, rate);
    addClicks(x, rate, bpm, 0.5, beats);
    return x;
}

// Where the click nearest `expected` (seconds) is: the largest step from one
// sample to the next within 0.2 s of it. The step (a first difference)
// lifts the 2 kHz click some 25 dB over the pad and whatever else lies low,
// as another track's pad playing louder than a fading click, and the click
// makes it in its first cycle, a tenth of a millisecond in. -1 when the
// window holds nothing.
inline double clickAt(const Sound::Channel& x, double rate, double expected)
{
    const auto centre = std::int64_t(std::llround(expected * rate));
    const std::int64_t lo = std::max<std::int64_t>(centre - std::int64_t(0.2 * rate), 1);
    const std::int64_t hi = std::min<std::int64_t>(centre + std::int64_t(0.2 * rate), std::int64_t(x.size()));
    double largest = 0;
    std::int64_t at = -1;
    for (std::int64_t i = lo; i < hi; ++i)
        if (const double step = std::abs(x[std::size_t(i)] - x[std::size_t(i - 1)]); step > largest) {
            largest = step;
            at = i;
        }
    return at < 0 ? -1.0 : double(at) / rate;
}

} // namespace ClickTracks
