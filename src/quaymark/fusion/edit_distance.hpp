// Levenshtein distance with unit costs on code points, by Hyyrö's bit-vector algorithm.
//
// The row-by-row dynamic programme (D[i][j] = min(D[i-1][j] + 1, D[i][j-1] + 1,
// D[i-1][j-1] + (a_i != b_j))) is computed one text column at a time, with the column held as
// bit vectors of its vertical deltas: bit i of VP (VN) is set when D[i][j] - D[i-1][j] is +1
// (-1). Patterns of up to 64 code points take one machine word. Longer ones take a column of
// words, the horizontal delta of each word's last row carried into the next word (Myers'
// blocks). A word's step waits on the word above in its column and on itself in the column
// before, and on nothing else: the words are computed along a wavefront, many independent steps
// side by side in vectors. A pattern of up to 16 words (8 without AVX2) is computed whole in a
// window of lanes, one word each. A longer one is first computed in such a window sliding down
// the widest diagonal band (Ukkonen's) that it holds, which gives an upper bound of the
// distance, and the distance itself when that is within the band; if it is not, the band of
// that bound is computed in strips of columns. A cell outside a band counts as reached only
// round the band, so that every value is the cost of some path: an upper bound, exact for the
// cells of any path the band holds.
//
// H. Hyyrö, "A bit-vector algorithm for computing Levenshtein and Damerau edit distances",
// Nordic Journal of Computing 10 (2003); after G. Myers, "A fast bit-vector algorithm for
// approximate string matching based on dynamic programming", J. ACM 46 (1999); E. Ukkonen,
// "Algorithms for approximate string matching", Information and Control 64 (1985).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "edit_distance/common.hpp"
#include "edit_distance/hyyro2003.hpp"
#include "edit_distance/hyyro2003_block.hpp"

namespace quaymark::fusion {

namespace detail {

// The distance, or `stopped`: common prefixes and suffixes cost nothing and are set aside; the
// shorter remainder is the pattern.
template <class A, class B, class Poll>
std::size_t distance(std::basic_string_view<A> a, std::basic_string_view<B> b, Poll& poll) {
    Budget<Poll> budget(poll);
    std::size_t lead = 0;
    if constexpr (never_stops<Poll>) {
        while (lead < a.size() && lead < b.size() &&
               static_cast<char32_t>(a[lead]) == static_cast<char32_t>(b[lead]))
            ++lead;
        a.remove_prefix(lead);
        b.remove_prefix(lead);
        while (!a.empty() && !b.empty() &&
               static_cast<char32_t>(a.back()) == static_cast<char32_t>(b.back())) {
            a.remove_suffix(1);
            b.remove_suffix(1);
        }
    } else {
        const std::size_t both = std::min(a.size(), b.size());
        for (;;) {
            const std::size_t stop = std::min(both, lead + poll_stride);
            while (lead < stop && static_cast<char32_t>(a[lead]) == static_cast<char32_t>(b[lead]))
                ++lead;
            if (lead < stop || lead == both) break;
            if (!budget.spend(poll_stride)) return stopped;
        }
        a.remove_prefix(lead);
        b.remove_prefix(lead);
        std::size_t tail = 0;
        while (tail < both - lead && static_cast<char32_t>(a[a.size() - 1 - tail]) ==
                                         static_cast<char32_t>(b[b.size() - 1 - tail])) {
            if (++tail % poll_stride == 0 && !budget.spend(poll_stride)) return stopped;
        }
        a.remove_suffix(tail);
        b.remove_suffix(tail);
    }
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    if (a.size() <= b.size()) {
        if (a.size() <= 64) return levenshtein_hyyro2003(a, b, budget);
        return levenshtein_hyyro2003_block(a, b, budget);
    }
    if (b.size() <= 64) return levenshtein_hyyro2003(b, a, budget);
    return levenshtein_hyyro2003_block(b, a, budget);
}

}  // namespace detail

// The edit distance of `a` and `b`. Only a pattern (the shorter text, less the common prefix and
// suffix) longer than 64 code points allocates (and may throw std::bad_alloc).
template <class A, class B>
std::size_t edit_distance(std::basic_string_view<A> a, std::basic_string_view<B> b) {
    detail::GoOn go_on;
    return detail::distance(a, b, go_on);
}

// The same, asking `poll()` (true: go on; false: stop) about once per millisecond of work, and
// never for a short computation; std::nullopt when it said to stop.
template <class A, class B, class Poll>
std::optional<std::size_t> edit_distance(std::basic_string_view<A> a, std::basic_string_view<B> b,
                                         Poll&& poll) {
    const std::size_t d = detail::distance(a, b, poll);
    if (d == detail::stopped) return std::nullopt;
    return d;
}

}  // namespace quaymark::fusion
