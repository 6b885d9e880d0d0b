// The tempo: the autocorrelations of the onset bands summed, every candidate
// period scored by its first four multiples, folded into 70...180 BPM.
#include "dj/AnalyseListener.h"

#include "audio/Simd.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace DJ {

using namespace Hearing;

namespace {

// The sum of a[i] × b[i] over i < count in four running sums (sum j takes
// the i with i % 4 == j, the last few go to the first), added as
// (s0 + s1) + (s2 + s3); the four are the lanes of one vector.
VELORAN_SIMD_CLONES
double lagProduct(const double* a, const double* b, std::size_t count)
{
    using namespace Sound::Simd;
    V4 s = splat(0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        s += load(a + i) * load(b + i);
    double s0 = s[0];
    for (; i < count; ++i)
        s0 += a[i] * b[i];
    return (s0 + s[1]) + (s[2] + s[3]);
}

// The normalised autocorrelation of the onsets above their running mean, at
// lags 0 ... maxLag; empty when the band holds no rhythm.
std::vector<double> autocorrelation(const Sound::Channel& band, std::size_t maxLag, const StopToken* stop)
{
    const std::size_t n = band.size();
    // Above a running mean of half a second, so that a quiet intro or a break
    // counts as much as the loud parts.
    const std::size_t half = std::size_t(0.25 * envelopeRate());
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + band[i];
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i > half ? i - half : 0;
        const std::size_t b = std::min(n, i + half + 1);
        const double local = (prefix[b] - prefix[a]) / double(b - a);
        x[i] = std::max(0.0, band[i] - local);
    }
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(n);
    for (double& v : x)
        v -= mean;

    std::vector<double> acf(maxLag + 1, 0.0);
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        if (lag % 32 == 0)
            checkStop(stop);
        const std::size_t count = n - lag;
        acf[lag] = lagProduct(x.data(), x.data() + lag, count) / double(count);
    }
    if (!(acf[0] > 0) || !std::isfinite(acf[0]))
        return {};
    const double zero = acf[0];
    for (double& v : acf)
        v /= zero;
    return acf;
}

double tempoOf(const std::vector<const Sound::Channel*>& bands, const std::vector<double>& weights,
               const StopToken* stop)
{
    constexpr double fallback = 120;
    const std::size_t n = bands.front()->size();
    if (n < 65)
        return fallback;
    const double fr = envelopeRate();
    // Lags to four beats of the slowest candidate, or half the envelope.
    const std::size_t maxLag = std::min<std::size_t>(n / 2, std::size_t(std::ceil(4 * 60 / slowestCandidate * fr)));
    std::vector<double> acf(maxLag + 1, 0.0);
    bool any = false;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const std::vector<double> one = autocorrelation(*bands[b], maxLag, stop);
        if (one.empty())
            continue;
        any = true;
        for (std::size_t l = 0; l <= maxLag; ++l)
            acf[l] += weights[b] * one[l];
    }
    if (!any)
        return fallback;

    // Every candidate period scored by the mean of the autocorrelation at its
    // first four multiples (as many as the lags reach), weighed by a broad
    // prior around the tempos of dance music. A period of two thirds or three quarters of the
    // beat meets the bar's pattern at only some of its multiples, the beat at
    // all of them; half or twice the beat fold to the same tempo below.
    const double step = 0.05;
    const int count = int(std::lround((fastestCandidate - slowestCandidate) / step)) + 1;
    std::vector<double> score(std::size_t(count), minusInfinity);
    for (int c = 0; c < count; ++c) {
        const double bpm = slowestCandidate + step * c;
        const double period = 60.0 * fr / bpm;
        double sum = 0;
        int used = 0;
        for (int k = 1; k <= 4; ++k) {
            const double lag = k * period;
            if (!(lag < double(maxLag)))
                break;
            sum += interpolated(acf.data(), lag);
            ++used;
        }
        if (used == 0)
            continue;
        const double octaves = std::log2(bpm / usualTempo);
        const double prior = std::exp(-0.5 * octaves * octaves);
        const double mean = sum / used;
        score[std::size_t(c)] = mean > 0 ? mean * prior : mean / prior;
    }
    int best = -1;
    for (int c = 0; c < count; ++c)
        if (score[std::size_t(c)] > (best < 0 ? minusInfinity : score[std::size_t(best)]))
            best = c;
    if (best < 0 || !(score[std::size_t(best)] > 0))
        return fallback;
    double bpm = slowestCandidate + step * best;
    if (best > 0 && best + 1 < count) {
        const double a = score[std::size_t(best - 1)], b = score[std::size_t(best)], c = score[std::size_t(best + 1)];
        const double curve = a - 2 * b + c;
        if (curve < 0)
            bpm += step * std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
    }
    while (bpm < slowest)
        bpm *= 2;
    while (bpm > fastest)
        bpm /= 2;
    return std::isfinite(bpm) ? bpm : fallback;
}

} // namespace

double tempo(const Sound::Channel& envelope, double rate)
{
    if (!isUsableRate(rate) || envelope.size() < 65)
        return 120;
    return tempoOf({ &envelope }, { 1.0 }, nullptr);
}

double tempo(const Onsets& bands, const StopToken* stop)
{
    if (bands.size() < 65)
        return 120;
    return tempoOf({ &bands.low, &bands.mid, &bands.high }, { 1.0, 1.0, 1.0 }, stop);
}

} // namespace DJ
