// The distance for a pattern of more than 64 code points: a band that a window holds, else the
// window's bound and the band of that bound in strips.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "band_strips.hpp"
#include "band_window.hpp"
#include "common.hpp"
#include "pattern_match_vector.hpp"
#include "simd_lanes.hpp"
#include "ukkonen_band.hpp"

namespace quaymark::fusion::detail {

// D[m][n] over Ukkonen's band by strips of columns, or `stopped`.
template <class T, class Poll>
std::size_t hyyro2003_blocks(const BlockMatch& pm, const Band& band, std::basic_string_view<T> text,
                             Budget<Poll>& budget) {
    BandColumn col(pm.words());
    const std::size_t n = text.size();
    std::size_t j = 0;
#if defined(__GNUC__)
    if (have_avx2())
        j = band_strips_avx2<4>(pm, band, text.data(), j, n, col, budget);
    else
        j = band_strips<2, 4>(pm, band, text.data(), j, n, col, budget);
    if (j == stopped) return stopped;
#endif
    j = band_strips<1, 1>(pm, band, text.data(), j, n, col, budget);
    if (j == stopped) return stopped;
    return col.bottom(band.m);
}

// D[m][n] for m > 64, or `stopped`. May throw std::bad_alloc.
template <class P, class T, class Poll>
std::size_t levenshtein_hyyro2003_block(std::basic_string_view<P> pattern,
                                        std::basic_string_view<T> text, Budget<Poll>& budget) {
    const BlockMatch pm(pattern);
    const std::size_t m = pattern.size();
    const std::size_t gap = text.size() - m;
    const std::size_t words = pm.words();
    const std::size_t lanes = window_words();
    // Every path of cost n (the distance is at most n) lies in the band of e = floor(m / 2).
    std::size_t e = m / 2;
    if (words <= lanes) return window(words, pm, Band{m, gap, e}, text, budget);
    // The widest band that fits the widest window gives an upper bound, and when that bound
    // is within the band, the distance.
    const std::size_t rows = window_rows(lanes);
    if (gap < rows) {
        const std::size_t e1 = std::min(e, (rows - 1 - gap) / 2);
        const std::size_t bound = window(lanes, pm, Band{m, gap, e1}, text, budget);
        if (bound == stopped) return stopped;
        if (bound <= gap + 2 * e1 + 1) return bound;
        e = std::min(e, (bound - gap) / 2);
    }
    return hyyro2003_blocks(pm, Band{m, gap, e}, text, budget);
}

}  // namespace quaymark::fusion::detail
