// Character traits for the unsigned code-unit types that the modules view host strings as
// (std::basic_string_view of Py_UCS1, Py_UCS2 and Py_UCS4). libstdc++ serves any type through
// its generic traits; libc++ 19 and later define char_traits only for the character types, so
// the portable build force-includes this header ahead of every source. The members behave as
// libstdc++'s generic ones do: element-wise, by unsigned value. Coming before Python.h changes
// no feature macro: clang defines _GNU_SOURCE for C++ on Linux, which asks the C library for
// all that pyconfig.h asks for.
#pragma once

#include <cstddef>
#include <iosfwd>

// Only the modules' own C++20 sources need them; CMake's compiler probes build as older C++.
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION >= 190000 && __cplusplus >= 202002L

#include <compare>

namespace quaymark::portable {

template <class T>
struct CodeUnitTraits {
    using char_type = T;
    using int_type = unsigned long;
    using off_type = std::streamoff;
    using pos_type = std::streampos;
    using state_type = std::mbstate_t;
    using comparison_category = std::strong_ordering;

    static constexpr void assign(char_type& r, const char_type& a) noexcept { r = a; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
    static constexpr int compare(const char_type* a, const char_type* b, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            if (lt(a[i], b[i])) return -1;
            if (lt(b[i], a[i])) return 1;
        }
        return 0;
    }
    static constexpr std::size_t length(const char_type* s) noexcept {
        std::size_t n = 0;
        while (!eq(s[n], char_type())) ++n;
        return n;
    }
    static constexpr const char_type* find(const char_type* s, std::size_t n,
                                           const char_type& a) noexcept {
        for (std::size_t i = 0; i < n; ++i)
            if (eq(s[i], a)) return s + i;
        return nullptr;
    }
    // Overlap-safe, as the standard traits' move is.
    static constexpr char_type* move(char_type* d, const char_type* s, std::size_t n) noexcept {
        if (d < s) {
            for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
        } else {
            for (std::size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
        }
        return d;
    }
    static constexpr char_type* copy(char_type* d, const char_type* s, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
        return d;
    }
    static constexpr char_type* assign(char_type* s, std::size_t n, char_type a) noexcept {
        for (std::size_t i = 0; i < n; ++i) s[i] = a;
        return s;
    }
    static constexpr char_type to_char_type(int_type c) noexcept {
        return static_cast<char_type>(c);
    }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<int_type>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type eof() noexcept { return static_cast<int_type>(-1); }
    static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

}  // namespace quaymark::portable

_LIBCPP_BEGIN_NAMESPACE_STD
template <>
struct char_traits<unsigned char> : quaymark::portable::CodeUnitTraits<unsigned char> {};
template <>
struct char_traits<unsigned short> : quaymark::portable::CodeUnitTraits<unsigned short> {};
template <>
struct char_traits<unsigned int> : quaymark::portable::CodeUnitTraits<unsigned int> {};
_LIBCPP_END_NAMESPACE_STD

#endif
