// Normalisation of a recogniser's text to the characters a code is written in, A-Z and 0-9.
//
// Each character is taken in its compatibility form (Unicode NFKC: full-width letters,
// superscript digits), decimal digits of any script are written as ASCII digits, ASCII letters
// upper-cased, and separators, punctuation, symbols (the box lines | [ ] ( ) around a painted
// code) and control and format characters dropped. Any other character (a letter outside A-Z, a
// combining mark) makes the text one that cannot be a code, and so does a character whose
// compatibility form spells more than one (a fraction, a ligature, a roman numeral), which
// would grow the code instead of spelling it.
//
// ASCII is decided here. For other characters the host's Unicode database is asked, through
// `U`: `U::nfkc(c, out)` appends the NFKC form of the one code point (false with the host's
// error set), `U::category(c, code)` writes its two-letter general category (false with the
// host's error set), and `U::is_decimal`, `U::decimal_value` are the host's decimal property.
#pragma once

#include "text.hpp"

#include <cstddef>
#include <string_view>

namespace quaymark::gate {

enum class Folded { text, none, failed };

namespace detail {

// Categories of what the recogniser saw around a code, never part of it.
constexpr bool dropped_category(const char (&code)[2]) noexcept {
    return code[0] == 'Z' || code[0] == 'P' || code[0] == 'S' ||
           (code[0] == 'C' && (code[1] == 'c' || code[1] == 'f'));
}

// One character of a compatibility form: 1 when it adds a character to `out`, 0 when it is
// dropped, -1 when it cannot be in a code, -2 on a host error.
template <class U>
int fold_one(char32_t c, Text& out) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
        return 1;
    }
    if (c >= 'a' && c <= 'z') {
        out.push_back(c - 32);
        return 1;
    }
    if (c < 128) return 0;  // every other ASCII character is a separator, punctuation or control
    if (U::is_decimal(c)) {
        out.push_back(U'0' + static_cast<char32_t>(U::decimal_value(c)));
        return 1;
    }
    char code[2];
    if (!U::category(c, code)) return -2;
    return dropped_category(code) ? 0 : -1;
}

}  // namespace detail

// The A-Z0-9 form of `text` into `out` (cleared first): `text` when there is one, `none` when a
// character cannot belong to a code or nothing is left, `failed` with the host's error set
// (a host query failed, or `poll` stopped a long text for a pending signal). May throw
// std::bad_alloc.
template <class U, class Ch, class Poll>
Folded fold(std::basic_string_view<Ch> text, Text& out, Poll&& poll) {
    out.clear();
    Text compatible;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((i & 0xFFFFF) == 0xFFFFF && !poll()) return Folded::failed;
        const char32_t c = text[i];
        if (c < 128) {
            // An ASCII character is its own compatibility form.
            if (detail::fold_one<U>(c, out) < 0) return Folded::none;
            continue;
        }
        compatible.clear();
        if (!U::nfkc(c, compatible)) return Folded::failed;
        int produced = 0;
        for (char32_t d : compatible.view()) {
            const int added = detail::fold_one<U>(d, out);
            if (added == -2) return Folded::failed;
            if (added < 0) return Folded::none;
            produced += added;
        }
        if (produced > 1) return Folded::none;
    }
    if (out.empty()) return Folded::none;
    out.set_plain();
    return Folded::text;
}

}  // namespace quaymark::gate
