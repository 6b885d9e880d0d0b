#pragma once
// Four-lane double vectors for the hot loops of the audio toolkit (GCC
// vector extensions). Each lane does exactly the scalar IEEE operation, so a
// loop written with them gives the same values on every instruction set; the
// clones below only pick wider registers where the processor has them. No
// fused multiply-add is enabled, so products and sums round as written.
#include <cstring>

// The helpers below pass 32-byte vectors by value, and a 32-byte vector is
// passed in a register only where AVX is enabled. They are called from the
// AVX2 clones as well as from code for the baseline processor, so an
// out-of-line copy (built for the baseline, as at -O0 or under a sanitizer
// that inlines less) would hand its result back in a way the AVX2 caller does
// not expect, and the caller would read garbage (a crash in load()). So each
// is always inlined and takes the instruction set of the function it sits in;
// no call with a vector argument is ever made, and the ABI note GCC gives for
// them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define VELORAN_SIMD_INLINE __attribute__((always_inline)) inline

// Not under ThreadSanitizer: the clones' resolver runs while the program is
// being loaded, before the sanitizer's runtime is ready, and its
// instrumentation crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VELORAN_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELORAN_SIMD_CLONES
#endif

namespace Sound::Simd {

typedef double V4 __attribute__((vector_size(32)));

VELORAN_SIMD_INLINE V4 load(const double* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VELORAN_SIMD_INLINE void store(double* p, const V4& v)
{
    std::memcpy(p, &v, sizeof v);
}

// Four floats widened to doubles (exactly), and four doubles rounded to the
// nearest floats, for the single-precision sample sets.
typedef float F4 __attribute__((vector_size(16)));

VELORAN_SIMD_INLINE V4 load(const float* p)
{
    F4 f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, V4);
}

VELORAN_SIMD_INLINE void store(float* p, const V4& v)
{
    const F4 f = __builtin_convertvector(v, F4);
    std::memcpy(p, &f, sizeof f);
}

VELORAN_SIMD_INLINE V4 splat(double d)
{
    return V4{d, d, d, d};
}

VELORAN_SIMD_INLINE V4 vabs(const V4& v)
{
    return v < 0.0 ? -v : v;
}

VELORAN_SIMD_INLINE V4 vmax(const V4& a, const V4& b)
{
    return a > b ? a : b;
}

VELORAN_SIMD_INLINE double hmax(const V4& v)
{
    const double a = v[0] > v[1] ? v[0] : v[1];
    const double b = v[2] > v[3] ? v[2] : v[3];
    return a > b ? a : b;
}

} // namespace Sound::Simd
