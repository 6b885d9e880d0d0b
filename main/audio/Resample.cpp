#include "audio/Resample.h"

#include "platform/StopToken.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace Master {

namespace {

// The whole part of a non-negative length; lengths past any possible memory
// saturate, so the allocation fails cleanly instead of the conversion
// overflowing.
std::int64_t wholeLength(double length)
{
    return length < 9.0e18 ? std::int64_t(length) : std::numeric_limits<std::int64_t>::max();
}

bool resampleIsNoOp(std::size_t count, double ratio)
{
    if (!(ratio > 0.0) || std::abs(ratio - 1.0) <= 0.0001 || count < 2)
        return true;
    return wholeLength(double(count) / ratio) < 2;
}

Channel resampled(const Channel& in, double ratio)
{
    const std::int64_t count = std::int64_t(in.size());
    const std::int64_t n = wholeLength(double(count) / ratio);
    // Outputs whose right neighbour lies inside the input form a prefix (the
    // position only grows); they are interpolated, the rest stay 0.
    const auto inside = [&](std::int64_t i) { return std::int64_t(double(i) * ratio) + 1 < count; };
    std::int64_t valid = std::min<std::int64_t>(n, wholeLength(double(count - 1) / ratio) + 1);
    while (valid > 0 && !inside(valid - 1))
        --valid;
    while (valid < n && inside(valid))
        ++valid;

    // Written through a plain pointer into storage sized once: no capacity
    // check per sample, and the tail past `valid` is already 0.
    Channel out(static_cast<std::size_t>(n));
    const double* x = in.data();
    double* o = out.data();
    for (std::int64_t i = 0; i < valid; ++i) {
        const double p = double(i) * ratio;
        const std::int64_t i0 = std::int64_t(p);
        const double f = p - double(i0);
        o[i] = (1.0 - f) * x[i0] + f * x[i0 + 1];
    }
    return out;
}

constexpr std::int64_t kFrame = 2048;
constexpr std::int64_t kSynthesisHop = 1024;
constexpr std::int64_t kSearch = 220;

// Analysis hop: ratio x 1 024 rounded, halves away from zero. Past any input
// length every hop behaves alike (the second frame never fits), so huge
// ratios are capped before rounding.
std::int64_t analysisHopFor(double ratio)
{
    const double hop = ratio * double(kSynthesisHop);
    return hop < 1e15 ? std::int64_t(std::llround(hop)) : std::int64_t(1e15);
}

bool stretchIsNoOp(std::size_t count, double ratio)
{
    if (!(ratio > 0.0) || std::abs(ratio - 1.0) <= 0.0001 || count <= 8192)
        return true;
    return analysisHopFor(ratio) < 1;
}

// Periodic Hann window, 1 - cos(2 pi n / N), at the usual normalised scale
// (RMS 1: factor sqrt(2/3)).
const std::vector<double>& hann()
{
    static const std::vector<double> window = [] {
        std::vector<double> w(static_cast<std::size_t>(kFrame));
        const double pi = 3.14159265358979323846;
        const double scale = std::sqrt(2.0 / 3.0);
        for (std::int64_t n = 0; n < kFrame; ++n)
            w[std::size_t(n)] = scale * (1.0 - std::cos(2.0 * pi * double(n) / double(kFrame)));
        return w;
    }();
    return window;
}

// Waveform-similarity overlap-add: each output frame of 2 048 samples, every
// 1 024 samples, takes the input frame near its nominal position that best
// matches what the output already holds there.
Channel stretched(const Channel& in, double ratio, const StopToken* stop)
{
    const std::int64_t count = std::int64_t(in.size());
    const std::int64_t analysisHop = analysisHopFor(ratio);
    const std::int64_t whole = wholeLength(double(count) / ratio);
    const std::int64_t M = whole < std::numeric_limits<std::int64_t>::max() - kFrame ? whole + kFrame : whole;
    const std::vector<double>& w = hann();
    std::vector<double> acc(static_cast<std::size_t>(M), 0.0);
    std::vector<double> wsum(static_cast<std::size_t>(M), 0.0);
    const double* x = in.data();

    std::int64_t k = 0;
    for (;; ++k) {
        const std::int64_t s = kSynthesisHop * k;
        const std::int64_t a = analysisHop * k;
        if (a + kFrame + kSearch >= count || s + kFrame >= M)
            break;
        if (k % 256 == 0 && stop && stop->isStopped())
            return {}; // abandoned

        std::int64_t p = a;
        if (k > 0) {
            const std::int64_t lo = std::max<std::int64_t>(a - kSearch, 0);
            const std::int64_t hi = std::min(a + kSearch, count - kFrame);
            if (lo < hi) {
                // Score every 8th candidate against the output's first half
                // (every 4th sample: 256 products), eight candidates at a time
                // so their sums run side by side; each sum keeps its order.
                const double* o = acc.data() + s;
                double best = -std::numeric_limits<double>::infinity();
                for (std::int64_t q0 = lo; q0 < hi; q0 += 8 * 8) {
                    double score[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                    const int lanes = int(std::min<std::int64_t>(8, (hi - q0 + 7) / 8));
                    for (std::int64_t j = 0; j < kSynthesisHop; j += 4) {
                        const double oj = o[j];
                        const double* xj = x + q0 + j;
                        for (int l = 0; l < 8; ++l)
                            score[l] += oj * xj[8 * l];
                    }
                    for (int l = 0; l < lanes; ++l)
                        if (score[l] > best) {
                            best = score[l];
                            p = q0 + 8 * l;
                        }
                }
            }
        }

        const std::int64_t span = std::min({kFrame, M - s, count - p});
        double* accS = acc.data() + s;
        double* wsumS = wsum.data() + s;
        const double* xp = x + p;
        for (std::int64_t j = 0; j < span; ++j) {
            accS[j] += xp[j] * w[std::size_t(j)];
            wsumS[j] += w[std::size_t(j)];
        }
    }

    const std::int64_t n = std::min(M, kSynthesisHop * k + kSynthesisHop);
    if (n < 1)
        return in;
    Channel out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double ws = wsum[std::size_t(i)];
        out[std::size_t(i)] = ws > 0.0001 ? acc[std::size_t(i)] / ws : acc[std::size_t(i)];
    }
    return out;
}

bool pitchShiftIsNoOp(std::size_t count, double semitones)
{
    return !(std::abs(semitones) > 0.01) || count < 8193;
}

Channel shifted(const Channel& in, double semitones, const StopToken* stop)
{
    const double f = std::pow(2.0, semitones / 12.0);
    return stretch(resample(in, f), 1.0 / f, stop);
}

} // namespace

Channel resample(const Channel& samples, double ratio)
{
    if (resampleIsNoOp(samples.size(), ratio))
        return samples;
    return resampled(samples, ratio);
}

Channel resample(Channel&& samples, double ratio)
{
    if (resampleIsNoOp(samples.size(), ratio))
        return std::move(samples);
    return resampled(samples, ratio);
}

Channel stretch(const Channel& samples, double ratio, const StopToken* stop)
{
    if (stretchIsNoOp(samples.size(), ratio))
        return samples;
    return stretched(samples, ratio, stop);
}

Channel stretch(Channel&& samples, double ratio, const StopToken* stop)
{
    if (stretchIsNoOp(samples.size(), ratio))
        return std::move(samples);
    return stretched(samples, ratio, stop);
}

Channel pitchShift(const Channel& samples, double semitones, const StopToken* stop)
{
    if (pitchShiftIsNoOp(samples.size(), semitones))
        return samples;
    return shifted(samples, semitones, stop);
}

Channel pitchShift(Channel&& samples, double semitones, const StopToken* stop)
{
    if (pitchShiftIsNoOp(samples.size(), semitones))
        return std::move(samples);
    return shifted(samples, semitones, stop);
}

} // namespace Master
