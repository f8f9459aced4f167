// Owner-code registry entries and registry-file lines, on code points.
#pragma once

#include "container_number.hpp"

#include <cstddef>
#include <string_view>

namespace quaymark::boxcode {

// What a normalised entry registers: itself (an owner code), the three codes of a prefix of
// three letters (category identifiers U, J and Z), or nothing.
enum class Entry { owner_code, owner_letters, none };

template <class Ch>
constexpr Entry classify_entry(std::basic_string_view<Ch> s) noexcept {
    if (has_owner_code_shape(s)) return Entry::owner_code;
    if (s.size() == 3 && is_ascii_upper(s[0]) && is_ascii_upper(s[1]) && is_ascii_upper(s[2]))
        return Entry::owner_letters;
    return Entry::none;
}

inline constexpr char kCategories[3] = {'U', 'J', 'Z'};

inline constexpr char32_t kByteOrderMark = 0xFEFF;

// The part of a registry-file line that holds its entry, as [begin, end): a byte-order mark at
// the very start of the file is dropped, everything from the first "#" on is a comment, and
// surrounding whitespace (the host's) is stripped. An empty range means no entry.
struct Span {
    std::size_t begin, end;
    bool empty() const noexcept { return begin == end; }
};

template <class U, class Ch>
constexpr Span entry_of_line(std::basic_string_view<Ch> line, bool first_line) noexcept {
    std::size_t begin = first_line && !line.empty() && line[0] == kByteOrderMark ? 1 : 0;
    std::size_t end = begin;
    while (end < line.size() && line[end] != '#') ++end;
    while (begin < end && U::is_space(line[begin])) ++begin;
    while (end > begin && U::is_space(line[end - 1])) --end;
    return {begin, end};
}

// Whether `code` begins with `prefix`, code point by code point.
template <class A, class B>
constexpr bool starts_with(std::basic_string_view<A> code, std::basic_string_view<B> prefix) {
    if (prefix.size() > code.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (static_cast<char32_t>(code[i]) != static_cast<char32_t>(prefix[i])) return false;
    return true;
}

}  // namespace quaymark::boxcode
