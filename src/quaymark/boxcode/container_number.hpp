// Normalisation and the shape and validity of container numbers, on code points.
#pragma once

#include "check_digit.hpp"

#include <array>

namespace quaymark::boxcode {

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
constexpr bool is_valid_ascii_number(const unsigned char* s) noexcept {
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

}  // namespace quaymark::boxcode
