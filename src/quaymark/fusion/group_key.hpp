// The capture key of an image file name, on code points: the images of one gate capture share
// the prefix of their names up to the second "-" ("1-122700001" of "1-122700001-OCR-AH-A01.jpg").
#pragma once

#include <cstddef>
#include <string_view>

namespace quaymark::fusion {

struct Span {
    std::size_t begin;
    std::size_t end;
};

// Where the key lies in `name`:
// - the final path component: everything after the last "/";
// - its stem: without the last "." and what follows, unless every character before that "."
//   is a "." too (leading dots are no extension);
// - the key: what "([^-]+-[^-]+)" matches at the start of the stem (text up to the second "-",
//   when the stem starts with something other than "-" and its first "-" is followed by
//   something other than "-"), else the whole stem.
template <class Ch>
Span group_key_span(std::basic_string_view<Ch> name) noexcept {
    constexpr std::size_t none = std::basic_string_view<Ch>::npos;
    const std::size_t slash = name.rfind(Ch('/'));
    const std::size_t begin = slash == none ? 0 : slash + 1;
    const std::basic_string_view<Ch> component = name.substr(begin);

    std::size_t stem_len = component.size();
    const std::size_t dot = component.rfind(Ch('.'));
    if (dot != none) {
        for (std::size_t i = 0; i < dot; ++i) {
            if (component[i] != Ch('.')) {
                stem_len = dot;
                break;
            }
        }
    }
    const std::basic_string_view<Ch> stem = component.substr(0, stem_len);

    if (!stem.empty() && stem[0] != Ch('-')) {
        const std::size_t first = stem.find(Ch('-'));
        if (first != none && first + 1 < stem.size() && stem[first + 1] != Ch('-')) {
            const std::size_t second = stem.find(Ch('-'), first + 1);
            return {begin, begin + (second == none ? stem.size() : second)};
        }
    }
    return {begin, begin + stem.size()};
}

}  // namespace quaymark::fusion
