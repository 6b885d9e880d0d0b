// The key: the spectral peaks of the key and change frames folded into
// pitch classes, matched against the Krumhansl–Kessler key profiles.
#include "dj/AnalyseListener.h"

#include "audio/Simd.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace DJ {

namespace Hearing {

namespace {

// The largest of m[lo ... hi] and 0 (a value that is not a number is passed
// over), as one running std::max from 0 would give it.
VELORAN_SIMD_CLONES
double topOf(const double* m, int lo, int hi)
{
    using namespace Sound::Simd;
    // Each lane starts at 0 and keeps the larger value, and a comparison with a NaN is false, so a
    // NaN is passed over. Bins are taken four at a time while four remain, then folded and
    // finished one by one.
    V4 top = splat(0);
    int k = lo;
    for (; k + 3 <= hi; k += 4) {
        const V4 v = load(m + k);
        top = top < v ? v : top;
    }
    double t = 0;
    for (int l = 0; l < 4; ++l)
        t = std::max(t, top[l]);
    for (; k <= hi; ++k)
        t = std::max(t, m[k]);
    return t;
}

// The bins k of lo ... hi that hold a peak above `floor`: m[k] > floor,
// m[k] > m[k - 1] and m[k] >= m[k + 1]. Into `found`, in order; their count.
VELORAN_SIMD_CLONES
std::size_t peaksOf(const double* m, int lo, int hi, double floor, int* found)
{
    using namespace Sound::Simd;
    // Reads m[k - 1] and m[k + 1], so lo must be at least 1 and hi + 1 must be in the array;
    // PeakBins keeps lo ≥ 2 and hi ≤ size / 2 - 2. The strict rise on the left and >= on the right
    // count a flat top of two equal bins once, at its left bin.
    std::size_t count = 0;
    int k = lo;
    for (; k + 3 <= hi; k += 4) {
        const V4 v = load(m + k);
        const auto is = (v > floor) & (v > load(m + k - 1)) & (v >= load(m + k + 1));
        if (!(is[0] | is[1] | is[2] | is[3]))
            continue;
        for (int l = 0; l < 4; ++l)
            if (is[l])
                found[count++] = k + l;
    }
    for (; k <= hi; ++k)
        if (m[k] > floor && m[k] > m[k - 1] && m[k] >= m[k + 1])
            found[count++] = k;
    return count;
}

} // namespace

// binHz is the width of one bin at analysisRate. For a size of 8192: binHz ≈ 1.346 Hz, lo = max(2,
// floor(38.64)) = 38, hi = min(4094, ceil(1486.08)) = 1487.
PeakBins::PeakBins(int size)
    : binHz(double(analysisRate) / size), lo(std::max(2, int(std::floor(52 / binHz)))),
      hi(std::min(size / 2 - 2, int(std::ceil(2000 / binHz))))
{
    for (int k = lo; k <= hi; ++k) {
        // A peak at k is placed at (k + offset) × binHz with offset within
        // ±0.5: between these two, both included.
        const double below = (k - 0.5) * binHz, above = (k + 0.5) * binHz;
        // A bin starts as placed: its peaks are placed between bins and classed one by one in
        // addPeaks. It is only left out when its whole span lies outside 52…2000 Hz. It only gets
        // a fixed class when its whole span rounds to one note and lies on one side of 180 Hz.
        Bin bin { placed, 0 };
        if (above <= 52 || below >= 2000) {
            bin.kind = leftOut;
        } else if (below > 52 && above < 2000 && (above < 180 || below >= 180)) {
            // One note between them, by a margin far beyond the rounding of
            // the logarithm, so that no place between can round otherwise.
            const double x0 = 12.0 * std::log2(below / 440.0) + 69.0, x1 = 12.0 * std::log2(above / 440.0) + 69.0;
            const double note = std::round(x0);
            constexpr double margin = 1e-6;
            // The last test asks midi() itself, so a fixed class is exactly the one addPeaks would
            // give any placed peak in that bin.
            if (std::round(x1) == note && x0 - (note - 0.5) > margin && (note + 0.5) - x1 > margin
                && midi(below) == midi(above)) {
                bin.kind = above < 180 ? bass : harmony;
                bin.pitchClass = std::int8_t(pitchClass(midi(below)));
            }
        }
        bins.push_back(bin);
    }
}

void addPeaks(const double* magnitude, const PeakBins& bins, std::array<double, 12>& bass,
              std::array<double, 12>& harmony)
{
    const int lo = bins.lo, hi = bins.hi;
    if (hi < lo)
        return;
    // A silent frame, or one whose top is not a number, adds nothing.
    const double top = topOf(magnitude, lo, hi);
    if (!(top > 0))
        return;
    // Peaks below 2 % of the frame's strongest bin are ignored.
    const double floor = top * 0.02;
    // The buffer is per thread and reused across frames, so concurrent calls share nothing. Its
    // size is the whole range, so every bin could be a peak.
    thread_local std::vector<int> found;
    found.resize(std::size_t(hi - lo + 1));
    const std::size_t count = peaksOf(magnitude, lo, hi, floor, found.data());
    for (std::size_t p = 0; p < count; ++p) {
        const int k = found[p];
        const double m = magnitude[k];
        const PeakBins::Bin bin = bins.bins[std::size_t(k - lo)];
        if (bin.kind == PeakBins::leftOut)
            continue;
        // A bin with a fixed kind adds its magnitude directly, without the interpolation.
        if (bin.kind != PeakBins::placed) {
            (bin.kind == PeakBins::bass ? bass : harmony)[std::size_t(bin.pitchClass)] += m;
            continue;
        }
        // Parabola through the log magnitudes. The 1e-300 keeps the log finite when a neighbour is
        // 0; m itself is above the floor, so above 0.
        const double a = std::log(magnitude[k - 1] + 1e-300), b = std::log(m), c = std::log(magnitude[k + 1] + 1e-300);
        const double curve = a - 2 * b + c;
        const double offset = curve < 0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
        const double f = (k + offset) * bins.binHz;
        // The interpolated place can cross 52 or 2000 Hz even though its bin did not.
        if (f <= 52 || f >= 2000)
            continue;
        (f < 180 ? bass : harmony)[PeakBins::pitchClass(PeakBins::midi(f))] += m;
    }
}

// Each part is scaled to sum 1 before adding, with bass weighed half. So a loud bass cannot
// outweigh the harmony: harmony [1, 0, …] and bass [0, 4, 0, …] give chroma [1, 0.5, 0, …].
Key keyOfProfile(const std::array<double, 12>& bass, const std::array<double, 12>& harmony)
{
    const double b = std::accumulate(bass.begin(), bass.end(), 0.0);
    const double h = std::accumulate(harmony.begin(), harmony.end(), 0.0);
    std::array<double, 12> chroma {};
    for (std::size_t i = 0; i < 12; ++i)
        chroma[i] = (h > 0 ? harmony[i] / h : 0.0) + (b > 0 ? 0.5 * bass[i] / b : 0.0);
    const double total = std::accumulate(chroma.begin(), chroma.end(), 0.0);
    // With neither part holding energy, the result is C major.
    if (!(total > 0))
        return Key { 0, false };
    std::array<double, 12> normalised;
    for (std::size_t i = 0; i < 12; ++i)
        normalised[i] = chroma[i] / total;
    return bestKey(keyScores(normalised));
}

} // namespace Hearing

using namespace Hearing;

namespace {

// Krumhansl–Kessler key profiles, index 0 = the tonic.
constexpr std::array<double, 12> majorProfile { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
constexpr std::array<double, 12> minorProfile { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

} // namespace

std::array<double, 24> keyScores(const std::array<double, 12>& chroma)
{
    std::array<double, 24> scores;
    scores.fill(minusInfinity);

    // Pearson correlation: both the profile and the chroma are centred on their means, and each
    // product is divided by the root of their sums of squares.
    const double chromaMean = std::accumulate(chroma.begin(), chroma.end(), 0.0) / 12.0;
    std::array<double, 12> x;
    double xx = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        x[i] = chroma[i] - chromaMean;
        xx += x[i] * x[i];
    }
    if (!(xx > 0) || !std::isfinite(xx))
        return scores;

    for (int mode = 0; mode < 2; ++mode) {
        const std::array<double, 12>& profile = mode == 0 ? majorProfile : minorProfile;
        const double profileMean = std::accumulate(profile.begin(), profile.end(), 0.0) / 12.0;
        std::array<double, 12> y;
        double yy = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            y[i] = profile[i] - profileMean;
            yy += y[i] * y[i];
        }
        const double scale = std::sqrt(xx * yy);
        for (std::size_t t = 0; t < 12; ++t) {
            double xy = 0;
            for (std::size_t i = 0; i < 12; ++i)
                xy += x[(t + i) % 12] * y[i];
            // The index 2t + mode gives the order C major, C minor, C♯ major, and so on.
            scores[2 * t + std::size_t(mode)] = xy / scale;
        }
    }
    return scores;
}

Key bestKey(const std::array<double, 24>& scores)
{
    Key chosen { 0, false };
    double best = minusInfinity;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // The strict comparison lets the first of equal scores win, and never picks a NaN.
        if (scores[i] > best) {
            best = scores[i];
            chosen = Key { std::int64_t(i / 2), i % 2 == 1 };
        }
    }
    return chosen;
}

Key key(const Sound::Channel& mono, double rate)
{
    if (!isUsableRate(rate))
        return Key { 0, false };
    // The rate must pass both isUsableRate and the listener's own check. The listener then yields
    // the summed bass and harmony peaks of the signal.
    Listener heard(rate, Listener::keyPart, nullptr);
    if (!heard.isUsable())
        return Key { 0, false };
    hearMono(heard, mono, rate);
    return keyOfProfile(heard.bass(), heard.harmony());
}

} // namespace DJ
