// The band of a long pattern computed in strips of K columns, each strip a wavefront of K chains
// of Myers' blocks in the lanes of vectors (Hyyrö's step in each word), with the AVX2 strips.
#pragma once

#include <bit>
#include <cstddef>

#include "common.hpp"
#include "pattern_match_vector.hpp"
#include "simd_lanes.hpp"
#include "ukkonen_band.hpp"

namespace quaymark::fusion::detail {

// Columns j+1.. of the band in strips of K = L * V columns, as long as a whole strip fits
// before column `end` (1-based, inclusive); returns the columns done, or `stopped`.
//
// A strip is a wavefront: word w of column j + 1 + c needs word w of column j + c (its vertical
// deltas) and word w - 1 of column j + 1 + c (its horizontal carry), so chain c, which computes
// column j + 1 + c, takes word first + s - c at step s, and the K chains of a step depend only
// on the step before. Chain c's vertical deltas go to chain c + 1 for the next step; chain 0
// reads those of the strip before, and chain K - 1 writes those of the strip's last column. The
// chains are the lanes of V vectors of L words (or L = 1, one word each), chain c in lane c / V
// of vector c % V: chain c + 1 is then in the same lane of the next vector, and only the last
// vector's deltas move a lane (into the first vector), one shuffle a step rather than one a
// vector. In the first K - 1 steps chain c has not reached the band (s < c): what it computes is
// discarded, and its carry is set to +1 (row 0, or the band's top) as it starts; in the last
// K - 1 steps the chains past the band's end compute words that are never stored.
template <int L, int V, class T, class Poll>
[[gnu::always_inline]] inline std::size_t band_strips(const BlockMatch& pm, const Band& band,
                                                      const T* text, std::size_t j, std::size_t end,
                                                      BandColumn& col, Budget<Poll>& budget) {
    using Vec = typename Lanes<L>::type;
    constexpr int K = L * V;
    Word* const VP = col.VP();
    Word* const VN = col.VN();
    for (; j + K <= end; j += K) {
        const std::size_t first = band.first_word(j + 1);
        const std::size_t stop = band.end_word(j + K);
        for (; col.first < first; ++col.first) {
            col.top = col.top + static_cast<std::size_t>(std::popcount(VP[col.first])) -
                      static_cast<std::size_t>(std::popcount(VN[col.first]));
        }
        for (; col.end < stop; ++col.end) {
            VP[col.end] = ~Word{0};
            VN[col.end] = 0;
        }
        const Word* rows[K];
        for (int c = 0; c < K; ++c) rows[c] = pm.row(text[j + c]) + first - c;
        // Carries as ~HP and HN of the bit leaving the word: 0 and 0 is +1.
        Vec vp[V] = {}, vn[V] = {}, nhp[V] = {}, hn[V] = {};
        if constexpr (L == 1) {
            vp[0] = VP[first];
            vn[0] = VN[first];
        } else {
            vp[0][0] = VP[first];
            vn[0][0] = VN[first];
        }
        const Word* const in_vp = VP + first + 1;
        const Word* const in_vn = VN + first + 1;
        Word* const out_vp = VP + first - (K - 1);
        Word* const out_vn = VN + first - (K - 1);
        const auto step = [&](std::size_t s) QUAYMARK_INLINE {
            Vec op[V], on[V];
            for (int v = 0; v < V; ++v) {
                Vec pmv;
                if constexpr (L == 1) {
                    pmv = rows[v][s];
                } else if constexpr (L == 2) {
                    pmv = Vec{rows[v][s], rows[V + v][s]};
                } else {
                    pmv = Vec{rows[v][s], rows[V + v][s], rows[2 * V + v][s], rows[3 * V + v][s]};
                }
                // A -1 entering from the word above is a carry into the addition, as in Myers.
                const Vec X = pmv | hn[v];
                const Vec D0 = (((X & vp[v]) + vp[v]) ^ vp[v]) | X | vn[v];
                const Vec notHP = (D0 | vp[v]) & ~vn[v];
                const Vec HN = D0 & vp[v];
                const Vec notHP1 = (notHP << 1) | nhp[v];
                const Vec HN1 = (HN << 1) | hn[v];
                nhp[v] = notHP >> 63;
                hn[v] = HN >> 63;
                op[v] = HN1 | (notHP1 & ~D0);
                on[v] = D0 & ~notHP1;
            }
            if constexpr (L == 1) {
                out_vp[s] = op[V - 1];
                out_vn[s] = on[V - 1];
            } else {
                out_vp[s] = op[V - 1][L - 1];
                out_vn[s] = on[V - 1][L - 1];
            }
            for (int v = V - 1; v > 0; --v) {
                vp[v] = op[v - 1];
                vn[v] = on[v - 1];
            }
            if constexpr (L == 1) {
                vp[0] = in_vp[s];
                vn[0] = in_vn[s];
            } else {
                lanes_up(vp[0], Vec{} + in_vp[s], op[V - 1]);
                lanes_up(vn[0], Vec{} + in_vn[s], on[V - 1]);
            }
        };
        std::size_t s = 0;
        for (; s + 1 < K; ++s) {
            step(s);
            // Chain s + 1 starts: its carry is the +1 entering the band's top. (The lane is
            // cleared by a mask, not by an index the compiler cannot resolve, which would keep
            // the carries in memory.)
            const std::size_t c = s + 1;
            for (int v = 0; v < V; ++v) {
                if (static_cast<std::size_t>(v) != c % V) continue;
                if constexpr (L == 1) {
                    nhp[v] = 0;
                    hn[v] = 0;
                } else {
                    Vec lane{};
                    for (int l = 0; l < L; ++l) lane[l] = static_cast<Word>(l);
                    const Vec keep = reinterpret_cast<Vec>(lane != static_cast<Word>(c / V));
                    nhp[v] &= keep;
                    hn[v] &= keep;
                }
            }
        }
        for (const std::size_t steps = stop - first + K - 1; s < steps; ++s) step(s);
        col.top += K;
        if (!budget.spend((stop - first) * K)) return stopped;
    }
    return j;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four lanes a vector, where the processor has them; chosen at run time, as the build targets
// every x86-64.
template <int V, class T, class Poll>
__attribute__((target("avx2"))) std::size_t band_strips_avx2(const BlockMatch& pm, const Band& band,
                                                             const T* text, std::size_t j,
                                                             std::size_t end, BandColumn& col,
                                                             Budget<Poll>& budget) {
    return band_strips<4, V>(pm, band, text, j, end, col, budget);
}
#endif

}  // namespace quaymark::fusion::detail
