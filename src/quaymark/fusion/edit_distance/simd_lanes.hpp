// The vectors the band's kernels compute in: L words as one value, the moves of lanes between
// vectors, and whether the processor has AVX2 (asked once, at run time).
#pragma once

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "common.hpp"

namespace quaymark::fusion::detail {

// The kernels' lambdas are inlined whatever the compiler's heuristics: clang would call them
// from the AVX2 functions as functions of their own, without AVX2, the vectors in memory.
#if defined(__GNUC__)
#define QUAYMARK_INLINE __attribute__((always_inline))
#else
#define QUAYMARK_INLINE
#endif

// L words as one value: a machine word, or a vector of the compiler's.
template <int L>
struct Lanes;
template <>
struct Lanes<1> {
    using type = Word;
};
#if defined(__GNUC__)
template <>
struct Lanes<2> {
    typedef Word type __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
    typedef Word type __attribute__((vector_size(32)));
};

// out = [in's last lane, v's lanes but the last]: every lane one place up. (Vectors by
// reference: a 32-byte vector passed by value would have an ABI of its own outside AVX code.)
template <class Vec>
[[gnu::always_inline]] inline void lanes_up(Vec& out, const Vec& in, const Vec& v) noexcept {
    if constexpr (sizeof(Vec) == 16) {
        out = __builtin_shufflevector(in, v, 1, 2);
    } else {
        out = __builtin_shufflevector(in, v, 3, 4, 5, 6);
    }
}

// out = [v's lanes but the first, in's first lane]: every lane one place down.
template <class Vec>
[[gnu::always_inline]] inline void lanes_down(Vec& out, const Vec& v, const Vec& in) noexcept {
    if constexpr (sizeof(Vec) == 16) {
        out = __builtin_shufflevector(v, in, 1, 2);
    } else {
        out = __builtin_shufflevector(v, in, 1, 2, 3, 4);
    }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Whether the processor has AVX2 and the system saves the vector registers' upper halves, asked
// of the processor itself: __builtin_cpu_supports relies on the compiler's runtime, and the one
// of the portable build (zig's) answers no on every processor.
inline bool ask_avx2() noexcept {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & (1u << 27)) || !(c & (1u << 28))) return false;  // OSXSAVE, AVX
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;  // XMM and YMM state
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b >> 5) & 1;
}

// QUAYMARK_EDIT_DISTANCE_NO_AVX2 keeps to SSE2, to test that path on a processor with AVX2.
inline bool have_avx2() noexcept {
#if defined(QUAYMARK_EDIT_DISTANCE_NO_AVX2)
    return false;
#else
    static const bool yes = ask_avx2();
    return yes;
#endif
}
#else
inline bool have_avx2() noexcept {
    return false;
}
#endif

}  // namespace quaymark::fusion::detail
