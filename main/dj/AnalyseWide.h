#pragma once
// Inside the track analysis only: eight-lane double vectors for its hottest
// loops (the reducing filter, the window, the comb search). A function
// written with them is built three times (AVX-512, where one vector is one
// register; AVX2, two; the baseline, four) and the processor's own is chosen
// when the program loads. As with audio/Simd.h, each lane does exactly the
// scalar IEEE operation (no fused multiply-add), so every build gives the
// same values as the scalar loop, on every processor.
#include "audio/Simd.h"

#include <cstring>

// Not under ThreadSanitizer, whose runtime is not ready when the choice is
// made (see audio/Simd.h).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VELORAN_WIDE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELORAN_WIDE_CLONES
#endif

namespace DJ::Hearing::Wide {

typedef double V8 __attribute__((vector_size(64)));
typedef long long L8 __attribute__((vector_size(64)));

VELORAN_SIMD_INLINE V8 load(const double* p)
{
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VELORAN_SIMD_INLINE void store(double* p, const V8& v)
{
    std::memcpy(p, &v, sizeof v);
}

VELORAN_SIMD_INLINE V8 splat(double d)
{
    return V8 { d, d, d, d, d, d, d, d };
}

} // namespace DJ::Hearing::Wide
