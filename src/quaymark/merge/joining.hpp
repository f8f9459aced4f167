// Joining an owner-code fragment and a serial fragment: the lengths that take part and the
// completion of a 6-character serial by its check digit, on code points.
#pragma once

#include "../boxcode/container_number.hpp"

#include <cstddef>
#include <string_view>

namespace quaymark::merge {

// A 4-character owner code joins a 7-character serial (six digits and the check digit) as it
// stands; a 6-character serial, whose check digit is missing or unread, gets it computed.
using boxcode::kNumberLength;
inline constexpr std::size_t kOwnerLength = boxcode::kOwnerCodeLength;
inline constexpr std::size_t kSerialLength = kNumberLength - kOwnerLength;
inline constexpr std::size_t kSerialWithoutCheckDigit = kSerialLength - 1;

enum class Completion {
    valid,      // the completed number is a valid container number
    invalid,    // it carries its check digit but lacks the layout of a number
    no_value,   // a character has no value, so there is no check digit
    not_plain,  // trimming or upper-casing would change the text: left to the general path
};

// Writes `owner` + `serial` + their check digit into `out` (kNumberLength characters) for
// ASCII text. The check digit is that of the text as it stands, so text that the check-digit
// rule would first trim or upper-case is reported `not_plain` and not completed.
template <class U, class Ch>
constexpr Completion complete_ascii(std::basic_string_view<Ch> owner,
                                    std::basic_string_view<Ch> serial, Ch* out) noexcept {
    std::size_t k = 0;
    for (Ch c : owner) out[k++] = c;
    for (Ch c : serial) out[k++] = c;
    for (std::size_t i = 0; i < k; ++i) {
        if (U::is_space(out[i]) || (out[i] >= 'a' && out[i] <= 'z')) return Completion::not_plain;
    }
    const std::basic_string_view<Ch> code10(out, k);
    const boxcode::CheckDigit cd = boxcode::check_digit_of<U>(code10);
    if (cd.status != boxcode::CheckDigit::Status::ok) return Completion::no_value;
    out[k] = static_cast<Ch>('0' + cd.digit);
    const std::basic_string_view<Ch> number(out, k + 1);
    return boxcode::is_valid_normalized<U>(number) ? Completion::valid : Completion::invalid;
}

}  // namespace quaymark::merge
