// A window of K words, one a lane, sliding down the band of a long pattern: the whole band in
// registers, for patterns of up to 16 words and the first bound of longer ones; with the AVX2
// windows and the choice of the smallest window that holds a pattern.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common.hpp"
#include "pattern_match_vector.hpp"
#include "simd_lanes.hpp"
#include "ukkonen_band.hpp"

namespace quaymark::fusion::detail {

// A window of K = L * V consecutive words, first..first+K-1, sliding down Ukkonen's band. Each
// word has a lane: while word 0 takes column c, word i takes column c - i, so that the
// horizontal carry each word takes from the word above was made in the step before, and the K
// words of a step are independent of each other; the vertical deltas stay in their lanes, in
// registers. Word i is in lane i / V of vector i % V, so that the carry goes to the same lane
// of the next vector, and moves a lane only from the last vector to the first. Once word 0 has
// done the last column of the band that holds it (c = 64 (first + 1) + n - m + e), it leaves:
// every word moves down one place, a new one enters at the bottom (reached from the word
// above: vertical deltas +1), and the words take the same columns again, one place down, with
// the carries where they are (the new word, K - 1 places down, starts at column c - K + 1). The
// band's top is measured from the value above the window's top word, as in band_strips. A band
// fits when each of its words has entered before the band reaches it: n - m + 2e + 1 <=
// window_rows(K). A window of all the words never slides and computes every cell. Returns
// D[m][n] (an upper bound of the distance; the distance when the band fits and holds a cheapest
// path), or `stopped`.
template <int L, int V, class T, class Poll>
[[gnu::always_inline]] inline std::size_t band_window(const BlockMatch& pm, const Band& band,
                                                      std::basic_string_view<T> text,
                                                      Budget<Poll>& budget) {
    using Vec = typename Lanes<L>::type;
    constexpr int K = L * V;
    constexpr std::size_t ring_size = 32;  // at least K: the row of each column in flight
    const std::size_t n = text.size();
    const std::size_t words = pm.words();
    const Word* ring[ring_size];
    for (auto& r : ring) r = pm.zero_row();
    Vec vp[V], vn[V], cp[V] = {}, cn[V] = {};  // carries as ~HP and HN: 0 and 0 is +1
    for (int v = 0; v < V; ++v) {
        vp[v] = ~Vec{};
        vn[v] = Vec{};
    }
    std::size_t first = 0;
    std::size_t top = 0, top_col = 0;  // above word `first`, D is top + (c - top_col) in column c
    constexpr std::size_t never = ~std::size_t{0};
    std::size_t slide_at = K < words ? 64 + band.gap + band.e : never;

    // Lane 0 takes column c; `masked`: lanes whose column is outside 1..n keep their state.
    Vec ocp[V], ocn[V];
    const auto step = [&](std::size_t c, auto masked) QUAYMARK_INLINE {
        for (int v = 0; v < V; ++v) {
            // Lane l of vector v holds word first + lV + v, in column c - lV - v.
            const auto pm_of = [&](std::size_t i)
                                   QUAYMARK_INLINE { return ring[(c - i) % ring_size][first + i]; };
            const auto i = static_cast<std::size_t>(v);
            Vec pmv;
            if constexpr (L == 1) {
                pmv = pm_of(i);
            } else if constexpr (L == 2) {
                pmv = Vec{pm_of(i), pm_of(V + i)};
            } else {
                pmv = Vec{pm_of(i), pm_of(V + i), pm_of(2 * V + i), pm_of(3 * V + i)};
            }
            const Vec X = pmv | cn[v];
            const Vec D0 = (((X & vp[v]) + vp[v]) ^ vp[v]) | X | vn[v];
            const Vec notHP = (D0 | vp[v]) & ~vn[v];
            const Vec HN = D0 & vp[v];
            const Vec notHP1 = (notHP << 1) | cp[v];
            const Vec HN1 = (HN << 1) | cn[v];
            ocp[v] = notHP >> 63;
            ocn[v] = HN >> 63;
            const Vec op = HN1 | (notHP1 & ~D0);
            const Vec on = D0 & ~notHP1;
            if constexpr (decltype(masked)::value) {
                // Lane i is in the matrix when c - i - 1 < n, wrapping below column 1.
                if constexpr (L == 1) {
                    if (c - i - 1 < n) {
                        vp[v] = op;
                        vn[v] = on;
                    }
                } else {
                    Vec col{};
                    for (int l = 0; l < L; ++l) col[l] = c - i - 1 - static_cast<Word>(l) * V;
                    const Vec in = reinterpret_cast<Vec>(col < static_cast<Word>(n));
                    vp[v] = (op & in) | (vp[v] & ~in);
                    vn[v] = (on & in) | (vn[v] & ~in);
                }
            } else {
                vp[v] = op;
                vn[v] = on;
            }
        }
    };
    // Each word's carry goes to the word below, the same lane of the next vector, or from the
    // last vector to the next lane of the first; the top word's is +1.
    const auto carry_down = [&]() QUAYMARK_INLINE {
        for (int v = V - 1; v > 0; --v) {
            cp[v] = ocp[v - 1];
            cn[v] = ocn[v - 1];
        }
        if constexpr (L == 1) {
            cp[0] = 0;
            cn[0] = 0;
        } else {
            lanes_up(cp[0], Vec{}, ocp[V - 1]);
            lanes_up(cn[0], Vec{}, ocn[V - 1]);
        }
    };
    // Word i + 1 becomes word i; the carries stay with the columns.
    const auto slide = [&]() QUAYMARK_INLINE {
        const Vec top_p = vp[0], top_n = vn[0];
        for (int v = 0; v + 1 < V; ++v) {
            vp[v] = vp[v + 1];
            vn[v] = vn[v + 1];
        }
        if constexpr (L == 1) {
            vp[V - 1] = ~Word{0};
            vn[V - 1] = 0;
        } else {
            lanes_down(vp[V - 1], top_p, ~Vec{});
            lanes_down(vn[V - 1], top_n, Vec{});
        }
        for (int v = 0; v < V; ++v) {
            cp[v] = ocp[v];
            cn[v] = ocn[v];
        }
    };
    const auto lane = [](const Vec* vs, std::size_t i) QUAYMARK_INLINE -> Word {
        if constexpr (L == 1) {
            return vs[i];
        } else {
            Word out[L];
            std::memcpy(out, &vs[i % V], sizeof out);
            return out[i / V];
        }
    };

    // The lanes below lane c - 1 start one by one.
    std::size_t c = 1;
    for (; c < K; ++c) {
        ring[c % ring_size] = pm.row(text[c - 1]);
        step(c, std::true_type{});
        carry_down();
    }
    for (std::size_t work = 0; c <= n;) {
        ring[c % ring_size] = pm.row(text[c - 1]);
        step(c, std::false_type{});
        if (c == slide_at) {
            top = top + (c - top_col) + static_cast<std::size_t>(std::popcount(lane(vp, 0))) -
                  static_cast<std::size_t>(std::popcount(lane(vn, 0)));
            top_col = c;
            slide();
            ++first;
            slide_at = first + K < words ? slide_at + 64 : never;
        } else {
            carry_down();
            ++c;
        }
        if (++work == 4096) {
            work = 0;
            if (!budget.spend(4096 * K)) return stopped;
        }
    }
    // The lanes above the last word's stop one by one.
    const std::size_t last = words - 1 - first;
    for (; c <= n + last; ++c) {
        ring[c % ring_size] = pm.zero_row();
        step(c, std::true_type{});
        carry_down();
    }
    std::size_t d = top + (n - top_col);
    for (std::size_t i = 0; i <= last; ++i) {
        const Word mask = i < last ? ~Word{0} : ~Word{0} >> (63 - (band.m - 1) % 64);
        d = d + static_cast<std::size_t>(std::popcount(lane(vp, i) & mask)) -
            static_cast<std::size_t>(std::popcount(lane(vn, i) & mask));
    }
    return d;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four lanes a vector, where the processor has them; chosen at run time, as the build targets
// every x86-64.
template <int V, class T, class Poll>
__attribute__((target("avx2"))) std::size_t band_window_avx2(const BlockMatch& pm, const Band& band,
                                                             std::basic_string_view<T> text,
                                                             Budget<Poll>& budget) {
    return band_window<4, V>(pm, band, text, budget);
}
#endif

// The widest band, n - m + 2e + 1 rows, that a window of K words holds. The word entering at
// the bottom, 64 (K - 1) rows below the one that leaves, takes its first column K - 1 columns
// before the last column the leaving one took, and must not be needed sooner: n - m + 2e <=
// 64 (K - 1) + K.
constexpr std::size_t window_rows(std::size_t K) noexcept {
    return 64 * (K - 1) + K + 1;
}

// The most words a window holds. Each step of a window is a chain of about a dozen dependent
// operations (two cycles each for vectors on some processors): a window of up to four vectors
// costs about as much a column as one of a single vector.
inline std::size_t window_words() noexcept {
#if defined(__GNUC__)
    return have_avx2() ? 16 : 8;
#else
    return 2;
#endif
}

// band_window with the fewest vectors that hold `words` words (at most window_words()).
template <class T, class Poll>
std::size_t window(std::size_t words, const BlockMatch& pm, const Band& band,
                   std::basic_string_view<T> text, Budget<Poll>& budget) {
#if defined(__GNUC__)
    // Two words: two chains of machine words, of one-cycle operations, do better.
    if (words <= 2) return band_window<1, 2>(pm, band, text, budget);
    if (have_avx2()) {
        if (words <= 4) return band_window_avx2<1>(pm, band, text, budget);
        if (words <= 8) return band_window_avx2<2>(pm, band, text, budget);
        if (words <= 12) return band_window_avx2<3>(pm, band, text, budget);
        return band_window_avx2<4>(pm, band, text, budget);
    }
    if (words <= 4) return band_window<2, 2>(pm, band, text, budget);
    if (words <= 6) return band_window<2, 3>(pm, band, text, budget);
    return band_window<2, 4>(pm, band, text, budget);
#else
    (void)words;
    return band_window<1, 2>(pm, band, text, budget);
#endif
}

}  // namespace quaymark::fusion::detail
