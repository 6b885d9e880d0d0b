#include "audio/Loudness.h"

#include "audio/AudioFile.h"
#include "audio/Simd.h"
#include "platform/StopToken.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Sound {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

bool stopped(const StopToken* stop) { return stop && stop->isStopped(); }

// ---------------------------------------------------------------------------
// 4x oversampling kernel: 129-tap Blackman-windowed sinc, taps summing to 4.
//
// Output j of the zero-stuffed convolution is sum over p = 0..128 of
// stuffed[j + p] * h[128 - p]. With j = 4m + r only the p with j + p a multiple
// of 4 meet a real sample, p = 4t - r, so output j reads input m + t with tap
// h[128 - 4t + r]: phase 0 has 33 taps (t = 0..32), phases 1..3 have 32
// (t = 1..32). Summing the non-zero products in ascending t is the same
// sequence of additions as the full sum (the skipped products are zeros), so
// the polyphase form gives bit-identical values.
struct Kernel {
    double h[129];
    double phase[4][33]; // phase[r][t] = h[128 - 4t + r]; phase[r][0] unused for r > 0
    // phase[r][t] repeated in four lanes, so the vector loop needs no shuffles.
    alignas(32) double lanes[33][4][4];
};

Kernel makeKernel()
{
    Kernel k{};
    const double pi = 3.14159265358979323846;
    double sum = 0.0;
    for (int n = 0; n <= 128; ++n) {
        const double x = (n - 64) * pi / 4.0;
        const double s = n == 64 ? 1.0 : std::sin(x) / x;
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * n / 128.0) + 0.08 * std::cos(4.0 * pi * n / 128.0);
        k.h[n] = w * s;
        sum += k.h[n];
    }
    if (sum != 0.0) {
        const double scale = 4.0 / sum;
        for (double& tap : k.h)
            tap *= scale;
    }
    for (int r = 0; r < 4; ++r)
        for (int t = 0; t <= 32; ++t) {
            const int idx = 128 - 4 * t + r;
            k.phase[r][t] = (idx >= 0 && idx <= 128) ? k.h[idx] : 0.0;
            for (int lane = 0; lane < 4; ++lane)
                k.lanes[t][r][lane] = k.phase[r][t];
        }
    return k;
}

const Kernel& kernel()
{
    static const Kernel k = makeKernel();
    return k;
}

// Largest |output| of the oversampler at the positions m in [from, to) of a
// run of `count` samples (to <= K + 1, K = count - 33; needs count >= 33).
// Output (m, r) is output 4m + r and reads x[m .. m + 32]; the run defines
// outputs 0 .. 4*count - 130, so phases 0..2 at every m <= K and phase 3 at
// m < K. Every output is formed by the same sequence of operations whichever
// loop below computes it, so a range's maximum does not depend on how the
// positions are split into ranges.
VELORAN_SIMD_CLONES
double polyphaseMaxAbs(const double* x, std::int64_t count, std::int64_t from, std::int64_t to, const Kernel& k)
{
    using namespace Simd;
    const std::int64_t K = count - 33;
    if (K < 0)
        return 0.0;
    const double* c0 = k.phase[0];
    const double* c1 = k.phase[1];
    const double* c2 = k.phase[2];
    const double* c3 = k.phase[3];

    V4 peak = splat(0.0);
    std::int64_t m = from;
    // Blocks of 8 positions where every phase is defined (m + 7 <= K - 1).
    const std::int64_t wide = std::min(to, K);
    for (; m + 8 <= wide; m += 8) {
        const double* p = x + m;
        const auto& L = k.lanes;
        V4 xa = load(p), xb = load(p + 4);
        V4 a0 = xa * load(L[0][0]), b0 = xb * load(L[0][0]);
        xa = load(p + 1);
        xb = load(p + 5);
        a0 += xa * load(L[1][0]);
        b0 += xb * load(L[1][0]);
        V4 a1 = xa * load(L[1][1]), b1 = xb * load(L[1][1]);
        V4 a2 = xa * load(L[1][2]), b2 = xb * load(L[1][2]);
        V4 a3 = xa * load(L[1][3]), b3 = xb * load(L[1][3]);
        for (int t = 2; t <= 32; ++t) {
            xa = load(p + t);
            xb = load(p + t + 4);
            V4 c = load(L[t][0]);
            a0 += xa * c;
            b0 += xb * c;
            c = load(L[t][1]);
            a1 += xa * c;
            b1 += xb * c;
            c = load(L[t][2]);
            a2 += xa * c;
            b2 += xb * c;
            c = load(L[t][3]);
            a3 += xa * c;
            b3 += xb * c;
        }
        peak = vmax(peak, vmax(vmax(vabs(a0), vabs(b0)), vmax(vabs(a1), vabs(b1))));
        peak = vmax(peak, vmax(vmax(vabs(a2), vabs(b2)), vmax(vabs(a3), vabs(b3))));
    }
    double best = hmax(peak);
    // The rest, one position at a time, same order of additions.
    for (; m < to; ++m) {
        const double* p = x + m;
        double s0 = p[0] * c0[0];
        for (int t = 1; t <= 32; ++t)
            s0 += p[t] * c0[t];
        double s1 = p[1] * c1[1], s2 = p[1] * c2[1], s3 = p[1] * c3[1];
        for (int t = 2; t <= 32; ++t) {
            s1 += p[t] * c1[t];
            s2 += p[t] * c2[t];
            s3 += p[t] * c3[t];
        }
        best = std::max({best, std::abs(s0), std::abs(s1), std::abs(s2)});
        if (m < K)
            best = std::max(best, std::abs(s3));
    }
    return best;
}

// Largest |output| over every output a run of `count` samples defines.
double polyphaseMaxAbs(const double* x, std::int64_t count, const Kernel& k)
{
    return count < 33 ? 0.0 : polyphaseMaxAbs(x, count, 0, count - 32, k);
}

// ---------------------------------------------------------------------------
// Screened true-peak scan.
//
// Most of a channel cannot hold its largest oversampled value, and a float
// pass (eight lanes, fused multiply-add) finds out where cheaply: it computes
// every output of positions [0, blocks x screenBlock) in float and keeps the
// largest |value| of each block. A float output differs from the double one
// by at most `slack` (below), so a block whose float maximum plus the slack
// stays under a value some output is known to reach cannot hold the maximum;
// only the other blocks, usually a handful, are computed in double. The
// answer is the very maximum of the double outputs.
//
// Error bound: output = sum of 33 products x[m + t] * h. In float, each input
// and tap is rounded once (relative u = 2^-24 each), each product-sum once
// per fused step, so the output is off by at most about (33 + 3) u times
// sum |x| |h| <= 36 u M H (M: largest |input| read, H: largest sum of |taps|
// of one phase); the double outputs are off by a negligible 36 x 2^-53 M H.
// The slack takes 64 u M H, plus 2^-100 for float underflow (at most a few
// 2^-126 per output with subnormals flushed). Non-finite inputs, and inputs large enough to overflow
// float, are not screened: those channels take the double scan.

constexpr std::int64_t screenBlock = 64;                 // positions per block
constexpr std::int64_t screenChunk = 64 * screenBlock;   // positions per float chunk
constexpr double screenLargest = 0x1p100;                // larger inputs take the double scan

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELORAN_HAVE_SCREEN 1

struct FloatKernel {
    float taps[33][4]; // taps[t][r] = phase[r][t] in float
    double sumAbs = 0; // H: the largest sum of |taps| of one phase
};

FloatKernel makeFloatKernel(const Kernel& k)
{
    FloatKernel f{};
    for (int r = 0; r < 4; ++r) {
        double sum = 0;
        for (int t = 0; t <= 32; ++t) {
            f.taps[t][r] = float(k.phase[r][t]);
            sum += std::abs(k.phase[r][t]);
        }
        f.sumAbs = std::max(f.sumAbs, sum);
    }
    return f;
}

const FloatKernel& floatKernel()
{
    static const FloatKernel f = makeFloatKernel(kernel());
    return f;
}

bool canScreen()
{
    static const bool able = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return able;
}

// Converts x[0 .. count) (count a multiple of 4) to float in `out`; answers
// the largest |x|, or infinity when any input is not finite.
__attribute__((target("avx2,fma"))) double toFloat(const double* x, std::int64_t count, float* out)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d peak = _mm256_setzero_pd(), poison = _mm256_setzero_pd();
    for (std::int64_t i = 0; i < count; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(v));
        peak = _mm256_max_pd(peak, _mm256_andnot_pd(sign, v));
        // v - v is 0 for a finite v and NaN for an infinite or NaN one.
        poison = _mm256_add_pd(poison, _mm256_sub_pd(v, v));
    }
    alignas(32) double p[4], q[4];
    _mm256_store_pd(p, peak);
    _mm256_store_pd(q, poison);
    if (!(q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0))
        return std::numeric_limits<double>::infinity();
    return std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
}

// The lanes of the float screen: N floats in one register (8 with AVX2, 16
// with AVX-512), as GCC vectors. The kernel below is written once for both.
// Its arithmetic is plain vector arithmetic, which takes the instruction set
// of the function it is inlined into; the broadcast, the fused multiply-add
// and the maximum are GCC's own builtins, which are checked against the
// instruction set only where they are expanded. The kernel and these helpers
// are always inlined, and only into screenBlocks8() and screenBlocks16(),
// which carry the target: no vector is ever passed in a call.
template <int N>
struct FloatLanes {
    typedef float V __attribute__((vector_size(4 * N)));
    typedef unsigned Bits __attribute__((vector_size(4 * N)));
};
using Lanes8 = FloatLanes<8>::V;
using Lanes16 = FloatLanes<16>::V;
typedef float Lanes4 __attribute__((vector_size(16)));

template <int N>
VELORAN_SIMD_INLINE typename FloatLanes<N>::V loadLanes(const float* p)
{
    typename FloatLanes<N>::V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// x in every lane (the lanes' type picks the width).
VELORAN_SIMD_INLINE Lanes8 broadcast(const float& x, Lanes8*) { return __builtin_ia32_vbroadcastss256(&x); }
VELORAN_SIMD_INLINE Lanes16 broadcast(const float& x, Lanes16*)
{
    return __builtin_ia32_broadcastss512(Lanes4{x}, Lanes16{}, -1);
}
template <int N>
VELORAN_SIMD_INLINE typename FloatLanes<N>::V everyLane(const float& x)
{
    return broadcast(x, static_cast<typename FloatLanes<N>::V*>(nullptr));
}

// a * b + c, rounded once.
VELORAN_SIMD_INLINE Lanes8 fused(const Lanes8& a, const Lanes8& b, const Lanes8& c)
{
    return __builtin_ia32_vfmaddps256(a, b, c);
}
VELORAN_SIMD_INLINE Lanes16 fused(const Lanes16& a, const Lanes16& b, const Lanes16& c)
{
    return __builtin_ia32_vfmaddps512_mask(a, b, c, -1, _MM_FROUND_CUR_DIRECTION);
}

VELORAN_SIMD_INLINE Lanes8 larger(const Lanes8& a, const Lanes8& b) { return __builtin_ia32_maxps256(a, b); }
VELORAN_SIMD_INLINE Lanes16 larger(const Lanes16& a, const Lanes16& b)
{
    return __builtin_ia32_maxps512_mask(a, b, Lanes16{}, -1, _MM_FROUND_CUR_DIRECTION);
}

// |v|: the sign bit cleared.
template <int N>
VELORAN_SIMD_INLINE typename FloatLanes<N>::V magnitude(const typename FloatLanes<N>::V& v)
{
    using Bits = typename FloatLanes<N>::Bits;
    return typename FloatLanes<N>::V(Bits(v) & 0x7fffffffu);
}

// The float maximum |output| of each of `blocks` blocks of screenBlock
// positions; f holds the inputs of those positions and 32 more. Each step
// takes 2N positions, as two registers of N, and the four phases of each.
template <int N>
VELORAN_SIMD_INLINE void screenBlocksWith(const float* f, std::int64_t blocks, const FloatKernel& k, float* out)
{
    using V = typename FloatLanes<N>::V;
    // Tiny values flush to zero (well inside the slack's 2^-100) instead of
    // taking the slow path through subnormals.
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040); // flush to zero, denormals are zero
    for (std::int64_t b = 0; b < blocks; ++b) {
        V peak{};
        for (std::int64_t q = 0; q < screenBlock; q += 2 * N) {
            const float* p = f + b * screenBlock + q;
            V xa = loadLanes<N>(p), xb = loadLanes<N>(p + N);
            V c = everyLane<N>(k.taps[0][0]);
            V a0 = xa * c, b0 = xb * c;
            xa = loadLanes<N>(p + 1);
            xb = loadLanes<N>(p + 1 + N);
            c = everyLane<N>(k.taps[1][0]);
            a0 = fused(xa, c, a0);
            b0 = fused(xb, c, b0);
            c = everyLane<N>(k.taps[1][1]);
            V a1 = xa * c, b1 = xb * c;
            c = everyLane<N>(k.taps[1][2]);
            V a2 = xa * c, b2 = xb * c;
            c = everyLane<N>(k.taps[1][3]);
            V a3 = xa * c, b3 = xb * c;
            for (int t = 2; t <= 32; ++t) {
                xa = loadLanes<N>(p + t);
                xb = loadLanes<N>(p + t + N);
                c = everyLane<N>(k.taps[t][0]);
                a0 = fused(xa, c, a0);
                b0 = fused(xb, c, b0);
                c = everyLane<N>(k.taps[t][1]);
                a1 = fused(xa, c, a1);
                b1 = fused(xb, c, b1);
                c = everyLane<N>(k.taps[t][2]);
                a2 = fused(xa, c, a2);
                b2 = fused(xb, c, b2);
                c = everyLane<N>(k.taps[t][3]);
                a3 = fused(xa, c, a3);
                b3 = fused(xb, c, b3);
            }
            const V m01 = larger(larger(magnitude<N>(a0), magnitude<N>(b0)), larger(magnitude<N>(a1), magnitude<N>(b1)));
            const V m23 = larger(larger(magnitude<N>(a2), magnitude<N>(b2)), larger(magnitude<N>(a3), magnitude<N>(b3)));
            peak = larger(peak, larger(m01, m23));
        }
        float best = peak[0];
        for (int i = 1; i < N; ++i)
            best = std::max(best, peak[i]);
        out[b] = best;
    }
    _mm_setcsr(csr);
}

__attribute__((target("avx2,fma"))) void screenBlocks8(const float* f, std::int64_t blocks, const FloatKernel& k,
                                                       float* out)
{
    screenBlocksWith<8>(f, blocks, k, out);
}

__attribute__((target("avx512f"))) void screenBlocks16(const float* f, std::int64_t blocks, const FloatKernel& k,
                                                       float* out)
{
    screenBlocksWith<16>(f, blocks, k, out);
}

bool canScreen512()
{
    static const bool able = __builtin_cpu_supports("avx512f");
    return able;
}

// The double scan's answer for a run of `count` samples, found by screening,
// with the largest |sample| in *samplePeak; a negative value (and *samplePeak
// untouched) when the run cannot be screened (see above).
double screenedMaxAbs(const double* x, std::int64_t count, const Kernel& k, double* samplePeak,
                      const StopToken* stop)
{
    const std::int64_t K = count - 33;
    const std::int64_t blocks = K / screenBlock; // positions below blocks x screenBlock are all < K
    if (blocks < 1 || !canScreen())
        return -1.0;
    const FloatKernel& fk = floatKernel();
    std::vector<float> blockMax(static_cast<std::size_t>(blocks));
    std::vector<float> f(static_cast<std::size_t>(screenChunk + 32));
    double largest = 0.0;
    for (std::int64_t b0 = 0; b0 < blocks; b0 += screenChunk / screenBlock) {
        if (stopped(stop)) { // abandoned: the caller throws
            *samplePeak = 0.0;
            return 0.0;
        }
        const std::int64_t nb = std::min(screenChunk / screenBlock, blocks - b0);
        // The chunk's positions read nb x screenBlock + 32 inputs, all inside the run.
        const double seen = toFloat(x + b0 * screenBlock, nb * screenBlock + 32, f.data());
        if (!(seen <= screenLargest))
            return -1.0;
        largest = std::max(largest, seen);
        if (canScreen512())
            screenBlocks16(f.data(), nb, fk, blockMax.data() + b0);
        else
            screenBlocks8(f.data(), nb, fk, blockMax.data() + b0);
    }
    // The positions after the screened blocks (fewer than a block, and the
    // last one with its three phases), in double.
    const std::int64_t screened = blocks * screenBlock;
    double sample = largest;
    for (std::int64_t i = screened; i < count; ++i) {
        if (!std::isfinite(x[i]) || std::abs(x[i]) > screenLargest)
            return -1.0;
        sample = std::max(sample, std::abs(x[i]));
    }
    double best = polyphaseMaxAbs(x, count, screened, K + 1, k);

    const double slack = 0x1p-18 * largest * fk.sumAbs + 0x1p-100;
    const float top = *std::max_element(blockMax.begin(), blockMax.end());
    // Some output reaches at least this; a block below it minus the slack cannot matter.
    const double reached = std::max(best, double(top) - slack);
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (b % 256 == 0 && stopped(stop))
            break;
        if (double(blockMax[std::size_t(b)]) + slack >= reached)
            best = std::max(best, polyphaseMaxAbs(x, count, b * screenBlock, (b + 1) * screenBlock, k));
    }
    *samplePeak = sample;
    return best;
}

#endif

template <typename Sample>
VELORAN_SIMD_INLINE double maxAbsBody(const Sample* x, std::size_t count)
{
    using namespace Simd;
    V4 a = splat(0.0), b = splat(0.0);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        a = vmax(a, vabs(load(x + i)));
        b = vmax(b, vabs(load(x + i + 4)));
    }
    double best = hmax(vmax(a, b));
    for (; i < count; ++i)
        best = std::max(best, std::abs(double(x[i])));
    return best;
}

VELORAN_SIMD_CLONES
double maxAbs(const double* x, std::size_t count)
{
    return maxAbsBody(x, count);
}

VELORAN_SIMD_CLONES
double maxAbs(const float* x, std::size_t count)
{
    return maxAbsBody(x, count);
}

// Sum of squares with a fixed pattern of eight partial sums, so the value is
// the same whichever instruction set runs it.
VELORAN_SIMD_CLONES
double sumOfSquares(const double* x, std::size_t count)
{
    using namespace Simd;
    V4 a = splat(0.0), b = splat(0.0);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const V4 xa = load(x + i), xb = load(x + i + 4);
        a += xa * xa;
        b += xb * xb;
    }
    const V4 s = a + b;
    double total = ((s[0] + s[1]) + s[2]) + s[3];
    for (; i < count; ++i)
        total += x[i] * x[i];
    return total;
}

double toDB(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : kMinusInfinity;
}

double loudnessOf(double z)
{
    return z > 0.0 ? -0.691 + 10.0 * std::log10(z) : kMinusInfinity;
}

// Mean over the values of 10^((L + 0.691) / 10), back in LUFS.
double powerMeanLoudness(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += std::pow(10.0, (v + 0.691) / 10.0);
    return 10.0 * std::log10(sum / double(values.size())) - 0.691;
}

// Frame geometry of the meter at one rate. Every length is a whole number of
// `grain` frames, so per-grain energies serve both the 400 ms blocks and the
// 3 s windows.
struct Geometry {
    std::int64_t block = 0, hop = 0, window = 0, stride = 0, grain = 1;

    explicit Geometry(double rate)
    {
        if (!(rate > 0.0 && rate < 1e9))
            return; // no blocks, no windows
        block = std::int64_t(0.4 * rate);
        hop = block / 4;
        window = std::int64_t(3.0 * rate);
        stride = std::int64_t(0.1 * rate);
        std::int64_t g = std::gcd(std::gcd(block, hop), std::gcd(window, stride));
        grain = g > 0 ? g : 1;
    }
};

// The first `frames` samples of a channel. A channel shorter than channel 0
// breaks the sample-set rule; rather than read past its end, the meter hears
// silence where it has no samples (the copy is only made in that case).
template <typename Sample>
class Extent {
public:
    Extent(const std::vector<Sample>& channel, std::int64_t frames)
    {
        if (std::int64_t(channel.size()) >= frames) {
            m_data = channel.data();
        } else {
            m_padded.assign(static_cast<std::size_t>(frames), 0.0);
            std::copy(channel.begin(), channel.end(), m_padded.begin());
            m_data = m_padded.data();
        }
    }
    const Sample* data() const { return m_data; }

private:
    const Sample* m_data = nullptr;
    std::vector<Sample> m_padded;
};

// Energy (sum of squares) of each whole grain of the first `frames` samples.
std::vector<double> grainEnergies(const double* x, std::int64_t frames, std::int64_t grain)
{
    std::vector<double> out(std::size_t(frames / grain));
    for (std::size_t g = 0; g < out.size(); ++g)
        out[g] = sumOfSquares(x + std::int64_t(g) * grain, std::size_t(grain));
    return out;
}

// K-weighting and grain energies of up to N channels that arrive in runs:
// each run carries the filter states and the energy of the grain in
// progress over to the next, so any split of the samples gives the values of
// one pass. Independent recurrences of two channels overlap in the pipeline.
template <int N>
class WeightedGrains {
public:
    WeightedGrains(double rate, std::int64_t grain, std::vector<double>* const* out) : m_grain(grain)
    {
        #pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            const Biquad s1 = Biquad::kWeightingStage1(rate), s2 = Biquad::kWeightingStage2(rate);
            f1b0[c] = s1.b0, f1b1[c] = s1.b1, f1b2[c] = s1.b2, f1a1[c] = s1.a1, f1a2[c] = s1.a2;
            f2b0[c] = s2.b0, f2b1[c] = s2.b1, f2b2[c] = s2.b2, f2a1[c] = s2.a1, f2a2[c] = s2.a2;
            fx1[c] = fx2[c] = fy1[c] = fy2[c] = hx1[c] = hx2[c] = hy1[c] = hy2[c] = 0.0;
            energy[c] = 0.0;
            m_out[c] = out[c];
        }
    }

    // Filters `count` more samples of each channel; every grain completed
    // appends its energy. With a `stop`, asks it every 64 grains and answers
    // false once it is set (the rest of the run is left).
    template <typename Sample>
    bool add(const Sample* const* in, std::int64_t count, const StopToken* stop = nullptr)
    {
        // The filter states live in locals for the whole run: kept in the
        // object, every sample would store and reload them (the input could
        // alias them), and the recurrences would wait on memory. The loops
        // over the channels are unrolled, so those locals are registers (an
        // array walked by a loop stays on the stack, and every recurrence
        // would pass through memory after all). The arithmetic is the same,
        // in the same order, so the values are too.
        double b10[N], b11[N], b12[N], a11[N], a12[N], b20[N], b21[N], b22[N], a21[N], a22[N];
        double sx1[N], sx2[N], sy1[N], sy2[N], tx1[N], tx2[N], ty1[N], ty2[N], e[N];
        const Sample* x[N];
        #pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            b10[c] = f1b0[c], b11[c] = f1b1[c], b12[c] = f1b2[c], a11[c] = f1a1[c], a12[c] = f1a2[c];
            b20[c] = f2b0[c], b21[c] = f2b1[c], b22[c] = f2b2[c], a21[c] = f2a1[c], a22[c] = f2a2[c];
            sx1[c] = fx1[c], sx2[c] = fx2[c], sy1[c] = fy1[c], sy2[c] = fy2[c];
            tx1[c] = hx1[c], tx2[c] = hx2[c], ty1[c] = hy1[c], ty2[c] = hy2[c];
            e[c] = energy[c];
            x[c] = in[c];
        }
        bool going = true;
        std::int64_t i = 0;
        while (i < count) {
            const std::int64_t end = std::min(count, i + (m_grain - m_filled));
            m_filled += end - i;
            for (; i < end; ++i) {
                #pragma GCC unroll 8
                for (int c = 0; c < N; ++c) {
                    const double v = x[c][i];
                    const double y = b10[c] * v + b11[c] * sx1[c] + b12[c] * sx2[c] - a11[c] * sy1[c] - a12[c] * sy2[c];
                    sx2[c] = sx1[c];
                    sx1[c] = v;
                    sy2[c] = sy1[c];
                    sy1[c] = y;
                    const double z = b20[c] * y + b21[c] * tx1[c] + b22[c] * tx2[c] - a21[c] * ty1[c] - a22[c] * ty2[c];
                    tx2[c] = tx1[c];
                    tx1[c] = y;
                    ty2[c] = ty1[c];
                    ty1[c] = z;
                    e[c] += z * z;
                }
            }
            if (m_filled == m_grain) {
                #pragma GCC unroll 8
                for (int c = 0; c < N; ++c) {
                    m_out[c]->push_back(e[c]);
                    e[c] = 0.0;
                }
                m_filled = 0;
                if (stop && m_out[0]->size() % 64 == 0 && stopped(stop)) {
                    going = false;
                    break;
                }
            }
        }
        #pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            fx1[c] = sx1[c], fx2[c] = sx2[c], fy1[c] = sy1[c], fy2[c] = sy2[c];
            hx1[c] = tx1[c], hx2[c] = tx2[c], hy1[c] = ty1[c], hy2[c] = ty2[c];
            energy[c] = e[c];
        }
        return going;
    }

private:
    std::int64_t m_grain;
    std::int64_t m_filled = 0; // samples of the grain in progress
    std::vector<double>* m_out[N];
    double f1b0[N], f1b1[N], f1b2[N], f1a1[N], f1a2[N], f2b0[N], f2b1[N], f2b2[N], f2a1[N], f2a2[N];
    double fx1[N], fx2[N], fy1[N], fy2[N], hx1[N], hx2[N], hy1[N], hy2[N], energy[N];
};

// Loudness of every run of `span` grains starting every `step` grains:
// -0.691 + 10 log10(sum over channels of weight x mean square).
std::vector<double> runLoudness(const std::vector<std::vector<double>>& energies, const std::vector<double>& weights,
                                std::int64_t frames, std::int64_t grain, std::int64_t length, std::int64_t step)
{
    std::vector<double> out;
    if (length < 1 || step < 1 || frames < length)
        return out;
    const std::int64_t span = length / grain;
    for (std::int64_t start = 0; start + length <= frames; start += step) {
        const std::int64_t g0 = start / grain;
        double z = 0.0;
        for (std::size_t c = 0; c < energies.size(); ++c) {
            if (weights[c] == 0.0)
                continue;
            const double* e = energies[c].data() + g0;
            double sum = 0.0;
            for (std::int64_t k = 0; k < span; ++k)
                sum += e[k];
            z += weights[c] * (sum / double(length));
        }
        out.push_back(loudnessOf(z));
    }
    return out;
}

// Largest |sample| of a run's oversampled form, with the short-run rule
// below. Oversampling in chunks of 65 536 samples with 64-sample margins
// yields exactly the outputs of one pass over the whole channel (each output
// reads 33 neighbouring inputs, and the chunks overlap by more than that), so
// one pass is made and no oversampled buffer is ever held.
double truePeakLinear(const double* x, std::int64_t n, double* samplePeak = nullptr,
                      const StopToken* stop = nullptr)
{
    if (samplePeak)
        *samplePeak = 0.0;
    if (n == 0)
        return 0.0;
    if (n >= 33) {
#ifdef VELORAN_HAVE_SCREEN
        double sample = 0.0;
        if (const double screened = screenedMaxAbs(x, n, kernel(), &sample, stop); screened >= 0.0) {
            if (samplePeak)
                *samplePeak = sample;
            return screened;
        }
#endif
        if (samplePeak)
            *samplePeak = maxAbs(x, std::size_t(n));
        // In ranges, asking the token between them: a range's maximum does
        // not depend on how the positions are split.
        constexpr std::int64_t range = std::int64_t(1) << 18;
        double best = 0.0;
        for (std::int64_t from = 0; from < n - 32 && !stopped(stop); from += range)
            best = std::max(best, polyphaseMaxAbs(x, n, from, std::min(from + range, n - 32), kernel()));
        return best;
    }
    if (samplePeak)
        *samplePeak = maxAbs(x, std::size_t(n));
    // Too short for the oversampler: scan it between runs of silence, so
    // its samples still get their interpolated neighbours.
    std::vector<double> padded(std::size_t(n) + 64, 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        padded[std::size_t(32 + i)] = x[i];
    return polyphaseMaxAbs(padded.data(), std::int64_t(padded.size()), kernel());
}

double truePeakLinear(const Channel& channel, double* samplePeak = nullptr, const StopToken* stop = nullptr)
{
    return truePeakLinear(channel.data(), std::int64_t(channel.size()), samplePeak, stop);
}

// The true-peak scan of a single-precision channel, widened to double a
// stretch at a time, which may arrive in runs. A stretch of `stretch`
// positions is scanned with the 33 inputs after it, as a run of its own: that
// run defines every output of those positions (and three of the next, which
// the next stretch finds again), so the stretches together give the very
// outputs, and so the very maximum, of one pass over the whole widened
// channel. The last stretch runs to the end and is at least `stretch` long
// (unless the channel is shorter), so the end rules apply to it alone; a
// stretch is known not to be the last once two stretches' worth are held.
class FloatPeakScan {
public:
    static constexpr std::int64_t stretch = std::int64_t(1) << 16;

    void add(const float* x, std::int64_t count, const StopToken* stop)
    {
        if (m_wide.empty())
            m_wide.resize(std::size_t(2 * stretch));
        while (count > 0) {
            const std::int64_t take = std::min(count, 2 * stretch - m_held);
            std::copy(x, x + take, m_wide.begin() + m_held);
            m_held += take;
            x += take;
            count -= take;
            if (m_held == 2 * stretch) {
                scan(stretch + 33, stop);
                std::copy(m_wide.begin() + stretch, m_wide.end(), m_wide.begin());
                m_held -= stretch;
            }
        }
    }

    // Scans what is held as the last stretch.
    void finish(const StopToken* stop) { scan(m_held, stop); }

    double interpolated = 0.0, sample = 0.0;

private:
    void scan(std::int64_t length, const StopToken* stop)
    {
        double s = 0.0;
        interpolated = std::max(interpolated, truePeakLinear(m_wide.data(), length, &s, stop));
        sample = std::max(sample, s);
    }

    std::vector<double> m_wide;
    std::int64_t m_held = 0;
};

double truePeakLinear(const FloatChannel& channel, double* samplePeak = nullptr,
                      const StopToken* stop = nullptr)
{
    FloatPeakScan scan;
    // Fed a stretch at a time, so a stop is seen between them.
    const std::int64_t n = std::int64_t(channel.size());
    for (std::int64_t start = 0; start < n && !stopped(stop); start += FloatPeakScan::stretch)
        scan.add(channel.data() + start, std::min(FloatPeakScan::stretch, n - start), stop);
    scan.finish(stop);
    if (samplePeak)
        *samplePeak = scan.sample;
    return scan.interpolated;
}

} // namespace

// ---------------------------------------------------------------------------
// Biquad

Channel Biquad::process(const Channel& input)
{
    Channel out(input);
    process(out.data(), out.size());
    return out;
}

void Biquad::process(double* samples, std::size_t count)
{
    double sx1 = x1, sx2 = x2, sy1 = y1, sy2 = y2;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        const double y = b0 * x + b1 * sx1 + b2 * sx2 - a1 * sy1 - a2 * sy2;
        sx2 = sx1;
        sx1 = x;
        sy2 = sy1;
        sy1 = y;
        samples[i] = y;
    }
    x1 = sx1;
    x2 = sx2;
    y1 = sy1;
    y2 = sy2;
}

void Biquad::reset()
{
    x1 = x2 = y1 = y2 = 0.0;
}

Biquad Biquad::designedKWeightingStage1(double sampleRate)
{
    const double K = std::tan(5284.078578647628 / sampleRate);
    const double Q = 0.7071752369554196;
    const double Vh = 1.5848647011308556;
    const double Vb = 1.2587209302325617;
    const double a0 = 1.0 + K / Q + K * K;
    Biquad f;
    f.b0 = (Vh + Vb * K / Q + K * K) / a0;
    f.b1 = 2.0 * (K * K - Vh) / a0;
    f.b2 = (Vh - Vb * K / Q + K * K) / a0;
    f.a1 = 2.0 * (K * K - 1.0) / a0;
    f.a2 = (1.0 - K / Q + K * K) / a0;
    return f;
}

Biquad Biquad::designedKWeightingStage2(double sampleRate)
{
    const double K = std::tan(119.8061151453059 / sampleRate);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    Biquad f;
    f.b0 = 1.0;
    f.b1 = -2.0;
    f.b2 = 1.0;
    f.a1 = 2.0 * (K * K - 1.0) / a0;
    f.a2 = (1.0 - K / Q + K * K) / a0;
    return f;
}

Biquad Biquad::kWeightingStage1(double sampleRate)
{
    if (std::abs(sampleRate - 48000.0) < 1.0) {
        Biquad f;
        f.b0 = 1.53512485958697;
        f.b1 = -2.69169618940638;
        f.b2 = 1.19839281085285;
        f.a1 = -1.69065929318241;
        f.a2 = 0.73248077421585;
        return f;
    }
    return designedKWeightingStage1(sampleRate);
}

Biquad Biquad::kWeightingStage2(double sampleRate)
{
    if (std::abs(sampleRate - 48000.0) < 1.0) {
        Biquad f;
        f.b0 = 1.0;
        f.b1 = -2.0;
        f.b2 = 1.0;
        f.a1 = -1.99004745483398;
        f.a2 = 0.99007225036621;
        return f;
    }
    return designedKWeightingStage2(sampleRate);
}

// ---------------------------------------------------------------------------
// Weights, peaks, short-term values, range

double weight(int channel, int count)
{
    if (channel < 0 || channel >= count)
        return 0.0;
    if (count <= 3)
        return 1.0;
    if (count == 4)
        return channel < 2 ? 1.0 : 1.41;
    if (count == 5)
        return channel < 3 ? 1.0 : 1.41;
    if (channel < 3)
        return 1.0;
    return channel == 3 ? 0.0 : 1.41;
}

Channels kWeight(const Channels& channels, double sampleRate)
{
    Channels out(channels);
    for (Channel& c : out) {
        Biquad s1 = Biquad::kWeightingStage1(sampleRate);
        Biquad s2 = Biquad::kWeightingStage2(sampleRate);
        s1.process(c.data(), c.size());
        s2.process(c.data(), c.size());
    }
    return out;
}

double samplePeakDB(const Channels& channels)
{
    double best = 0.0;
    for (const Channel& c : channels)
        best = std::max(best, maxAbs(c.data(), c.size()));
    return toDB(best);
}

double scanTruePeak(const Channel& channel)
{
    return truePeakLinear(channel);
}

namespace {

// Peaks of one channel, linear: the largest |sample| and the largest
// |output| of the oversampler.
struct Peaks {
    double sample = 0.0;
    double interpolated = 0.0;
};

template <typename Samples>
Peaks channelPeaks(const Samples& c, const StopToken* stop)
{
    Peaks p;
    p.interpolated = truePeakLinear(c, &p.sample, stop);
    return p;
}

// Each peak's largest over the channels (0 for none), on the caller's
// thread: the meter starts none of its own (callers that want more cores
// measure several tracks at once).
template <typename Set>
Peaks largestPeaks(const Set& channels, const StopToken* stop)
{
    Peaks best;
    for (const auto& channel : channels) {
        const Peaks p = channelPeaks(channel, stop);
        best.sample = std::max(best.sample, p.sample);
        best.interpolated = std::max(best.interpolated, p.interpolated);
    }
    return best;
}

} // namespace

namespace {

template <typename Set>
double peakOf(const Set& channels, const StopToken* stop)
{
    const Peaks p = largestPeaks(channels, stop);
    checkStop(stop);
    return toDB(std::max(p.interpolated, p.sample));
}

} // namespace

double peakDB(const Channels& channels, double, const StopToken* stop) { return peakOf(channels, stop); }

double peakDB(const FloatChannels& channels, double, const StopToken* stop) { return peakOf(channels, stop); }

Channel oversample4x(const Channel& channel)
{
    const std::int64_t n = std::int64_t(channel.size());
    Channel out(std::size_t(4 * n), 0.0);
    const std::int64_t defined = 4 * n - 129;
    const Kernel& k = kernel();
    for (std::int64_t j = 0; j < defined; ++j) {
        const std::int64_t m = j / 4;
        const int r = int(j % 4);
        const double* p = channel.data() + m;
        double s = r == 0 ? p[0] * k.phase[0][0] : p[1] * k.phase[r][1];
        for (int t = r == 0 ? 1 : 2; t <= 32; ++t)
            s += p[t] * k.phase[r][t];
        out[std::size_t(j)] = s;
    }
    return out;
}

std::vector<double> shortTerm(const Channels& weighted, double sampleRate)
{
    if (weighted.empty())
        return {};
    const Geometry geo(sampleRate);
    const std::int64_t frames = std::int64_t(weighted[0].size());
    if (geo.window < 1 || geo.stride < 1 || frames < geo.window)
        return {};
    const std::int64_t grain = std::gcd(geo.window, geo.stride);
    const int count = int(weighted.size());
    std::vector<std::vector<double>> energies(weighted.size());
    std::vector<double> weights(weighted.size());
    for (int c = 0; c < count; ++c) {
        weights[std::size_t(c)] = weight(c, count);
        if (weights[std::size_t(c)] != 0.0)
            energies[std::size_t(c)] = grainEnergies(Extent(weighted[std::size_t(c)], frames).data(), frames, grain);
    }
    return runLoudness(energies, weights, frames, grain, geo.window, geo.stride);
}

double loudnessRange(std::vector<double> values)
{
    std::erase_if(values, [](double v) { return !(v >= -70.0); });
    if (values.empty())
        return 0.0;
    const double threshold = powerMeanLoudness(values) - 20.0;
    std::erase_if(values, [threshold](double v) { return !(v >= threshold); });
    if (values.size() < 2)
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double p) {
        const double last = double(values.size() - 1);
        const double index = std::clamp(std::round(last * p), 0.0, last);
        return values[std::size_t(index)];
    };
    return at(0.95) - at(0.10);
}

// ---------------------------------------------------------------------------
// The full measurement

namespace {

// Integrated loudness and range from the grain energies of `frames`
// samples, added to a reading that holds the peaks.
Reading loudnessFrom(const std::vector<std::vector<double>>& energies, const std::vector<double>& weights,
                     std::int64_t frames, const Geometry& geo, Reading reading)
{
    if (geo.block < 1 || frames < geo.block)
        return reading;
    // Gated 400 ms blocks.
    const std::vector<double> blocks = runLoudness(energies, weights, frames, geo.grain, geo.block, geo.hop);
    std::vector<double> kept;
    kept.reserve(blocks.size());
    for (double b : blocks)
        if (b > -70.0)
            kept.push_back(b);
    if (kept.empty())
        return reading;
    const double relative = powerMeanLoudness(kept) - 10.0;
    std::vector<double> final;
    final.reserve(kept.size());
    for (double b : kept)
        if (b > relative)
            final.push_back(b);
    reading.integrated = powerMeanLoudness(final.empty() ? kept : final);

    // 3 s short-term windows every 100 ms, from the same energies.
    reading.range = loudnessRange(runLoudness(energies, weights, frames, geo.grain, geo.window, geo.stride));
    return reading;
}

// The channels of non-zero weight in a set of `count`, and every channel's weight.
std::vector<int> measuredChannels(int count, std::vector<double>& weights)
{
    weights.assign(std::size_t(count), 0.0);
    std::vector<int> measured;
    for (int c = 0; c < count; ++c) {
        weights[std::size_t(c)] = weight(c, count);
        if (weights[std::size_t(c)] != 0.0)
            measured.push_back(c);
    }
    return measured;
}

// Integrated loudness and range, added to a reading that holds the peaks.
template <typename Set>
Reading withLoudness(const Set& channels, double sampleRate, Reading reading, const StopToken* stop = nullptr)
{
    const Geometry geo(sampleRate);
    const std::int64_t frames = std::int64_t(channels[0].size());
    if (geo.block < 1 || frames < geo.block)
        return reading;

    // K-weighted energies per grain, channels of non-zero weight only, two at
    // a time.
    using Sample = typename Set::value_type::value_type;
    std::vector<std::vector<double>> energies(channels.size());
    std::vector<double> weights;
    const std::vector<int> measured = measuredChannels(int(channels.size()), weights);
    std::size_t i = 0;
    for (; i + 2 <= measured.size(); i += 2) {
        const Extent first(channels[std::size_t(measured[i])], frames);
        const Extent second(channels[std::size_t(measured[i + 1])], frames);
        const Sample* in[2] = {first.data(), second.data()};
        std::vector<double>* out[2] = {&energies[std::size_t(measured[i])], &energies[std::size_t(measured[i + 1])]};
        WeightedGrains<2>(sampleRate, geo.grain, out).add(in, frames, stop);
    }
    if (i < measured.size()) {
        const Extent only(channels[std::size_t(measured[i])], frames);
        const Sample* in[1] = {only.data()};
        std::vector<double>* out[1] = {&energies[std::size_t(measured[i])]};
        WeightedGrains<1>(sampleRate, geo.grain, out).add(in, frames, stop);
    }
    if (stopped(stop))
        return reading; // abandoned: the caller throws
    return loudnessFrom(energies, weights, frames, geo, reading);
}

} // namespace

namespace {

template <typename Set>
Reading measureSet(const Set& channels, double sampleRate, const StopToken* stop)
{
    Reading reading;
    if (channels.empty() || channels[0].empty())
        return reading;
    // Both peaks from one look at each channel; the sample peak also bounds
    // the true peak.
    const Peaks p = largestPeaks(channels, stop);
    Reading result = withLoudness(channels, sampleRate, Reading(), stop);
    checkStop(stop);
    result.samplePeak = toDB(p.sample);
    result.truePeak = toDB(std::max(p.sample, p.interpolated));
    return result;
}

template <typename Set>
double integratedLoudnessOf(const Set& channels, double sampleRate, const StopToken* stop)
{
    if (channels.empty() || channels[0].empty())
        return kMinusInfinity;
    const double integrated = withLoudness(channels, sampleRate, Reading(), stop).integrated;
    checkStop(stop);
    return integrated;
}

template <typename Set>
Reading measureSet(const Set& channels, double sampleRate, double knownTruePeakDB, const StopToken* stop)
{
    Reading reading;
    if (channels.empty() || channels[0].empty())
        return reading;
    double sample = 0.0;
    for (const auto& c : channels)
        sample = std::max(sample, maxAbs(c.data(), c.size()));
    Reading result = withLoudness(channels, sampleRate, Reading(), stop);
    checkStop(stop);
    result.truePeak = knownTruePeakDB;
    result.samplePeak = toDB(sample);
    return result;
}

} // namespace

Reading measure(const Channels& channels, double sampleRate, const StopToken* stop)
{
    return measureSet(channels, sampleRate, stop);
}

Reading measure(const FloatChannels& channels, double sampleRate, const StopToken* stop)
{
    return measureSet(channels, sampleRate, stop);
}

Reading measure(const Channels& channels, double sampleRate, double knownTruePeakDB, const StopToken* stop)
{
    return measureSet(channels, sampleRate, knownTruePeakDB, stop);
}

Reading measure(const FloatChannels& channels, double sampleRate, double knownTruePeakDB, const StopToken* stop)
{
    return measureSet(channels, sampleRate, knownTruePeakDB, stop);
}

double integratedLoudness(const Channels& channels, double sampleRate, const StopToken* stop)
{
    return integratedLoudnessOf(channels, sampleRate, stop);
}

double integratedLoudness(const FloatChannels& channels, double sampleRate, const StopToken* stop)
{
    return integratedLoudnessOf(channels, sampleRate, stop);
}

// ---------------------------------------------------------------------------
// The measurement of a set that arrives in runs

struct LoudnessMeter::State {
    State(int count, double sampleRate, int wanted) : geo(sampleRate), parts(wanted)
    {
        measured = measuredChannels(count, weights);
        energies.resize(std::size_t(count));
        const double rate = sampleRate;
        if (parts & loudness) {
            std::size_t i = 0;
            for (; i + 2 <= measured.size(); i += 2) {
                std::vector<double>* out[2] = {&energies[std::size_t(measured[i])],
                                               &energies[std::size_t(measured[i + 1])]};
                pairs.emplace_back(rate, geo.grain, out);
            }
            if (i < measured.size()) {
                std::vector<double>* out[1] = {&energies[std::size_t(measured[i])]};
                single.emplace_back(rate, geo.grain, out);
            }
        }
        if (parts & truePeak)
            peaks.resize(std::size_t(count));
        samplePeaks.assign(std::size_t(count), 0.0);
    }

    Geometry geo;
    int parts;
    std::vector<double> weights;
    std::vector<int> measured;
    std::vector<std::vector<double>> energies;
    std::vector<WeightedGrains<2>> pairs;
    std::vector<WeightedGrains<1>> single;
    std::vector<FloatPeakScan> peaks;
    std::vector<double> samplePeaks; // without the true-peak scan
    std::int64_t frames = 0;
};

LoudnessMeter::LoudnessMeter(int channels, double sampleRate, int parts)
    : d(std::make_unique<State>(std::max(channels, 0), sampleRate, parts))
{
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* const* planes, std::size_t frames, const StopToken* stop)
{
    if (frames == 0)
        return;
    const auto count = std::int64_t(frames);
    if (d->parts & loudness) {
        const std::vector<int>& m = d->measured;
        for (std::size_t p = 0; p < d->pairs.size(); ++p) {
            const float* in[2] = {planes[m[2 * p]], planes[m[2 * p + 1]]};
            d->pairs[p].add(in, count, stop);
        }
        if (!d->single.empty()) {
            const float* in[1] = {planes[m.back()]};
            d->single.front().add(in, count, stop);
        }
    }
    for (std::size_t c = 0; c < d->samplePeaks.size(); ++c) {
        if (d->parts & truePeak)
            d->peaks[c].add(planes[c], count, stop);
        else
            d->samplePeaks[c] = std::max(d->samplePeaks[c], maxAbs(planes[c], frames));
    }
    d->frames += count;
    checkStop(stop);
}

std::int64_t LoudnessMeter::frames() const { return d->frames; }

Reading LoudnessMeter::reading(const StopToken* stop)
{
    Reading reading;
    if (d->frames == 0 || d->samplePeaks.empty())
        return reading;
    Peaks best;
    if (d->parts & truePeak) {
        for (FloatPeakScan& p : d->peaks) {
            p.finish(stop);
            best.sample = std::max(best.sample, p.sample);
            best.interpolated = std::max(best.interpolated, p.interpolated);
        }
        d->peaks.clear();
        d->parts &= ~truePeak;
        d->samplePeaks.assign(d->samplePeaks.size(), best.sample);
    } else {
        for (double s : d->samplePeaks)
            best.sample = std::max(best.sample, s);
    }
    checkStop(stop);
    if (d->parts & loudness)
        reading = loudnessFrom(d->energies, d->weights, d->frames, d->geo, Reading());
    reading.samplePeak = toDB(best.sample);
    reading.truePeak = toDB(std::max(best.sample, best.interpolated));
    return reading;
}

Reading LoudnessMeter::reading(double knownTruePeakDB)
{
    if (d->frames == 0 || d->samplePeaks.empty())
        return Reading();
    Reading r = reading();
    r.truePeak = knownTruePeakDB;
    return r;
}

double LoudnessMeter::integrated()
{
    if (d->frames == 0 || d->samplePeaks.empty() || !(d->parts & loudness))
        return kMinusInfinity;
    return loudnessFrom(d->energies, d->weights, d->frames, d->geo, Reading()).integrated;
}

double LoudnessMeter::peakDB(const StopToken* stop)
{
    return reading(stop).truePeak;
}

// ---------------------------------------------------------------------------
// The true peak of a set that changes in parts

namespace {

#ifdef VELORAN_HAVE_SCREEN
// The largest |x| of a float channel, or infinity when any sample is not finite.
__attribute__((target("avx2,fma"))) double floatLargest(const float* x, std::int64_t count)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 peak = _mm256_setzero_ps(), poison = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        peak = _mm256_max_ps(peak, _mm256_andnot_ps(sign, v));
        // v - v is 0 for a finite v and NaN for an infinite or NaN one.
        poison = _mm256_add_ps(poison, _mm256_sub_ps(v, v));
    }
    alignas(32) float p[8], q[8];
    _mm256_store_ps(p, peak);
    _mm256_store_ps(q, poison);
    double best = 0.0;
    for (int k = 0; k < 8; ++k) {
        if (q[k] != 0.0f)
            return std::numeric_limits<double>::infinity();
        best = std::max(best, double(p[k]));
    }
    for (; i < count; ++i) {
        if (!std::isfinite(x[i]))
            return std::numeric_limits<double>::infinity();
        best = std::max(best, double(std::abs(x[i])));
    }
    return best;
}
#endif

} // namespace

// Per channel: the float screen's maximum of each block of screenBlock
// positions below the last screenBlock multiple under K (the positions with
// all four phases), the exact maximum of the blocks worked out since their
// inputs last changed (NaN where not), and which blocks must be screened
// again. Block b reads samples [b x screenBlock, b x screenBlock + screenBlock + 32).
struct TruePeakWatch::State {
    explicit State(const FloatChannels& set) : channels(set) {}

    struct Map {
        std::vector<float> screen;
        std::vector<double> exact;
        std::vector<char> stale;
    };
    const FloatChannels& channels;
    std::vector<Map> maps;
    bool screenable = false;

    void staleBlocks(std::int64_t from, std::int64_t to)
    {
        for (Map& map : maps) {
            const auto blocks = std::int64_t(map.stale.size());
            const std::int64_t first = std::max<std::int64_t>(from - screenBlock - 32, 0) / screenBlock;
            const std::int64_t last = std::min(blocks, (to + screenBlock - 1) / screenBlock);
            for (std::int64_t b = first; b < last; ++b) {
                map.stale[std::size_t(b)] = 1;
                map.exact[std::size_t(b)] = std::numeric_limits<double>::quiet_NaN();
            }
        }
    }
};

TruePeakWatch::TruePeakWatch(const FloatChannels& channels) : d(std::make_unique<State>(channels))
{
#ifdef VELORAN_HAVE_SCREEN
    d->screenable = canScreen() && !channels.empty();
    for (const FloatChannel& channel : channels) {
        const auto n = std::int64_t(channel.size());
        if (n < 33) {
            d->screenable = false;
            break;
        }
        const std::int64_t blocks = (n - 33) / screenBlock;
        d->maps.push_back({std::vector<float>(std::size_t(blocks)),
                           std::vector<double>(std::size_t(blocks), std::numeric_limits<double>::quiet_NaN()),
                           std::vector<char>(std::size_t(blocks), 1)});
    }
#endif
}

TruePeakWatch::~TruePeakWatch() = default;

void TruePeakWatch::changed(std::int64_t from, std::int64_t to)
{
    if (to > from)
        d->staleBlocks(from, to);
}

void TruePeakWatch::changedAll() { d->staleBlocks(0, std::numeric_limits<std::int64_t>::max() / 2); }

double TruePeakWatch::peakDB(const StopToken* stop)
{
#ifdef VELORAN_HAVE_SCREEN
    if (!d->screenable)
        return Sound::peakDB(d->channels, 0.0, stop);
    const Kernel& k = kernel();
    const FloatKernel& fk = floatKernel();
    double sample = 0.0, interpolated = 0.0;
    std::vector<double> wide;
    for (std::size_t c = 0; c < d->channels.size(); ++c) {
        const float* x = d->channels[c].data();
        const auto n = std::int64_t(d->channels[c].size());
        State::Map& map = d->maps[c];
        const auto blocks = std::int64_t(map.screen.size());
        const double largest = floatLargest(x, n);
        if (!(largest <= screenLargest)) {
            // Not for the screen: the whole set the usual way, screened
            // afresh next time.
            changedAll();
            return Sound::peakDB(d->channels, 0.0, stop);
        }
        sample = std::max(sample, largest);
        for (std::int64_t b = 0; b < blocks;) {
            if (!map.stale[std::size_t(b)]) {
                ++b;
                continue;
            }
            if (stopped(stop))
                break;
            std::int64_t end = b + 1;
            while (end < blocks && end - b < screenChunk / screenBlock && map.stale[std::size_t(end)])
                ++end;
            if (canScreen512())
                screenBlocks16(x + b * screenBlock, end - b, fk, map.screen.data() + b);
            else
                screenBlocks8(x + b * screenBlock, end - b, fk, map.screen.data() + b);
            std::fill(map.stale.begin() + b, map.stale.begin() + end, 0);
            b = end;
        }
        if (stopped(stop))
            break;
        // The positions after the blocks, with the last one's phases, in double.
        const std::int64_t screened = blocks * screenBlock;
        wide.assign(x + screened, x + n);
        double best = polyphaseMaxAbs(wide.data(), n - screened, 0, n - 33 - screened + 1, k);
        // Some output reaches at least `reached`; a block whose float
        // maximum plus the slack stays under it cannot hold the maximum.
        const double slack = 0x1p-18 * largest * fk.sumAbs + 0x1p-100;
        double reached = best;
        for (std::int64_t b = 0; b < blocks; ++b) {
            reached = std::max(reached, double(map.screen[std::size_t(b)]) - slack);
            if (map.exact[std::size_t(b)] >= 0.0)
                reached = std::max(reached, map.exact[std::size_t(b)]);
        }
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (!(double(map.screen[std::size_t(b)]) + slack >= reached))
                continue;
            double& exact = map.exact[std::size_t(b)];
            if (!(exact >= 0.0)) {
                wide.assign(x + b * screenBlock, x + b * screenBlock + screenBlock + 33);
                exact = polyphaseMaxAbs(wide.data(), screenBlock + 33, 0, screenBlock, k);
            }
            best = std::max(best, exact);
        }
        interpolated = std::max(interpolated, best);
    }
    checkStop(stop);
    return toDB(std::max(interpolated, sample));
#else
    return Sound::peakDB(d->channels, 0.0, stop);
#endif
}

} // namespace Sound
