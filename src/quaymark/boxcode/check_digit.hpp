// ISO 6346 character values and the check digit, on code points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quaymark::boxcode {

// A=10 upward, skipping every multiple of 11: a multiple of 11 as a letter's value would make
// that letter indistinguishable from a shifted one under the weighted sum modulo 11.
inline constexpr std::array<int, 26> kLetterValues = [] {
    std::array<int, 26> values{};
    int value = 10;
    for (auto& v : values) {
        if (value % 11 == 0) ++value;
        v = value++;
    }
    return values;
}();

// The value of an ASCII capital, or -1 for any other code point.
constexpr int letter_value(char32_t c) noexcept {
    return c >= 'A' && c <= 'Z' ? kLetterValues[c - 'A'] : -1;
}

// Each byte's value as the check digit reads it once the text is upper-cased: a letter of either
// case by its capital's value, a digit by its decimal value. Any other byte is kNoValue, so
// negative that ten weighted values can never make up for it.
inline constexpr int kNoValue = -(1 << 20);
inline constexpr std::array<int, 256> kAsciiCharValues = [] {
    std::array<int, 256> values{};
    for (int c = 0; c < 256; ++c) {
        const int capital = c >= 'a' && c <= 'z' ? c - 32 : c;
        const int letter = letter_value(static_cast<char32_t>(capital));
        values[static_cast<std::size_t>(c)] = c >= '0' && c <= '9' ? c - '0'
                                              : letter >= 0        ? letter
                                                                   : kNoValue;
    }
    return values;
}();

// The check digit of ten bytes that are ASCII letters (either case) and digits, or -1 when any
// other byte is among them: what check_digit_of answers for their upper-cased text when it is ok.
constexpr int ascii_check_digit(const unsigned char* s) noexcept {
    int total = 0;  // the sum of value * 2**position, doubled from the last position down
    for (int i = 10; i-- > 0;) total = 2 * total + kAsciiCharValues[s[i]];
    return total < 0 ? -1 : total % 11 % 10;
}
static_assert(kNoValue * 1023 < 0 && kNoValue + 38 * 1023 < 0, "a byte without a value shows");

struct CheckDigit {
    enum class Status { ok, wrong_length, unknown_character, no_decimal_value };
    Status status;
    int digit;          // 0 to 9 when ok
    std::size_t index;  // the offending character otherwise
};

// The check digit of a trimmed, upper-cased owner code + serial. `U` supplies the host's
// Unicode classes. The first offending character from the left is reported.
template <class U, class Ch>
constexpr CheckDigit check_digit_of(std::basic_string_view<Ch> code10) noexcept {
    using S = CheckDigit::Status;
    if (code10.size() != 10) return {S::wrong_length, 0, 0};
    long total = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        const char32_t c = code10[i];
        int value;
        if (U::is_alpha(c)) {
            value = letter_value(c);
            if (value < 0) return {S::unknown_character, 0, i};
        } else if (U::is_digit(c)) {
            // A digit without a decimal value (a superscript two) is rejected by int() itself.
            value = U::decimal_value(c);
            if (value < 0) return {S::no_decimal_value, 0, i};
        } else {
            return {S::unknown_character, 0, i};
        }
        total += static_cast<long>(value) << i;
    }
    return {S::ok, static_cast<int>(total % 11 % 10), 0};
}

}  // namespace quaymark::boxcode
