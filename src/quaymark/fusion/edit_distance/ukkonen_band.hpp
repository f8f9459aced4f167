// Ukkonen's diagonal band of the dynamic programme for a pattern of more than 64 code points,
// and the band's column as Myers' blocks of words.
//
// E. Ukkonen, "Algorithms for approximate string matching", Information and Control 64 (1985);
// G. Myers, "A fast bit-vector algorithm for approximate string matching based on dynamic
// programming", J. ACM 46 (1999).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include "common.hpp"

namespace quaymark::fusion::detail {

// Ukkonen's band for a bound k = n - m + 2e + 1 of the distance: the cells on the diagonals
// j - i from -e to n - m + e, which hold every path of cost at most k, rounded out to words.
struct Band {
    std::size_t m, gap, e;  // gap = n - m; e <= m

    // The first word of column j (1-based) in the band.
    std::size_t first_word(std::size_t j) const noexcept {
        return (j > gap + e ? j - gap - e - 1 : 0) / 64;
    }
    // One past the last.
    std::size_t end_word(std::size_t j) const noexcept { return (std::min(m, j + e) - 1) / 64 + 1; }
};

// The band's column, the words [first, end) of the last column done, as Myers' blocks: words
// enter at the bottom with all vertical deltas +1 (reached from the word above) and leave at
// the top, after which the horizontal delta into the new top word is taken as +1. Every value
// is again the cost of a path, and exact for the cells of a path of cost at most k.
struct BandColumn {
    static constexpr std::size_t pad = 16;

    explicit BandColumn(std::size_t words) : vp(words + 2 * pad), vn(words + 2 * pad) {}

    Word* VP() noexcept { return vp.data() + pad; }
    Word* VN() noexcept { return vn.data() + pad; }

    std::vector<Word> vp, vn;
    std::size_t first = 0, end = 0;
    std::size_t top = 0;  // D at the row above word `first`

    // D[m][j] once the band holds row m.
    std::size_t bottom(std::size_t m) noexcept {
        const std::size_t words = (m + 63) / 64;
        std::size_t d = top;
        for (std::size_t w = first; w < words; ++w) {
            const Word mask = w + 1 < words ? ~Word{0} : ~Word{0} >> (63 - (m - 1) % 64);
            d = d + static_cast<std::size_t>(std::popcount(VP()[w] & mask)) -
                static_cast<std::size_t>(std::popcount(VN()[w] & mask));
        }
        return d;
    }
};

}  // namespace quaymark::fusion::detail
