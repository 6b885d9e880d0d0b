#include "platform/Fft.h"

#include <fftw3.h>

#ifdef __SSE2__
#include <emmintrin.h>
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
