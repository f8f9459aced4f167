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
// answer, are those of the plain search; combinations that cannot be valid are not built, and
// each one that can is tested by its check digit, reckoned from the changes it makes.
#pragma once

#include "container_number.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

namespace quaymark::boxcode {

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

    // Every reading built below has the shape of a number: the positions it keeps fit as read,
    // those it substitutes fit as substituted. Its validity is then its check digit alone, and
    // the weighted sum of its first ten characters is that of the reading which substitutes
    // the `must` positions only, plus what each chosen position changes.
    auto weighted = [](std::size_t i, char32_t c) {
        const int v = i < 4 ? letter_value(c) : U::decimal_value(c);
        return static_cast<long>(v) << i;
    };
    constexpr std::size_t kCheck = kNumberLength - 1;
    auto at = [&](std::size_t i) { return must & (1u << i) ? value[i] : text[i]; };
    long base = 0;
    for (std::size_t i = 0; i < kCheck; ++i) base += weighted(i, at(i));
    const int digit_kept = U::decimal_value(at(kCheck));
    long change[kNumberLength] = {};
    for (int j = 0; j < nfree; ++j) {
        const auto i = static_cast<std::size_t>(free_positions[j]);
        if (i < kCheck) change[i] = weighted(i, value[i]) - weighted(i, text[i]);
    }
    const int digit_substituted = free & (1u << kCheck) ? U::decimal_value(value[kCheck]) : 0;
    auto reading_of = [&](unsigned mask) {
        std::array<char32_t, kNumberLength> reading = text;
        for (std::size_t i = 0; i < kNumberLength; ++i)
            if (mask & (1u << i)) reading[i] = value[i];
        return reading;
    };

    for (long long n = 1; n <= limit; ++n) {
        if (n < nmust) continue;
        const int k = static_cast<int>(n - nmust);
        if (k > nfree) return none;  // and so for every larger n
        bool found = false;
        unsigned first_mask = 0;
        // The k-combinations of the free positions, in lexicographic order.
        int pick[kNumberLength];
        for (int j = 0; j < k; ++j) pick[j] = j;
        for (;;) {
            unsigned mask = must;
            long sum = base;
            int digit = digit_kept;
            for (int j = 0; j < k; ++j) {
                const auto i = static_cast<std::size_t>(free_positions[pick[j]]);
                mask |= 1u << i;
                if (i < kCheck) {
                    sum += change[i];
                } else {
                    digit = digit_substituted;
                }
            }
            if (sum % 11 % 10 == digit) {
                if (!found) {
                    found = true;
                    first_mask = mask;
                } else if (reading_of(mask) != reading_of(first_mask)) {
                    // A substitute equal to what it replaces makes two choices one reading.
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
