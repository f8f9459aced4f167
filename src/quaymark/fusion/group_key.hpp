// The capture key of an image file name, on code points: the images of one gate capture share
// the prefix of their names up to the second "-" ("1-122700001" of "1-122700001-OCR-AH-A01.jpg").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quaymark::fusion {

struct Span {
    std::size_t begin;
    std::size_t end;
};

namespace detail {

// Index of the first `c` in p[from, to), or `to`; 1-byte text by the C library's search.
template <class Ch>
std::size_t find_first(const Ch* p, std::size_t from, std::size_t to, Ch c) noexcept {
    if constexpr (sizeof(Ch) == 1) {
        const void* hit = std::memchr(p + from, c, to - from);
        return hit ? static_cast<std::size_t>(static_cast<const Ch*>(hit) - p) : to;
    } else {
        while (from < to && p[from] != c) ++from;
        return from;
    }
}

// Index of the last `c` in p[from, to), or `none`.
template <class Ch>
std::size_t find_last(const Ch* p, std::size_t from, std::size_t to, Ch c,
                      std::size_t none) noexcept {
    if constexpr (sizeof(Ch) == 1) {
        const void* hit = memrchr(p + from, c, to - from);
        return hit ? static_cast<std::size_t>(static_cast<const Ch*>(hit) - p) : none;
    } else {
        while (to > from) {
            if (p[--to] == c) return to;
        }
        return none;
    }
}

// The same, for a character that is mostly within a few places of where the search starts (the
// "." of an extension, the first "-" of a key): those are compared in place first.
template <class Ch>
std::size_t find_first_near(const Ch* p, std::size_t from, std::size_t to, Ch c) noexcept {
    for (const std::size_t near = to - from > 4 ? from + 4 : to; from < near; ++from)
        if (p[from] == c) return from;
    return from == to ? to : find_first(p, from, to, c);
}

template <class Ch>
std::size_t find_last_near(const Ch* p, std::size_t from, std::size_t to, Ch c,
                           std::size_t none) noexcept {
    for (const std::size_t near = to - from > 4 ? to - 4 : from; to > near;)
        if (p[--to] == c) return to;
    return to == from ? none : find_last(p, from, to, c, none);
}

}  // namespace detail

// Where the key lies in `name`:
// - the final path component: everything after the last "/";
// - its stem: without the last "." and what follows, unless every character before that "."
//   is a "." too (leading dots are no extension);
// - the key: what "([^-]+-[^-]+)" matches at the start of the stem (text up to the second "-",
//   when the stem starts with something other than "-" and its first "-" is followed by
//   something other than "-"), else the whole stem.
template <class Ch>
Span group_key_span(std::basic_string_view<Ch> name) noexcept {
    const Ch* p = name.data();
    const std::size_t n = name.size();
    const std::size_t slash = detail::find_last(p, 0, n, Ch('/'), n);
    const std::size_t begin = slash == n ? 0 : slash + 1;
    const std::size_t dot = detail::find_last_near(p, begin, n, Ch('.'), n);
    std::size_t stem_end = n;
    if (dot != n) {
        for (std::size_t i = begin; i < dot; ++i) {
            if (p[i] != Ch('.')) {
                stem_end = dot;
                break;
            }
        }
    }
    if (begin < stem_end && p[begin] != Ch('-')) {
        const std::size_t first = detail::find_first_near(p, begin + 1, stem_end, Ch('-'));
        if (first + 1 < stem_end && p[first + 1] != Ch('-'))
            return {begin, detail::find_first(p, first + 2, stem_end, Ch('-'))};
    }
    return {begin, stem_end};
}

// The same for a name of at most 32 characters given as bit masks, bit i for character i: where
// it has a "/", a "." and a "-". One pass over the masks in place of searches of the text.
constexpr Span group_key_span(std::uint32_t slashes, std::uint32_t dots, std::uint32_t dashes,
                              std::size_t n) noexcept {
    const auto below = [](std::size_t i) { return i >= 32 ? ~0u : (1u << i) - 1; };
    const std::size_t begin =
        slashes ? static_cast<std::size_t>(32 - std::countl_zero(slashes)) : 0;
    const std::uint32_t name_dots = dots & ~below(begin);
    std::size_t stem_end = n;
    if (name_dots) {
        const auto dot = static_cast<std::size_t>(31 - std::countl_zero(name_dots));
        // Not an extension when every character before the dot is a dot.
        if (~dots & below(dot) & ~below(begin)) stem_end = dot;
    }
    const std::uint32_t stem_dashes = dashes & below(stem_end);
    if (begin < stem_end && !(stem_dashes >> begin & 1)) {
        const std::uint32_t after = stem_dashes & ~below(begin + 1);
        if (after) {
            const auto first = static_cast<std::size_t>(std::countr_zero(after));
            if (first + 1 < stem_end && !(stem_dashes >> (first + 1) & 1)) {
                const std::uint32_t rest = stem_dashes & ~below(first + 2);
                return {begin, rest ? static_cast<std::size_t>(std::countr_zero(rest)) : stem_end};
            }
        }
    }
    return {begin, stem_end};
}

}  // namespace quaymark::fusion
