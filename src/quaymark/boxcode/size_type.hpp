// ISO 6346 size-type codes: the length, height and type-group tables, and the test of a code
// against them, on code points.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quaymark::boxcode {

struct SizeCode {
    char key;
    std::string_view text;
};

struct TypeGroup {
    char key;
    std::string_view subtypes;  // the subtype digits listed for the group
    std::string_view text;
};

// First character: the container's length.
inline constexpr std::array<SizeCode, 17> kLengthCodes = {{
    {'1', "2991mm (10ft)"},
    {'2', "6058mm (20ft)"},
    {'3', "9125mm (30ft)"},
    {'4', "12192mm (40ft)"},
    {'A', "7150mm"},
    {'B', "7315mm"},
    {'C', "7430mm"},
    {'D', "7450mm"},
    {'E', "7820mm"},
    {'F', "8100mm"},
    {'G', "12500mm"},
    {'H', "13106mm"},
    {'K', "13600mm"},
    {'L', "13716mm (45ft)"},
    {'M', "14630mm"},
    {'N', "14935mm"},
    {'P', "16154mm"},
}};

// Second character: the height; the letters mark over-width containers, two letters per height.
inline constexpr std::array<SizeCode, 15> kHeightCodes = {{
    {'0', "2438mm"},
    {'2', "2591mm"},
    {'4', "2743mm"},
    {'5', "2895mm"},
    {'6', "2926mm"},
    {'8', "1295mm"},
    {'9', "1219mm or less"},
    {'C', "2591mm, over-width"},
    {'D', "2743mm, over-width"},
    {'E', "2895mm, over-width"},
    {'F', "2926mm, over-width"},
    {'L', "2591mm, over-width"},
    {'M', "2743mm, over-width"},
    {'N', "2895mm, over-width"},
    {'P', "2926mm, over-width"},
}};

// Third character: the type group, with the subtype digits the standard lists for it.
inline constexpr std::array<TypeGroup, 10> kTypeCodes = {{
    {'G', "0123", "general purpose (no ventilation)"},
    {'V', "024", "general purpose (ventilated)"},
    {'B', "013456", "dry bulk"},
    {'S', "012", "named cargo"},
    {'R', "0123", "refrigerated"},
    {'H', "01256", "refrigerated/heated"},
    {'U', "012345", "open top"},
    {'P', "012345", "platform / flat rack"},
    {'T', "012345678", "tank"},
    {'A', "0", "air/surface"},
}};

// Index of `c` among the keys of `table`, or -1.
template <class Table>
constexpr int key_index(const Table& table, char32_t c) noexcept {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<char32_t>(table[i].key) == c) return static_cast<int>(i);
    return -1;
}

// Where the characters of a code that passed the default test sit in the tables.
struct SizeType {
    bool valid;
    int length, height, type;
    char32_t subtype;
};

// The default (lenient) test of a normalised code: known length, height and type group, and
// any character with the host's digit property as the subtype.
template <class U, class Ch>
constexpr SizeType check_size_type(std::basic_string_view<Ch> s) noexcept {
    SizeType r{false, -1, -1, -1, 0};
    if (s.size() != 4) return r;
    r.length = key_index(kLengthCodes, s[0]);
    r.height = key_index(kHeightCodes, s[1]);
    if (r.length < 0 || r.height < 0) return r;
    r.type = key_index(kTypeCodes, s[2]);
    r.subtype = s[3];
    r.valid = r.type >= 0 && U::is_digit(r.subtype);
    return r;
}

// Each byte's index among the keys of `table`, or -1: key_index without the search.
template <const auto& Table>
inline constexpr std::array<signed char, 256> kKeyIndex = [] {
    std::array<signed char, 256> index{};
    for (int c = 0; c < 256; ++c)
        index[static_cast<std::size_t>(c)] =
            static_cast<signed char>(key_index(Table, static_cast<char32_t>(c)));
    return index;
}();

// check_size_type for a normalised code of ASCII bytes, where the host's digits are 0 to 9.
constexpr SizeType check_size_type_ascii(const unsigned char* s, std::size_t n) noexcept {
    SizeType r{false, -1, -1, -1, 0};
    if (n != 4) return r;
    r.length = kKeyIndex<kLengthCodes>[s[0]];
    r.height = kKeyIndex<kHeightCodes>[s[1]];
    if (r.length < 0 || r.height < 0) return r;
    r.type = kKeyIndex<kTypeCodes>[s[2]];
    r.subtype = s[3];
    r.valid = r.type >= 0 && s[3] >= '0' && s[3] <= '9';
    return r;
}

// The subtypes listed for each type group, bit d for the digit d.
inline constexpr std::array<unsigned, kTypeCodes.size()> kListedSubtypes = [] {
    std::array<unsigned, kTypeCodes.size()> listed{};
    for (std::size_t i = 0; i < kTypeCodes.size(); ++i)
        for (char c : kTypeCodes[i].subtypes) listed[i] |= 1u << (c - '0');
    return listed;
}();

// Whether the subtype of a valid code is one the standard lists for its type group.
constexpr bool subtype_listed(const SizeType& t) noexcept {
    const char32_t d = t.subtype - U'0';
    return d < 10 && (kListedSubtypes[static_cast<std::size_t>(t.type)] >> d & 1);
}

}  // namespace quaymark::boxcode
