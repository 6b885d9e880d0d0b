#include "platform/Fft.h"

#include <fftw3.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 takes the deliberately undefined vectors inside the AVX-512
// intrinsics for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define VELORAN_WIDE_MAGNITUDES 1
#endif

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

namespace Fft {

namespace {

std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

bool isPowerOfTwo(int n) { return n >= 2 && (n & (n - 1)) == 0; }

// Plans by size, never freed: executing a plan that another thread is about
// to destroy is the one race left, and there is nothing to gain by freeing a
// handful of small plans before exit.
fftw_plan planFor(int size)
{
    const std::lock_guard locker(plannerLock());
    static std::map<int, fftw_plan> plans;
    const auto found = plans.find(size);
    if (found != plans.end())
        return found->second;
    // FFTW_ESTIMATE leaves the arrays alone and picks the same algorithm on
    // every run, so results do not depend on machine timing. The arrays are
    // fftw_malloc'd like every Buffers, so their alignment matches.
    double* in = fftw_alloc_real(std::size_t(size));
    fftw_complex* out = fftw_alloc_complex(std::size_t(size / 2 + 1));
    fftw_plan plan = nullptr;
    if (in && out)
        plan = fftw_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
    fftw_free(in);
    fftw_free(out);
    if (plan)
        plans.emplace(size, plan);
    return plan;
}

#ifdef VELORAN_WIDE_MAGNITUDES
// Eight bins at a time where AVX-512 is there: the same products, sum and
// correctly rounded square root as the scalar loop. The forms with their
// rounding given are used so that the product and the sum are never fused
// into one multiply-add. Answers the first bin not done.
__attribute__((target("avx512f"))) int magnitudesWide(const double* bins, int k, int to, double* magnitudes)
{
    const __m512i evens = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odds = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    for (; k + 8 <= to; k += 8) {
        const __m512d a = _mm512_loadu_pd(bins + 2 * k);     // bins k ... k + 3
        const __m512d b = _mm512_loadu_pd(bins + 2 * k + 8); // bins k + 4 ... k + 7
        const __m512d re = _mm512_permutex2var_pd(a, evens, b);
        const __m512d im = _mm512_permutex2var_pd(a, odds, b);
        const __m512d sum = _mm512_add_round_pd(_mm512_mul_round_pd(re, re, nearest),
                                                _mm512_mul_round_pd(im, im, nearest), nearest);
        _mm512_storeu_pd(magnitudes + k, _mm512_sqrt_round_pd(sum, nearest));
    }
    return k;
}

bool hasWideMagnitudes()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif

} // namespace

RealFft::RealFft(int size)
{
    if (!isPowerOfTwo(size))
        return;
    m_plan = planFor(size);
    if (m_plan)
        m_size = size;
}

RealFft::Buffers::Buffers(int size)
{
    if (!isPowerOfTwo(size))
        return;
    m_in = fftw_alloc_real(std::size_t(size));
    m_out = reinterpret_cast<double*>(fftw_alloc_complex(std::size_t(size / 2 + 1)));
}

RealFft::Buffers::~Buffers()
{
    fftw_free(m_in);
    fftw_free(m_out);
}

void RealFft::forward(Buffers& buffers) const
{
    if (!m_plan || !buffers.input() || !buffers.output())
        return;
    // The r2c transform may not write its input (FFTW only does so for c2r).
    fftw_execute_dft_r2c(static_cast<fftw_plan>(m_plan), buffers.input(),
                         reinterpret_cast<fftw_complex*>(buffers.output()));
}

void RealFft::packedMagnitudes(const Buffers& buffers, double* magnitudes) const
{
    if (!m_plan || !buffers.output())
        return;
    const double* bins = buffers.output();
    const int half = m_size / 2;
    magnitudes[0] = std::hypot(bins[0], bins[2 * half]);
    this->magnitudes(buffers, 1, half, magnitudes);
}

void RealFft::magnitudes(const Buffers& buffers, int from, int to, double* magnitudes) const
{
    if (!m_plan || !buffers.output())
        return;
    const double* bins = buffers.output();
    from = std::max(from, 1);
    to = std::min(to, m_size / 2);
    int k = from;
#ifdef VELORAN_WIDE_MAGNITUDES
    static const bool wide = hasWideMagnitudes();
    if (wide)
        k = magnitudesWide(bins, k, to, magnitudes);
#endif
#ifdef __SSE2__
    // Two bins at a time: the same products, sum and correctly rounded square
    // root as the loop below, without its per-value check for errno.
    for (; k + 1 < to; k += 2) {
        const __m128d a = _mm_loadu_pd(bins + 2 * k);     // re k, im k
        const __m128d b = _mm_loadu_pd(bins + 2 * k + 2); // re k+1, im k+1
        const __m128d re = _mm_unpacklo_pd(a, b);
        const __m128d im = _mm_unpackhi_pd(a, b);
        _mm_storeu_pd(magnitudes + k, _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im))));
    }
#endif
    for (; k < to; ++k) {
        const double re = bins[2 * k];
        const double im = bins[2 * k + 1];
        magnitudes[k] = std::sqrt(re * re + im * im);
    }
}

std::vector<double> hann(int size)
{
    std::vector<double> window(std::size_t(std::max(size, 0)));
    for (int n = 0; n < size; ++n)
        window[std::size_t(n)] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / size));
    return window;
}

} // namespace Fft
