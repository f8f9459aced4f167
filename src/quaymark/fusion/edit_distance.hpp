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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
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

using Word = std::uint64_t;

// What a computation that the host's poll stopped returns in place of a distance (no distance
// comes near it: one is at most the length of the longer text).
inline constexpr std::size_t stopped = ~std::size_t{0};

// The work between two polls, in word steps (one word of one column, a few tenths of a
// nanosecond to two nanoseconds each): a fraction of a millisecond to a millisecond.
inline constexpr std::size_t poll_stride = std::size_t{1} << 19;

// The poll of the calls without one: never stops, and compiles to nothing.
struct GoOn {
    constexpr bool operator()() const noexcept { return true; }
};

template <class Poll>
inline constexpr bool never_stops = std::is_same_v<std::remove_cv_t<Poll>, GoOn>;

// Counts the work done, and asks `poll` whether to go on each time another poll_stride word
// steps are done.
template <class Poll>
class Budget {
  public:
    explicit Budget(Poll& poll) noexcept : poll_(poll) {}

    // False when the host asks to stop.
    bool spend(std::size_t steps) {
        if constexpr (never_stops<Poll>) {
            (void)steps;
            return true;
        } else {
            if (steps < left_) {
                left_ -= steps;
                return true;
            }
            left_ = poll_stride;
            return static_cast<bool>(poll_());
        }
    }

  private:
    Poll& poll_;
    std::size_t left_ = poll_stride;
};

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
__attribute__((target("avx2"))) std::size_t band_strips_avx2(const BlockMatch& pm, const Band& band,
                                                             const T* text, std::size_t j,
                                                             std::size_t end, BandColumn& col,
                                                             Budget<Poll>& budget) {
    return band_strips<4, V>(pm, band, text, j, end, col, budget);
}

template <int V, class T, class Poll>
__attribute__((target("avx2"))) std::size_t band_window_avx2(const BlockMatch& pm, const Band& band,
                                                             std::basic_string_view<T> text,
                                                             Budget<Poll>& budget) {
    return band_window<4, V>(pm, band, text, budget);
}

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
