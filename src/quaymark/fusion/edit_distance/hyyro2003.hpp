// Hyyrö's bit-vector step for a pattern of at most 64 code points: one column of the dynamic
// programme as the vertical deltas VP and VN of one machine word, D[m][n] read from them at the
// end; and the short path for two 1-byte readings of at most 16 code points each.
//
// H. Hyyrö, "A bit-vector algorithm for computing Levenshtein and Damerau edit distances",
// Nordic Journal of Computing 10 (2003).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>
#include <utility>

#include "common.hpp"
#include "pattern_match_vector.hpp"

namespace quaymark::fusion::detail {

// The column of a pattern of 1 <= m <= 64 code points, with PM from `pm`, as the text scans it;
// starts at column 0, D[i][0] = i: every vertical delta +1. The distance is not followed column
// by column: D[m][j] is D[0][j] = j plus the vertical deltas of column j, read once at the end.
// That takes the bookkeeping of the bottom row (a third of a step's instructions) out of the
// loop. Rows at and above m may hold anything: no operation carries a bit downwards.
struct Column64 {
    Word VP = ~Word{0};
    Word VN = 0;
    std::size_t columns = 0;  // j

    template <class PM, class T>
    void scan(const PM& pm, std::basic_string_view<T> text) noexcept {
        Word vp = VP, vn = VN;
        for (T c : text) {
            const Word X = pm.get(c);
            // D0: the cells with D[i][j] = D[i-1][j-1] (a match, or a delta carried from above).
            const Word D0 = (((X & vp) + vp) ^ vp) | X | vn;
            // Row 0 is D[0][j] = j: the horizontal delta entering the column is +1, so HP << 1
            // takes a 1 in bit 0, and its complement, ~HP << 1 = ((D0 | VP) << 1) & (~VN << 1),
            // a 0. Kept apart, the two halves of that complement let the new VP be formed in
            // eight dependent operations from the old one (nine through ~HP << 1 itself): ~VN << 1
            // is ready before D0, and ~D0 & (~VN << 1) waits only on D0.
            const Word notVN1 = ~vn << 1;
            const Word B = (D0 | vp) << 1;
            const Word HN1 = (D0 & vp) << 1;
            vp = HN1 | ((~D0 & notVN1) & B);  // HN' | ~(D0 | HP')
            vn = D0 & ~(B & notVN1);          // HP' & D0
        }
        VP = vp;
        VN = vn;
        columns += text.size();
    }

    // D[m][j].
    std::size_t dist(std::size_t m) const noexcept {
        const Word rows = ~Word{0} >> (64 - m);
        return columns + ones(VP & rows) - ones(VN & rows);
    }

    // The set bits of `w`, inline: the x86-64 baseline has no popcnt, and std::popcount then
    // calls the compiler's runtime.
    static std::size_t ones(Word w) noexcept {
        w -= (w >> 1) & 0x5555555555555555u;
        w = (w & 0x3333333333333333u) + ((w >> 2) & 0x3333333333333333u);
        w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
        return static_cast<std::size_t>((w * 0x0101010101010101u) >> 56);
    }
};

// D[m][n] for 1 <= m <= 64, or `stopped`.
template <class PM, class T, class Poll>
std::size_t hyyro2003_column(const PM& pm, std::size_t m, std::basic_string_view<T> text,
                             Budget<Poll>& budget) {
    Column64 column;
    if constexpr (!never_stops<Poll>) {
        while (text.size() > poll_stride) {
            column.scan(pm, text.substr(0, poll_stride));
            text.remove_prefix(poll_stride);
            if (!budget.spend(poll_stride)) return stopped;
        }
    }
    column.scan(pm, text);
    return column.dist(m);
}

template <class P, class T, class Poll>
std::size_t levenshtein_hyyro2003(std::basic_string_view<P> pattern, std::basic_string_view<T> text,
                                  Budget<Poll>& budget) {
#if defined(__SSE2__)
    if constexpr (sizeof(P) == 1) {
        if (pattern.size() <= 16)
            return hyyro2003_column(PatternMatch16(pattern), pattern.size(), text, budget);
    }
#endif
    PatternMatch64 pm;
    pm.build(pattern, text);
    return hyyro2003_column(pm, pattern.size(), text, budget);
}

// The set bits of each byte value.
inline constexpr auto byte_ones = [] {
    struct {
        unsigned char n[256];
        constexpr unsigned char operator[](Word i) const noexcept { return n[i]; }
    } t{};
    for (unsigned i = 0; i < 256; ++i) t.n[i] = static_cast<unsigned char>(std::popcount(i));
    return t;
}();

#if defined(__SSE2__)
// The distance of two 1-byte texts of at most 16 code points each, the common case of readings
// of one number: the common prefix and suffix set aside byte by byte, then one column of the
// shorter remainder, its match vectors from one comparison a text byte and its state in two
// registers, with none of the setup, dispatch or poll of the general path.
inline std::size_t short_distance(std::basic_string_view<unsigned char> a,
                                  std::basic_string_view<unsigned char> b) noexcept {
    std::size_t lead = 0;
    const std::size_t both = std::min(a.size(), b.size());
    while (lead < both && a[lead] == b[lead]) ++lead;
    std::size_t tail = 0;
    while (tail < both - lead && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    a = a.substr(lead, a.size() - lead - tail);
    b = b.substr(lead, b.size() - lead - tail);
    if (a.size() > b.size()) std::swap(a, b);
    if (a.empty()) return b.size();
    const PatternMatch16 pm(a);
    // Column 1 from column 0 (VP all set, VN clear) with those constants folded in: D0 is
    // X | -X (every row from the first match down), and the chain of the step is some five
    // operations in place of eight.
    const Word X = pm.get(b[0]);
    const Word D0 = X | (Word{0} - X);
    Column64 column{.VP = (D0 << 1) | (~D0 & ~Word{1}), .VN = D0 & 1, .columns = 1};
    column.scan(pm, b.substr(1));
    // D[m][n] = n + the vertical deltas of the last column, of at most 16 rows: two table
    // lookups a vector, shorter than any sum of bits at the end of the column's chain.
    const Word rows = ~Word{0} >> (64 - a.size());
    const Word up = column.VP & rows, down = column.VN & rows;
    return b.size() + std::size_t{byte_ones[up & 0xFF]} + byte_ones[up >> 8] -
           byte_ones[down & 0xFF] - byte_ones[down >> 8];
}
#endif

}  // namespace quaymark::fusion::detail
