// What a normalised reading can be, judged by its shape alone: a container number (letters,
// then digits, a few misfits allowed), a size-type code (a known length and height, a type
// letter, a subtype digit).
#pragma once

#include "text.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace quaymark::gate {

inline constexpr std::size_t kNumberLength = 11;
inline constexpr std::size_t kSizeTypeLength = 4;
// An owner code cut off: the serial and the check digit, read alone.
inline constexpr std::size_t kSerialAndCheck = 7;
// Characters of a number's text that may fit their place neither as read nor swapped.
inline constexpr int kNumberMisfits = 2;
inline constexpr int kSizeTypeMisfits = 1;

inline constexpr std::u32string_view kLetters = U"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::u32string_view kDigits = U"0123456789";

// The recogniser's digit/letter confusions, as boxcode's repair swaps them; 0 for none.
constexpr char32_t partner(char32_t c) noexcept {
    switch (c) {
        case '0':
            return 'O';
        case 'O':
            return '0';
        case '1':
            return 'I';
        case 'I':
            return '1';
        case '2':
            return 'Z';
        case 'Z':
            return '2';
        case '5':
            return 'S';
        case 'S':
            return '5';
        case '6':
            return 'G';
        case 'G':
            return '6';
        case '8':
            return 'B';
        case 'B':
            return '8';
        default:
            return 0;
    }
}

// Whether a character belongs among `allowed` as read or after its confusable swap.
constexpr bool fits(char32_t c, std::u32string_view allowed) noexcept {
    if (allowed.find(c) != std::u32string_view::npos) return true;
    const char32_t p = partner(c);
    return p != 0 && allowed.find(p) != std::u32string_view::npos;
}

namespace detail {
// `fits` among the letters and among the digits, for every ASCII character: bit 0 and bit 1.
inline constexpr auto kFitsPlace = [] {
    std::array<unsigned char, 128> table{};
    for (char32_t c = 0; c < 128; ++c)
        table[c] =
            static_cast<unsigned char>((fits(c, kLetters) ? 1 : 0) | (fits(c, kDigits) ? 2 : 0));
    return table;
}();
}  // namespace detail

// Whether a text of `shortest` to `longest` characters reads as an owner code's letters, then
// digits, but for at most two characters that fit their place neither as read nor swapped.
inline bool number_shaped(const Text& text, std::size_t shortest, std::size_t longest) noexcept {
    if (text.size() < shortest || text.size() > longest) return false;
    int misfits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        const unsigned place = i < 4 ? 1 : 2;
        misfits +=
            c < 128 ? !(detail::kFitsPlace[c] & place) : !fits(c, i < 4 ? kLetters : kDigits);
    }
    return misfits <= kNumberMisfits;
}

// Ten characters are an owner code and serial whose check digit went unread.
inline bool can_be_number(const Text& text) noexcept {
    return number_shaped(text, kNumberLength - 1, kNumberLength);
}

// The characters a size-type code may hold at its first two places: the keys of boxcode's
// length and height tables as they stand, every character of every key.
struct SizePlaces {
    Text lengths;
    Text heights;
};

inline bool can_be_size_type(const Text& text, const SizePlaces& places) noexcept {
    if (text.size() != kSizeTypeLength) return false;
    const std::u32string_view allowed[] = {places.lengths.view(), places.heights.view(), kLetters,
                                           kDigits};
    int misfits = 0;
    for (std::size_t i = 0; i < kSizeTypeLength; ++i) {
        if (!fits(text[i], allowed[i])) ++misfits;
    }
    return misfits <= kSizeTypeMisfits;
}

}  // namespace quaymark::gate
