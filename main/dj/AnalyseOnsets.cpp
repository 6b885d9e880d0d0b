// Onset strength: the rise of each onset frame's spectrum over the last,
// summed in three bands, and the envelopes made of those bands.
#include "dj/AnalyseListener.h"

#include "audio/Simd.h"

#include <cmath>
#include <numeric>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 takes the deliberately undefined vectors inside the AVX-512
// intrinsics for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define VELORAN_WIDE_LOG 1
#endif

namespace DJ {

namespace Hearing {

namespace {

// The rise of each value over the last frame's, a fall or no change (or a
// value that is not a number) counting 0: rise[k] = max(x[k] - previous[k], 0)
// for k in [from, to), and previous[k] = x[k] for the next frame.
VELORAN_SIMD_CLONES
void rises(const double* x, double* previous, double* rise, std::size_t from, std::size_t to)
{
    using namespace Sound::Simd;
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

// The compressed level of each magnitude: out[k] = log(1 + scale × m[k]),
// the level rounded to single precision and its logarithm taken there, as
// std::log of a float gives it, for k in [from, to).
//
// The C library's logf is glibc's: a 16-entry table of 1/c and log(c) and a
// cubic, evaluated in double with fused multiply-adds where the processor has
// them (its FMA variant, chosen when FMA and AVX2 are there). Where AVX-512
// is there too, eight levels at a time take the very same steps in the lanes
// of one vector, so each gives the value logf would; a lane that logf would
// take down its path for special values (not a number, infinity) is left to
// logf itself, as is every level on other processors.
#ifdef VELORAN_WIDE_LOG
alignas(64) constexpr double logfInverse[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
alignas(64) constexpr double logfLogOf[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0.0p+0,               0x1.aa5aa5df25984p-5, 0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2, 0x1.4043057b6ee09p-2,
};

__attribute__((target("avx512f,avx2,fma"))) void compressWide(const double* m, double scale, double* out, int from,
                                                               int to)
{
    const __m512d s = _mm512_set1_pd(scale);
    const __m512d inverseLow = _mm512_load_pd(logfInverse), inverseHigh = _mm512_load_pd(logfInverse + 8);
    const __m512d logLow = _mm512_load_pd(logfLogOf), logHigh = _mm512_load_pd(logfLogOf + 8);
    const __m512d ln2 = _mm512_set1_pd(0x1.62e42fefa39efp-1);
    const __m512d a0 = _mm512_set1_pd(-0x1.00ea348b88334p-2);
    const __m512d a1 = _mm512_set1_pd(0x1.5575b0be00b6ap-2);
    const __m512d a2 = _mm512_set1_pd(-0x1.ffffef20a4123p-2);
    const __m512d minusOne = _mm512_set1_pd(-1.0);
    int k = from;
    for (; k + 8 <= to; k += 8) {
        const __m256 x = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm512_cvtpd_ps(_mm512_mul_pd(s, _mm512_loadu_pd(m + k))));
        const __m256i ix = _mm256_castps_si256(x);
        // Below the smallest normal, negative, infinite or not a number.
        const __m256i off = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x00800000));
        const __m256i edge = _mm256_set1_epi32(0x7f000000);
        if (!_mm256_testz_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(off, edge), off), _mm256_set1_epi32(-1))) {
            for (int l = 0; l < 8; ++l)
                out[k + l] = std::log(1.0f + float(scale * m[k + l]));
            continue;
        }
        const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x3f330000));
        const __m256i index = _mm256_and_si256(_mm256_srli_epi32(tmp, 19), _mm256_set1_epi32(15));
        const __m256i exponent = _mm256_srai_epi32(tmp, 23);
        const __m256i iz = _mm256_sub_epi32(ix, _mm256_and_si256(tmp, _mm256_set1_epi32(int(0xff800000u))));
        const __m512d z = _mm512_cvtps_pd(_mm256_castsi256_ps(iz));
        const __m512i at = _mm512_cvtepi32_epi64(index);
        const __m512d inverse = _mm512_permutex2var_pd(inverseLow, at, inverseHigh);
        const __m512d logC = _mm512_permutex2var_pd(logLow, at, logHigh);
        const __m512d r = _mm512_fmadd_pd(z, inverse, minusOne);
        const __m512d y0 = _mm512_fmadd_pd(_mm512_cvtepi32_pd(exponent), ln2, logC);
        const __m512d r2 = _mm512_mul_pd(r, r);
        __m512d y = _mm512_fmadd_pd(r, a1, a2);
        y = _mm512_fmadd_pd(r2, a0, y);
        y = _mm512_fmadd_pd(y, r2, _mm512_add_pd(r, y0));
        _mm512_storeu_pd(out + k, _mm512_cvtps_pd(_mm512_cvtpd_ps(y)));
    }
    for (; k < to; ++k)
        out[k] = std::log(1.0f + float(scale * m[k]));
}

bool hasWideLog()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

void compress(const double* m, double scale, double* out, int from, int to)
{
#ifdef VELORAN_WIDE_LOG
    static const bool wide = hasWideLog();
    if (wide) {
        compressWide(m, scale, out, from, to);
        return;
    }
#endif
    for (int k = from; k < to; ++k)
        out[k] = std::log(1.0f + float(scale * m[k]));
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
double meanOr1(const Sound::Channel& band)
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
    compress(m, scale, compressed.data(), 1, bins);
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

Sound::Channel combined(const Onsets& bands, double lowWeight, double midWeight, double highWeight)
{
    const double l = lowWeight / meanOr1(bands.low);
    const double m = midWeight / meanOr1(bands.mid);
    const double h = highWeight / meanOr1(bands.high);
    Sound::Channel out(bands.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = l * bands.low[i] + m * bands.mid[i] + h * bands.high[i];
    return out;
}

} // namespace Hearing

using namespace Hearing;

Onsets onsets(const Sound::Channel& signal, const StopToken* stop)
{
    Listener heard(analysisRate, Listener::onsetPart, stop);
    hearMono(heard, signal, analysisRate);
    return std::move(heard.onsets());
}

Sound::Channel onsetEnvelope(const Sound::Channel& mono, double rate)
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
