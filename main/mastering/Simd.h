#pragma once
// Four-lane double vectors for the hot loops of the mastering toolkit (GCC
// vector extensions). Each lane does exactly the scalar IEEE operation, so a
// loop written with them gives the same values on every instruction set; the
// clones below only pick wider registers where the processor has them. No
// fused multiply-add is enabled, so products and sums round as written.
#include <cstring>

// The helpers below pass 32-byte vectors by value; they are inline and never
// cross a library boundary, so the ABI note GCC gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELORAN_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELORAN_SIMD_CLONES
#endif

namespace Master::Simd {

typedef double V4 __attribute__((vector_size(32)));

inline V4 load(const double* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, const V4& v)
{
    std::memcpy(p, &v, sizeof v);
}

inline V4 splat(double d)
{
    return V4{d, d, d, d};
}

inline V4 vabs(const V4& v)
{
    return v < 0.0 ? -v : v;
}

inline V4 vmax(const V4& a, const V4& b)
{
    return a > b ? a : b;
}

inline double hmax(const V4& v)
{
    const double a = v[0] > v[1] ? v[0] : v[1];
    const double b = v[2] > v[3] ? v[2] : v[3];
    return a > b ? a : b;
}

} // namespace Master::Simd
