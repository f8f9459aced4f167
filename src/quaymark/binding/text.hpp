// Text access for the logic: a host str seen as a span of code points of its storage width, the
// host's Unicode character classes, and str results built from code points.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quaymark::binding {

// The host's Unicode rules, handed to the logic as a template parameter so that the logic never
// includes Python.h. These are the same tables `str.isspace`, `str.isalpha`, `str.isdigit`,
// `str.isdecimal`, `int(ch)` and the `\s` and `\d` of the host's patterns consult.
struct HostUnicode {
    static bool is_space(char32_t c) noexcept { return Py_UNICODE_ISSPACE(c); }
    static bool is_alpha(char32_t c) noexcept {
        if (c < 128) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        return Py_UNICODE_ISALPHA(c);
    }
    static bool is_digit(char32_t c) noexcept {
        if (c < 128) return c >= '0' && c <= '9';
        return Py_UNICODE_ISDIGIT(c);
    }
    static bool is_decimal(char32_t c) noexcept {
        if (c < 128) return c >= '0' && c <= '9';
        return Py_UNICODE_ISDECIMAL(c);
    }
    static int decimal_value(char32_t c) noexcept {
        if (c < 128) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
        return Py_UNICODE_TODECIMAL(c);
    }
};

using Text1 = std::basic_string_view<Py_UCS1>;
using Text2 = std::basic_string_view<Py_UCS2>;
using Text4 = std::basic_string_view<Py_UCS4>;

// Calls `f` with the code points of `str` (a str or str subclass) as a basic_string_view of its
// storage width, and returns what `f` returns. The caller keeps `str` alive meanwhile.
template <class F>
decltype(auto) visit_text(PyObject* str, F&& f) {
    const void* data = PyUnicode_DATA(str);
    const auto len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            return f(Text1(static_cast<const Py_UCS1*>(data), len));
        case PyUnicode_2BYTE_KIND:
            return f(Text2(static_cast<const Py_UCS2*>(data), len));
        default:
            return f(Text4(static_cast<const Py_UCS4*>(data), len));
    }
}

// A str holding `len` code points of `data` (the host picks the narrowest storage).
template <class Ch>
Ref make_text(const Ch* data, std::size_t len) noexcept {
    constexpr int kind = sizeof(Ch) == 1   ? PyUnicode_1BYTE_KIND
                         : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND
                                           : PyUnicode_4BYTE_KIND;
    return Ref::steal(PyUnicode_FromKindAndData(kind, data, static_cast<Py_ssize_t>(len)));
}

// An ASCII str of `len` bytes (every byte below 128).
inline Ref make_ascii(const void* data, std::size_t len) noexcept {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (s) std::memcpy(PyUnicode_DATA(s), data, len);
    return Ref::steal(s);
}

// An empty ASCII str of `len` characters to be written in place, and its bytes.
inline Ref new_ascii(std::size_t len, Py_UCS1*& bytes) noexcept {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    bytes = s ? PyUnicode_1BYTE_DATA(s) : nullptr;
    return Ref::steal(s);
}

// Whether two exact, ready strs hold the same code points.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// `str.upper()` of a str, by the host's full case mapping.
Ref host_upper(PyObject* str) noexcept;

}  // namespace quaymark::binding
