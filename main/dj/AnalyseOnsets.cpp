// Onset strength: the rise of each onset frame's spectrum over the last,
// summed in three bands, and the envelopes made of those bands.
#include "dj/AnalyseListener.h"

#include "audio/Simd.h"

#include <cmath>
#include <numeric>

namespace DJ {

namespace Hearing {

namespace {

// The rise of each value over the last frame's, a fall or no change (or a
// value that is not a number) counting 0: rise[k] = max(x[k] - previous[k], 0)
// for k in [from, to), and previous[k] = x[k] for the next frame.
VELORAN_SIMD_CLONES
void rises(const double* x, double* previous, double* rise, std::size_t from, std::size_t to)
{
    using namespace Master::Simd;
    std::size_t k = from;
    for (; k + 4 <= to; k += 4) {
        const V4 v = load(x + k);
        const V4 d = v - load(previous + k);
        store(previous + k, v);
        store(rise + k, d > 0.0 ? d : splat(0));
    }
    for (; k < to; ++k) {
        const double d = x[k] - previous[k];
        previous[k] = x[k];
        rise[k] = d > 0 ? d : 0.0;
    }
}

// The sums of two frames' rises over the three bands of the onset frame,
// each added in bin order from 0, as one running sum per band would; the six
// sums are carried side by side so that none waits on another.
void bandSums(const double* a, const double* b, std::array<double, 3>& sumA, std::array<double, 3>& sumB)
{
    constexpr std::size_t lowFrom = 1, midFrom = lowTop + 1, highFrom = midTop + 1, end = fluxFrame / 2;
    constexpr std::size_t lowCount = midFrom - lowFrom, midCount = highFrom - midFrom, highCount = end - highFrom;
    static_assert(lowCount <= midCount && midCount <= highCount);
    double la = 0, ma = 0, ha = 0, lb = 0, mb = 0, hb = 0;
    std::size_t i = 0;
    for (; i < lowCount; ++i) {
        la += a[lowFrom + i];
        ma += a[midFrom + i];
        ha += a[highFrom + i];
        lb += b[lowFrom + i];
        mb += b[midFrom + i];
        hb += b[highFrom + i];
    }
    for (; i < midCount; ++i) {
        ma += a[midFrom + i];
        ha += a[highFrom + i];
        mb += b[midFrom + i];
        hb += b[highFrom + i];
    }
    for (; i < highCount; ++i) {
        ha += a[highFrom + i];
        hb += b[highFrom + i];
    }
    sumA = { la, ma, ha };
    sumB = { lb, mb, hb };
}

// The mean of a band, or 1 when it holds nothing, so that scaling by it is safe.
double meanOr1(const Master::Channel& band)
{
    if (band.empty())
        return 1;
    const double mean = std::accumulate(band.begin(), band.end(), 0.0) / double(band.size());
    return mean > 0 && std::isfinite(mean) ? mean : 1.0;
}

} // namespace

void Listener::addOnset(std::size_t index, const double* m)
{
    constexpr int bins = fluxFrame / 2;
    // Magnitudes in the window's scale (a full-scale sine near 0.5), then
    // compressed, so that a quiet hat still moves the flux.
    const double scale = 1000.0 / (fluxFrame / 2);
    alignas(32) std::array<double, bins> compressed;
    compressed[0] = 0;
    // Single precision is plenty for a compressed level, and quicker.
    for (int k = 1; k < bins; ++k)
        compressed[std::size_t(k)] = std::log(1.0f + float(scale * m[k]));
    // The rises of each bin (a fall counts 0), then summed per band in
    // bin order.
    alignas(32) std::array<double, bins> up, linearUp;
    rises(compressed.data(), m_previous.data(), up.data(), 1, bins);
    rises(m, m_previousLinear.data(), linearUp.data(), 1, bins);
    std::array<double, 3> log {}, linear {};
    bandSums(up.data(), linearUp.data(), log, linear);
    if (index == 0)
        log = linear = {};
    m_onsets.low.push_back(log[0]);
    m_onsets.mid.push_back(log[1]);
    m_onsets.high.push_back(log[2]);
    m_onsets.lowLinear.push_back(linear[0]);
    m_onsets.midLinear.push_back(linear[1]);
    m_onsets.highLinear.push_back(linear[2]);
}

Master::Channel combined(const Onsets& bands, double lowWeight, double midWeight, double highWeight)
{
    const double l = lowWeight / meanOr1(bands.low);
    const double m = midWeight / meanOr1(bands.mid);
    const double h = highWeight / meanOr1(bands.high);
    Master::Channel out(bands.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = l * bands.low[i] + m * bands.mid[i] + h * bands.high[i];
    return out;
}

} // namespace Hearing

using namespace Hearing;

Onsets onsets(const Master::Channel& signal, const StopToken* stop)
{
    Listener heard(analysisRate, Listener::onsetPart, stop);
    hearMono(heard, signal, analysisRate);
    return std::move(heard.onsets());
}

Master::Channel onsetEnvelope(const Master::Channel& mono, double rate)
{
    if (!isUsableRate(rate))
        return {};
    Listener heard(rate, Listener::onsetPart, nullptr);
    if (!heard.isUsable())
        return {};
    hearMono(heard, mono, rate);
    const Onsets& bands = heard.onsets();
    if (bands.size() == 0)
        return {};
    return combined(bands, 1, 1, 1);
}

} // namespace DJ
