// The capture key of an image file name (group_key.hpp) for host values.
#include "../binding/text.hpp"
#include "fusion_host.hpp"
#include "group_key.hpp"

#include <cstring>

namespace quaymark::fusion::host {
namespace {

// Any value but an exact str: the host's own path splitting and pattern matching, as the
// Python code does it (`import os, re` at every call).
Ref generic_group_key(PyObject* file_name) noexcept {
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

}  // namespace

Ref group_key(PyObject* file_name) noexcept {
    if (!PyUnicode_CheckExact(file_name)) return generic_group_key(file_name);
    if (!binding::ready(file_name)) return {};
    if (PyUnicode_IS_ASCII(file_name)) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(file_name);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(file_name));
        const Span key = group_key_span(binding::Text1(p, n));
        const std::size_t len = key.end - key.begin;
        if (len == n) return Ref::borrow(file_name);
        // A part of ASCII text is ASCII: no scan for the widest character. Keys are short:
        // 8 to 16 bytes are copied as two overlapping words.
        Py_UCS1* dst;
        Ref out = binding::new_ascii(len, dst);
        if (!out) return {};
        const Py_UCS1* src = p + key.begin;
        if (len >= 8 && len <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + len - 8, src + len - 8, 8);
        } else {
            std::memcpy(dst, src, len);
        }
        return out;
    }
    const Span key = binding::visit_text(file_name, [](auto s) { return group_key_span(s); });
    return Ref::steal(PyUnicode_Substring(file_name, static_cast<Py_ssize_t>(key.begin),
                                          static_cast<Py_ssize_t>(key.end)));
}

}  // namespace quaymark::fusion::host
