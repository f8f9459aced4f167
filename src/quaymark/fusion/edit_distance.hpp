// Levenshtein distance with unit costs on code points, by Hyyrö's bit-vector algorithm.
//
// The row-by-row dynamic programme (D[i][j] = min(D[i-1][j] + 1, D[i][j-1] + 1,
// D[i-1][j-1] + (a_i != b_j))) is computed one text column at a time, with the column held as
// bit vectors of its vertical deltas: bit i of VP (VN) is set when D[i][j] - D[i-1][j] is +1
// (-1). Patterns of up to 64 code points take one machine word; longer ones a row of words with
// the horizontal deltas carried from word to word.
//
// H. Hyyrö, "A bit-vector algorithm for computing Levenshtein and Damerau edit distances",
// Nordic Journal of Computing 10 (2003); after G. Myers, "A fast bit-vector algorithm for
// approximate string matching based on dynamic programming", J. ACM 46 (1999).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quaymark::fusion {

namespace detail {

// Whether a code point has its own entry in the 256-entry match table.
template <class C>
constexpr bool in_table(C c) noexcept {
    if constexpr (sizeof(C) == 1) {
        return true;
    } else {
        return c < 256;
    }
}

// PM, the match vectors of a pattern of at most 64 code points: bit i of PM[c] is set when
// p_i = c. Code points below 256 sit in a table of which only the entries of the pattern's and
// the text's own characters are written (and so only those are read); the few others are
// searched in a short list.
class PatternMatch64 {
  public:
    template <class P, class T>
    void build(std::basic_string_view<P> pattern, std::basic_string_view<T> text) noexcept {
        for (P c : pattern) {
            if (in_table(c)) low_[c] = 0;
        }
        for (T c : text) {
            if (in_table(c)) low_[c] = 0;
        }
        std::uint64_t bit = 1;
        for (P c : pattern) {
            if (in_table(c)) {
                low_[c] |= bit;
            } else {
                std::size_t k = 0;
                while (k < nwide_ && wide_[k] != static_cast<char32_t>(c)) ++k;
                if (k == nwide_) {
                    wide_[nwide_] = static_cast<char32_t>(c);
                    wide_bits_[nwide_++] = 0;
                }
                wide_bits_[k] |= bit;
            }
            bit <<= 1;
        }
    }

    template <class T>
    std::uint64_t get(T c) const noexcept {
        if (in_table(c)) return low_[c];
        for (std::size_t k = 0; k < nwide_; ++k) {
            if (wide_[k] == static_cast<char32_t>(c)) return wide_bits_[k];
        }
        return 0;
    }

  private:
    std::uint64_t low_[256];
    char32_t wide_[64];
    std::uint64_t wide_bits_[64];
    std::size_t nwide_ = 0;
};

#if defined(__SSE2__)
// PM of a 1-byte pattern of at most 16 code points, computed for each text character by one
// comparison against all pattern bytes at once: no table to build. The pattern is padded with
// zeros; a NUL in the text then also sets bits at and above m, which no step carries down
// (every operation is bitwise, a left shift or an addition), so D[m][j] is unaffected.
class PatternMatch16 {
  public:
    template <class P>
    explicit PatternMatch16(std::basic_string_view<P> pattern) noexcept {
        // Read into two words by loads that stay within the pattern, the second one ending at
        // its end and shifted down so that byte i lands in lane i: a vector load from a buffer
        // just written in parts would wait for those stores to drain (some 8 ns a call).
        const std::size_t m = pattern.size();
        const auto* src = reinterpret_cast<const unsigned char*>(pattern.data());
        std::uint64_t lo = 0, hi = 0;
        if (m >= 8) {
            std::memcpy(&lo, src, 8);
            if (m > 8) {
                std::memcpy(&hi, src + m - 8, 8);
                hi >>= 8 * (16 - m);
            }
        } else if (m >= 4) {
            std::uint32_t a;
            std::memcpy(&a, src, 4);
            lo = a;
            if (m > 4) {
                std::uint32_t b;
                std::memcpy(&b, src + m - 4, 4);
                lo |= std::uint64_t{b >> (8 * (8 - m))} << 32;
            }
        } else {
            for (std::size_t i = 0; i < m; ++i) lo |= std::uint64_t{src[i]} << (8 * i);
        }
        p_ = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    }

    template <class T>
    std::uint64_t get(T c) const noexcept {
        if (!in_table(c)) return 0;
        const __m128i eq = _mm_cmpeq_epi8(_mm_set1_epi8(static_cast<char>(c)), p_);
        return static_cast<std::uint32_t>(_mm_movemask_epi8(eq));
    }

  private:
    __m128i p_;
};
#endif

// PM for a pattern of any length: one word of match bits per 64 pattern positions.
class PatternMatchBlocks {
  public:
    template <class P>
    explicit PatternMatchBlocks(std::basic_string_view<P> pattern)
        : words_((pattern.size() + 63) / 64), low_(words_ * 256, 0) {
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const auto c = static_cast<char32_t>(pattern[i]);
            const std::uint64_t bit = std::uint64_t{1} << (i % 64);
            if (c < 256) {
                low_[(i / 64) * 256 + c] |= bit;
            } else {
                auto [it, added] = wide_index_.try_emplace(c, wide_.size());
                if (added) wide_.resize(wide_.size() + words_, 0);
                wide_[it->second + i / 64] |= bit;
            }
        }
    }

    std::size_t words() const noexcept { return words_; }

    // PM of word `w` for code point `c`.
    std::uint64_t get(std::size_t w, char32_t c) const {
        if (c < 256) return low_[w * 256 + c];
        auto it = wide_index_.find(c);
        return it == wide_index_.end() ? 0 : wide_[it->second + w];
    }

  private:
    std::size_t words_;
    std::vector<std::uint64_t> low_;
    std::unordered_map<char32_t, std::size_t> wide_index_;
    std::vector<std::uint64_t> wide_;
};

// D[m][n] for 1 <= m <= 64: the column of the pattern scanned by the text, with PM from `pm`.
template <class PM, class T>
std::size_t hyyro2003_column(const PM& pm, std::size_t m, std::basic_string_view<T> text) noexcept {
    const unsigned last = static_cast<unsigned>(m - 1);
    // Column 0 is D[i][0] = i: every vertical delta +1.
    std::uint64_t VP = ~std::uint64_t{0};
    std::uint64_t VN = 0;
    std::size_t dist = m;
    for (T c : text) {
        const std::uint64_t X = pm.get(c);
        // D0: the cells with D[i][j] = D[i-1][j-1] (a match, or a delta carried from above).
        const std::uint64_t D0 = (((X & VP) + VP) ^ VP) | X | VN;
        // HP = VN | ~(D0 | VP), kept as its complement: with ~VN known early, the column's
        // longest chain of dependent steps is two operations shorter.
        const std::uint64_t notHP = (D0 | VP) & ~VN;
        const std::uint64_t HN = D0 & VP;
        dist += 1 - ((notHP >> last) & 1);
        dist -= (HN >> last) & 1;
        // Row 0 is D[0][j] = j: the horizontal delta entering the column is +1, so HP << 1
        // takes a 1 in bit 0 and its complement a 0.
        const std::uint64_t notHP1 = notHP << 1;
        VP = (HN << 1) | (~D0 & notHP1);  // HN' | ~(D0 | HP')
        VN = D0 & ~notHP1;                // HP' & D0
    }
    return dist;
}

template <class P, class T>
std::size_t levenshtein_hyyro2003(std::basic_string_view<P> pattern,
                                  std::basic_string_view<T> text) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(P) == 1) {
        if (pattern.size() <= 16)
            return hyyro2003_column(PatternMatch16(pattern), pattern.size(), text);
    }
#endif
    PatternMatch64 pm;
    pm.build(pattern, text);
    return hyyro2003_column(pm, pattern.size(), text);
}

// D[m][n] for any m >= 1, the pattern split into 64-position words; the horizontal deltas of
// each word's last row enter the next word's first row. May throw std::bad_alloc.
template <class P, class T>
std::size_t levenshtein_hyyro2003_block(std::basic_string_view<P> pattern,
                                        std::basic_string_view<T> text) {
    const PatternMatchBlocks pm(pattern);
    const std::size_t words = pm.words();
    const std::size_t m = pattern.size();
    const std::uint64_t last = std::uint64_t{1} << ((m - 1) % 64);
    std::vector<std::uint64_t> VP(words, ~std::uint64_t{0});
    std::vector<std::uint64_t> VN(words, 0);
    std::size_t dist = m;
    for (T ch : text) {
        const auto c = static_cast<char32_t>(ch);
        std::uint64_t HP_carry = 1;
        std::uint64_t HN_carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            // A -1 entering from the word above is a carry into the addition, as in Myers.
            const std::uint64_t X = pm.get(w, c) | HN_carry;
            const std::uint64_t D0 = (((X & VP[w]) + VP[w]) ^ VP[w]) | X | VN[w];
            std::uint64_t HP = VN[w] | ~(D0 | VP[w]);
            std::uint64_t HN = D0 & VP[w];
            const std::uint64_t HP_in = HP_carry;
            const std::uint64_t HN_in = HN_carry;
            if (w + 1 < words) {
                HP_carry = HP >> 63;
                HN_carry = HN >> 63;
            } else {
                HP_carry = (HP & last) != 0;
                HN_carry = (HN & last) != 0;
            }
            HP = (HP << 1) | HP_in;
            HN = (HN << 1) | HN_in;
            VP[w] = HN | ~(D0 | HP);
            VN[w] = HP & D0;
        }
        dist += HP_carry;
        dist -= HN_carry;
    }
    return dist;
}

}  // namespace detail

// The edit distance of `a` and `b`. Common prefixes and suffixes cost nothing and are set aside;
// the shorter remainder is the pattern. Only a pattern longer than 64 code points allocates
// (and may throw std::bad_alloc).
template <class A, class B>
std::size_t edit_distance(std::basic_string_view<A> a, std::basic_string_view<B> b) {
    std::size_t lead = 0;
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
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    if (a.size() <= b.size()) {
        if (a.size() <= 64) return detail::levenshtein_hyyro2003(a, b);
        return detail::levenshtein_hyyro2003_block(a, b);
    }
    if (b.size() <= 64) return detail::levenshtein_hyyro2003(b, a);
    return detail::levenshtein_hyyro2003_block(b, a);
}

}  // namespace quaymark::fusion
