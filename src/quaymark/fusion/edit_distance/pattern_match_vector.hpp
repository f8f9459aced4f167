// PM, the pattern's match vectors: bit i of PM[c] is set when p_i = c (Hyyrö 2003, after Myers
// 1999), for a pattern of one word (PatternMatch64, PatternMatch16) and of any length
// (BlockMatch, one row of words a distinct code point).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common.hpp"

namespace quaymark::fusion::detail {

// PM, the match vectors of a pattern of at most 64 code points: bit i of PM[c] is set when
// p_i = c. Code points below 256 sit in a table of which, for a short text, only the entries of
// the pattern's and the text's own characters are written (and so only those are read); the
// others in a small open-addressing table, at most half full.
class PatternMatch64 {
  public:
    template <class P, class T>
    void build(std::basic_string_view<P> pattern, std::basic_string_view<T> text) noexcept {
        if (text.size() > 256) {
            std::memset(low_, 0, sizeof low_);
        } else {
            for (T c : text) {
                if (in_table(c)) low_[c] = 0;
            }
        }
        std::size_t wide = 0;
        for (P c : pattern) {
            if (in_table(c)) {
                low_[c] = 0;
            } else {
                ++wide;
            }
        }
        if (wide > 0) {
            const unsigned bits = std::bit_width(2 * wide - 1);  // 2 * wide <= 2^bits <= 128
            shift_ = 32 - bits;
            mask_ = (std::size_t{1} << bits) - 1;
            std::memset(keys_, 0, (mask_ + 1) * sizeof keys_[0]);
        }
        std::uint64_t bit = 1;
        for (P c : pattern) {
            if (in_table(c)) {
                low_[c] |= bit;
            } else {
                std::size_t k = slot(static_cast<char32_t>(c));
                if (keys_[k] == 0) {
                    keys_[k] = static_cast<char32_t>(c);
                    bits_[k] = 0;
                }
                bits_[k] |= bit;
            }
            bit <<= 1;
        }
    }

    template <class T>
    std::uint64_t get(T c) const noexcept {
        if (in_table(c)) return low_[c];
        if (mask_ == 0) return 0;
        const std::size_t k = slot(static_cast<char32_t>(c));
        return keys_[k] == static_cast<char32_t>(c) ? bits_[k] : 0;
    }

  private:
    // The slot of `c` (256 or more), or the empty one where it would go (0 is no such key).
    std::size_t slot(char32_t c) const noexcept {
        std::size_t k = (std::uint32_t{c} * 0x9E3779B1u) >> shift_;
        while (keys_[k] != c && keys_[k] != 0) k = (k + 1) & mask_;
        return k;
    }

    std::uint64_t low_[256];
    char32_t keys_[128];
    std::uint64_t bits_[128];
    unsigned shift_ = 31;
    std::size_t mask_ = 0;  // 0: no code point of 256 or more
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
        // Read by loads that stay within the pattern, the last one ending at its end and shifted
        // down so that byte i lands in lane i, and put together in vector registers: a vector
        // load from a buffer just written in parts would wait for those stores to drain (some
        // 8 ns a call), and even a whole word through a stack slot can wait on an unrelated
        // store 4 KiB away, as where the stack lies changes (some 13 ns).
        const std::size_t m = pattern.size();
        const auto* src = reinterpret_cast<const unsigned char*>(pattern.data());
        if (m >= 8) {
            const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
            if (m == 8) {
                p_ = lo;
            } else {
                const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + m - 8));
                const __m128i hi =
                    _mm_srl_epi64(last, _mm_cvtsi32_si128(static_cast<int>(8 * (16 - m))));
                p_ = _mm_unpacklo_epi64(lo, hi);
            }
        } else if (m >= 4) {
            std::uint32_t a;
            std::memcpy(&a, src, 4);
            if (m == 4) {
                p_ = _mm_cvtsi32_si128(static_cast<int>(a));
            } else {
                std::uint32_t b;
                std::memcpy(&b, src + m - 4, 4);
                p_ = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)),
                                        _mm_cvtsi32_si128(static_cast<int>(b >> (8 * (8 - m)))));
            }
        } else {
            std::uint32_t lo = 0;
            for (std::size_t i = 0; i < m; ++i) lo |= std::uint32_t{src[i]} << (8 * i);
            p_ = _mm_cvtsi32_si128(static_cast<int>(lo));
        }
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

// PM for a pattern of any length, as rows of words: row r, word w at words() * r + w holds the
// match bits of pattern positions 64w to 64w + 63 for the r-th distinct code point of the
// pattern; row 0 is all zeros, the row of every code point the pattern lacks. A text character
// is turned into its row once per column, not once per word, and a column reads its row's
// words in order. The pad of zero words at each end lets the skewed reads of the wavefront run
// up to `pad` words past the first or the last row. May throw std::bad_alloc.
class BlockMatch {
  public:
    static constexpr std::size_t pad = 16;

    template <class P>
    explicit BlockMatch(std::basic_string_view<P> pattern) : words_((pattern.size() + 63) / 64) {
        if constexpr (sizeof(P) > 1) {
            std::size_t wide = 0;
            for (P c : pattern) wide += c >= 256;
            if (wide > 0) {
                const std::size_t slots = std::bit_ceil(2 * wide);
                slots_.assign(slots, Slot{});
                shift_ = 64 - std::countr_zero(slots);
            }
        }
        std::uint32_t rows = 1;
        for (P c : pattern) {
            std::uint32_t& id = in_table(c) ? low_[c] : slot(static_cast<char32_t>(c)).id;
            if (id == 0) id = rows++;
        }
        bits_.assign(2 * pad + std::size_t{rows} * words_, 0);
        Word* const base = bits_.data() + pad;
        for (std::size_t i = 0; i < pattern.size(); ++i)
            base[id_of(pattern[i]) * words_ + i / 64] |= Word{1} << (i % 64);
    }

    std::size_t words() const noexcept { return words_; }

    // The row of the code points the pattern lacks.
    const Word* zero_row() const noexcept { return bits_.data() + pad; }

    // The words() words of PM[c].
    template <class T>
    const Word* row(T c) const noexcept {
        return bits_.data() + pad + id_of(c) * words_;
    }

  private:
    struct Slot {
        char32_t key = 0;  // 0: empty (such a code point has its entry in low_)
        std::uint32_t id = 0;
    };

    // The slot of `c` (at least 256), claimed for it when it has none.
    Slot& slot(char32_t c) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(c);
        while (slots_[i].key != c && slots_[i].key != 0) i = (i + 1) & mask;
        slots_[i].key = c;
        return slots_[i];
    }

    std::size_t hash(char32_t c) const noexcept {
        return static_cast<std::size_t>((Word{c} * 0x9E3779B97F4A7C15u) >> shift_);
    }

    template <class T>
    std::size_t id_of(T c) const noexcept {
        if (in_table(c)) return low_[c];
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(static_cast<char32_t>(c));; i = (i + 1) & mask) {
            if (slots_[i].key == static_cast<char32_t>(c)) return slots_[i].id;
            if (slots_[i].key == 0) return 0;
        }
    }

    std::size_t words_;
    std::vector<Word> bits_;
    std::uint32_t low_[256] = {};
    std::vector<Slot> slots_;  // open addressing, for code points of 256 and more
    int shift_ = 63;
};

}  // namespace quaymark::fusion::detail
