// Confusable-character repair of an 11-character reading, on code points.
//
// The search of the rule: for n = 1, 2, ... up to the limit, substitute every combination of n
// substitutable positions; the first n that yields any valid reading decides, by whether the
// valid readings (as texts) are one or several.
//
// Validity is shape (a letter A-Z at 0-2, U/J/Z at 3, a decimal digit at 4-10) and check digit,
// and shape is a property of each position alone. So a valid reading must substitute every
// position whose character is out of shape (`must`) and none whose substitute is (`bad`); only
// the remaining substitutable positions (`free`) are combined. The readings found, and thus the
// answer, are those of the plain search; combinations that cannot be valid are not built.
#pragma once

#include "container_number.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

namespace quaymark::boxcode {

inline constexpr std::size_t kNumberLength = 11;

struct RepairOutcome {
    enum class Kind { found, ambiguous, none };
    Kind kind;
    int substitutions;   // when found
    unsigned positions;  // when found: bit i set where the reading substitutes position i
};

template <class U>
constexpr bool fits_position(std::size_t i, char32_t c) noexcept {
    if (i < 3) return is_ascii_upper(c);
    if (i == 3) return is_category(c);
    return U::is_decimal(c);
}

// `text` is a normalised 11-character reading, `value[i]` the substitute for position i where
// bit i of `substitutable` is set; substitutes are normalised characters (a reading made of them
// is its own normal form). `limit` is the largest number of substitutions to try.
template <class U>
RepairOutcome repair_search(const std::array<char32_t, kNumberLength>& text,
                            const std::array<char32_t, kNumberLength>& value,
                            unsigned substitutable, long long limit) noexcept {
    using K = RepairOutcome::Kind;
    constexpr RepairOutcome none{K::none, 0, 0};
    unsigned must = 0, free = 0;
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        const unsigned bit = 1u << i;
        const bool sub = substitutable & bit;
        if (!fits_position<U>(i, text[i])) {
            if (!sub || !fits_position<U>(i, value[i])) return none;
            must |= bit;
        } else if (sub && fits_position<U>(i, value[i])) {
            free |= bit;
        }
    }
    int free_positions[kNumberLength];
    int nfree = 0;
    for (int i = 0; i < static_cast<int>(kNumberLength); ++i)
        if (free & (1u << i)) free_positions[nfree++] = i;
    const int nmust = std::popcount(must);

    for (long long n = 1; n <= limit; ++n) {
        if (n < nmust) continue;
        const int k = static_cast<int>(n - nmust);
        if (k > nfree) return none;  // and so for every larger n
        bool found = false;
        std::array<char32_t, kNumberLength> first{};
        unsigned first_mask = 0;
        // The k-combinations of the free positions, in lexicographic order.
        int pick[kNumberLength];
        for (int j = 0; j < k; ++j) pick[j] = j;
        for (;;) {
            unsigned mask = must;
            for (int j = 0; j < k; ++j) mask |= 1u << free_positions[pick[j]];
            std::array<char32_t, kNumberLength> reading = text;
            for (std::size_t i = 0; i < kNumberLength; ++i)
                if (mask & (1u << i)) reading[i] = value[i];
            if (is_valid_normalized<U>(std::u32string_view(reading.data(), reading.size()))) {
                if (!found) {
                    found = true;
                    first = reading;
                    first_mask = mask;
                } else if (reading != first) {
                    return {K::ambiguous, 0, 0};
                }
            }
            int j = k - 1;
            while (j >= 0 && pick[j] == nfree - k + j) --j;
            if (j < 0) break;
            ++pick[j];
            for (int l = j + 1; l < k; ++l) pick[l] = pick[l - 1] + 1;
        }
        if (found) return {K::found, static_cast<int>(n), first_mask};
    }
    return none;
}

}  // namespace quaymark::boxcode
