// The capture key of an image file name (group_key.hpp) for host values.
#include "../binding/text.hpp"
#include "fusion_host.hpp"
#include "group_key.hpp"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quaymark::fusion::host {
namespace {

// Any value but an exact str: the host's own path splitting and pattern matching, as the
// Python code does it (`import os, re` at every call). Out of line, as is the wide text's path:
// the common case then saves no registers for them.
[[gnu::noinline]] Ref generic_group_key(PyObject* file_name) noexcept {
    const State& g = g_state;
    Ref os = Ref::steal(PyImport_Import(g.os.get()));
    Ref re = Ref::steal(PyImport_Import(g.re.get()));
    if (!os || !re) return {};
    Ref path = Ref::steal(PyObject_GetAttr(os.get(), g.path.get()));
    if (!path) return {};
    PyObject* base_args[] = {path.get(), file_name};
    Ref base = Ref::steal(PyObject_VectorcallMethod(g.basename.get(), base_args, 2, nullptr));
    if (!base) return {};
    PyObject* split_args[] = {path.get(), base.get()};
    Ref parts = Ref::steal(PyObject_VectorcallMethod(g.splitext.get(), split_args, 2, nullptr));
    if (!parts) return {};
    Ref stem = Ref::steal(PyObject_GetItem(parts.get(), g.zero.get()));
    if (!stem) return {};
    PyObject* match_args[] = {re.get(), g.key_pattern.get(), stem.get()};
    Ref match = Ref::steal(PyObject_VectorcallMethod(g.match.get(), match_args, 3, nullptr));
    if (!match) return {};
    const int matched = PyObject_IsTrue(match.get());
    if (matched < 0) return {};
    if (!matched) return stem;
    PyObject* group_args[] = {match.get(), g.one.get()};
    return Ref::steal(PyObject_VectorcallMethod(g.group.get(), group_args, 2, nullptr));
}

// The last ASCII key made (strong; the process keeps one). The images of a capture arrive one
// after another and share their key, so that most calls find their key here and hand out the
// same str again instead of making an equal one. A str is immutable, and one that is held here
// is never extended in place by the host (that takes a reference count of one).
PyObject* g_last_key = nullptr;

inline bool is_last_key(const Py_UCS1* key, std::size_t len) noexcept {
    PyObject* last = g_last_key;
    return last && static_cast<std::size_t>(PyUnicode_GET_LENGTH(last)) == len &&
           std::memcmp(PyUnicode_1BYTE_DATA(last), key, len) == 0;
}

// The key of a str of wider storage than ASCII.
[[gnu::noinline]] Ref wide_group_key(PyObject* file_name) noexcept {
    const Span key = binding::visit_text(file_name, [](auto s) { return group_key_span(s); });
    return Ref::steal(PyUnicode_Substring(file_name, static_cast<Py_ssize_t>(key.begin),
                                          static_cast<Py_ssize_t>(key.end)));
}

#if defined(__SSE2__)
// Where a 16-byte block has a `c`, bit i for byte i.
inline std::uint32_t where(__m128i block, char c) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}

// The key of a compact ASCII name of at most 32 characters, from the masks of its separators.
// The blocks read are the first and the last 16 bytes of the name; a shorter name's last block
// starts inside the str's header, which the characters follow in one allocation, and its bytes
// are shifted out.
Span short_name_span(const Py_UCS1* p, std::size_t n) noexcept {
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    std::uint32_t slashes = where(last, '/'), dots = where(last, '.'), dashes = where(last, '-');
    if (n <= 16) {
        slashes >>= 16 - n;
        dots >>= 16 - n;
        dashes >>= 16 - n;
    } else {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        slashes = slashes << (n - 16) | where(first, '/');
        dots = dots << (n - 16) | where(first, '.');
        dashes = dashes << (n - 16) | where(first, '-');
    }
    return group_key_span(slashes, dots, dashes, n);
}
#endif

}  // namespace

Ref group_key(PyObject* file_name) noexcept {
    if (!PyUnicode_CheckExact(file_name)) return generic_group_key(file_name);
    if (!binding::ready(file_name)) return {};
    if (PyUnicode_IS_ASCII(file_name)) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(file_name);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(file_name));
#if defined(__SSE2__)
        static_assert(sizeof(PyASCIIObject) >= 16);
        const Span key = n <= 32 && PyUnicode_IS_COMPACT_ASCII(file_name)
                             ? short_name_span(p, n)
                             : group_key_span(binding::Text1(p, n));
#else
        const Span key = group_key_span(binding::Text1(p, n));
#endif
        const std::size_t len = key.end - key.begin;
        if (len == n) return Ref::borrow(file_name);
        const Py_UCS1* src = p + key.begin;
        if (is_last_key(src, len)) return Ref::borrow(g_last_key);
        // A part of ASCII text is ASCII: no scan for the widest character. Keys are short:
        // 8 to 16 bytes are copied as two overlapping words.
        Py_UCS1* dst;
        Ref out = binding::new_ascii(len, dst);
        if (!out) return {};
        if (len >= 8 && len <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + len - 8, src + len - 8, 8);
        } else {
            std::memcpy(dst, src, len);
        }
        const Ref previous = Ref::steal(std::exchange(g_last_key, Ref(out).release()));
        return out;
    }
    return wide_group_key(file_name);
}

}  // namespace quaymark::fusion::host
