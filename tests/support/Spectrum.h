#pragma once
// Levels read off a signal's spectrum, for tests of what a rate change or a
// mix keeps and what it must not add: the level of one tone at its very
// frequency, and the loudest component anywhere else (FFTW's transform
// through a Blackman-Harris window, whose side lobes lie 92 dB down).
#include "audio/Samples.h"
#include "platform/Fft.h"

#include <QList>

#include <cmath>
#include <numbers>
#include <vector>

namespace Spectrum {

inline std::vector<double> blackmanHarris(std::size_t n)
{
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * double(i) / double(n);
        w[i] = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    }
    return w;
}

// The level in dBFS of a `frequency` Hz tone in x[from, from + n).
inline double toneDb(const Sound::Channel& x, double rate, double frequency, std::size_t from, std::size_t n)
{
    const std::vector<double> w = blackmanHarris(n);
    double re = 0, im = 0, sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * frequency * double(i) / rate;
        re += w[i] * x[from + i] * std::cos(a);
        im += w[i] * x[from + i] * std::sin(a);
        sum += w[i];
    }
    return 20 * std::log10(2 * std::hypot(re, im) / sum);
}

// The loudest component of x[from, from + 65 536) in dBFS, and where,
// leaving out the bins within 40 Hz of the tones that belong there.
struct Loudest {
    double db = -400;
    double hz = 0;
};

inline Loudest loudestElsewhere(const Sound::Channel& x, double rate, std::size_t from, const QList<double>& tones)
{
    constexpr int n = 65536;
    Fft::RealFft fft(n);
    Fft::RealFft::Buffers buffers(n);
    const std::vector<double> w = blackmanHarris(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        buffers.input()[i] = w[std::size_t(i)] * x[from + std::size_t(i)];
        sum += w[std::size_t(i)];
    }
    fft.forward(buffers);
    std::vector<double> magnitude(n / 2);
    fft.packedMagnitudes(buffers, magnitude.data());
    Loudest loudest;
    for (int k = 1; k < n / 2; ++k) {
        const double hz = double(k) * rate / n;
        bool belongs = false;
        for (double tone : tones)
            belongs |= std::abs(hz - tone) < 40;
        const double db = 20 * std::log10(2 * magnitude[std::size_t(k)] / sum + 1e-30);
        if (!belongs && db > loudest.db)
            loudest = {db, hz};
    }
    return loudest;
}

} // namespace Spectrum
