// Normalisation and the shape and validity of container numbers, on code points.
#pragma once

#include "check_digit.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quaymark::boxcode {

// A number: the owner code (three letters and the category), six digits of serial and the check
// digit.
inline constexpr std::size_t kOwnerCodeLength = 4;
inline constexpr std::size_t kNumberLength = 11;

constexpr bool is_ascii_upper(char32_t c) noexcept {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_category(char32_t c) noexcept {
    return c == 'U' || c == 'J' || c == 'Z';
}

// Normalisation removes every `[\s\-]`: the host's whitespace and the hyphen-minus.
template <class U>
constexpr bool is_separator(char32_t c) noexcept {
    return c == '-' || U::is_space(c);
}

// `[A-Z]{3}[UJZ]\d{7}` over the whole text, `\d` being any decimal digit of the host.
template <class U, class Ch>
constexpr bool has_container_shape(std::basic_string_view<Ch> s) noexcept {
    if (s.size() != 11) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (!is_ascii_upper(s[i])) return false;
    if (!is_category(s[3])) return false;
    for (std::size_t i = 4; i < 11; ++i)
        if (!U::is_decimal(s[i])) return false;
    return true;
}

// `[A-Z]{3}[UJZ]` over the whole text.
template <class Ch>
constexpr bool has_owner_code_shape(std::basic_string_view<Ch> s) noexcept {
    return s.size() == 4 && is_ascii_upper(s[0]) && is_ascii_upper(s[1]) && is_ascii_upper(s[2]) &&
           is_category(s[3]);
}

// What each byte, read as an ASCII character once upper-cased, may be in an owner code: a
// letter (1), a category letter as well (2).
inline constexpr std::array<unsigned char, 256> kOwnerCodeRoles = [] {
    std::array<unsigned char, 256> roles{};
    for (char32_t c = 0; c < 128; ++c) {
        const char32_t upper = c >= 'a' && c <= 'z' ? c - 32 : c;
        roles[c] = static_cast<unsigned char>((is_ascii_upper(upper) ? 1 : 0) |
                                              (is_category(upper) ? 2 : 0));
    }
    return roles;
}();

// The same shape of four ASCII characters as they stand, letters of either case: what the
// normalised text has. A separator among four characters leaves too few, and every other
// character that normalisation keeps is no letter.
template <class Byte>
constexpr bool ascii_owner_code_shape(const Byte* s) noexcept {
    const auto role = [s](int i) { return kOwnerCodeRoles[static_cast<unsigned char>(s[i])]; };
    return (role(0) & role(1) & role(2) & (role(3) >> 1) & 1) != 0;
}
static_assert(ascii_owner_code_shape("CSQU") && ascii_owner_code_shape("csqz") &&
              !ascii_owner_code_shape("CSQA") && !ascii_owner_code_shape("CS U"));

// A normalised text that has the shape of a container number and carries its check digit.
template <class U, class Ch>
constexpr bool is_valid_normalized(std::basic_string_view<Ch> s) noexcept {
    if (!has_container_shape<U>(s)) return false;
    const CheckDigit cd = check_digit_of<U>(s.substr(0, 10));
    return cd.status == CheckDigit::Status::ok && cd.digit == U::decimal_value(s[10]);
}

// The same test for eleven ASCII characters, where `\d` is 0 to 9 and every letter of the
// shape is a capital: one pass, no character-class queries.
constexpr bool is_valid_ascii_number_bytewise(const unsigned char* s) noexcept {
    if (!is_ascii_upper(s[0]) || !is_ascii_upper(s[1]) || !is_ascii_upper(s[2]) ||
        !is_category(s[3]))
        return false;
    unsigned total = static_cast<unsigned>(letter_value(s[0]) + 2 * letter_value(s[1]) +
                                           4 * letter_value(s[2]) + 8 * letter_value(s[3]));
    for (unsigned i = 4; i < 11; ++i) {
        if (static_cast<unsigned>(s[i] - '0') > 9) return false;
    }
    for (unsigned i = 4; i < 10; ++i) total += static_cast<unsigned>(s[i] - '0') << i;
    return total % 11 % 10 == static_cast<unsigned>(s[10] - '0');
}

namespace detail {

// The top bit of each byte of `w` that lies in [lo, hi] (both below 0x80): the bytes are
// compared with their top bit cleared, so that no sum carries into the next byte, and a byte
// that had it set never counts.
constexpr std::uint64_t bytes_within(std::uint64_t w, unsigned char lo, unsigned char hi) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const std::uint64_t low7 = w & ~kHigh;
    return (low7 + kOnes * (0x80 - lo)) & ~(low7 + kOnes * (0x7F - hi)) & ~w & kHigh;
}

}  // namespace detail

// The same, with the characters read as two words (the letters and the category, the category
// and the digits): the digits are checked at once and summed in 16-bit lanes, pairs first.
inline bool is_valid_ascii_number(const unsigned char* s) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
        return is_valid_ascii_number_bytewise(s);
    } else {
        std::uint32_t head;  // s[0..3]
        std::uint64_t tail;  // s[3..10]
        std::memcpy(&head, s, sizeof head);
        std::memcpy(&tail, s + 3, sizeof tail);
        // Three capitals, then a category letter, then seven digits.
        if ((detail::bytes_within(head, 'A', 'Z') & 0x808080) != 0x808080 || !is_category(s[3]))
            return false;
        if ((detail::bytes_within(tail, '0', '9') | 0x80) != 0x8080808080808080) return false;
        // The digits s[4..9], d4 to d9, weighted 2**i: 16 (p0 + 4 p1 + 16 p2) for the pairs
        // p0 = d4 + 2 d5, p1 = d6 + 2 d7, p2 = d8 + 2 d9, made in 16-bit lanes. A product with
        // the weights in reverse lanes (16, 4, 1) sums them in the third lane; no lane of it
        // exceeds 16 bits.
        const std::uint64_t digits = (tail >> 8) - 0x0030303030303030;
        const std::uint64_t pairs =
            (digits & 0x000000FF00FF00FF) + 2 * ((digits >> 8) & 0x000000FF00FF00FF);
        const unsigned weighted = static_cast<unsigned>(
            (pairs * (16 + (std::uint64_t{4} << 16) + (std::uint64_t{1} << 32))) >> 32 & 0xFFFF);
        // The letters are capitals: their values straight from the table.
        const auto value = [s](int i) {
            return static_cast<unsigned>(kLetterValues[static_cast<std::size_t>(s[i] - 'A')]);
        };
        const unsigned total =
            value(0) + 2 * value(1) + 4 * value(2) + 8 * value(3) + 16 * weighted;
        return total % 11 % 10 == static_cast<unsigned>(s[10] - '0');
    }
}

// Whether eight ASCII bytes (each below 0x80) are all capitals or digits, a byte at a time in
// one word: a byte plus (0x80 - lo) reaches 0x80 exactly when it is at least lo, and no sum of
// an ASCII byte carries into the next one.
constexpr bool capitals_or_digits(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const std::uint64_t digit = (w + kOnes * (0x80 - '0')) & ~(w + kOnes * (0x80 - '9' - 1));
    const std::uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1));
    return ((digit | upper) & kHigh) == kHigh;
}

// Whether eleven ASCII characters (each below 0x80) are all capitals and digits: a text that
// normalisation leaves as it is.
inline bool is_normal_ascii11(const unsigned char* s) noexcept {
    std::uint64_t head, tail;  // s[0..7], s[3..10]
    std::memcpy(&head, s, sizeof head);
    std::memcpy(&tail, s + 3, sizeof tail);
    return capitals_or_digits(head) && capitals_or_digits(tail);
}

}  // namespace quaymark::boxcode
