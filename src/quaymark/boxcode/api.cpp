// Host-facing container-code operations: ASCII fast paths that allocate nothing when nothing
// changes, the host's Unicode rules for every other character, and the host itself for values
// of unexpected kinds, so that its own errors come out.
#include "api.hpp"

#include "../binding/text.hpp"
#include "container_number.hpp"

#include <vector>

namespace quaymark::boxcode::api {
namespace {

using binding::HostUnicode;
using binding::Ref;
using binding::visit_text;

PyObject* g_letter_values = nullptr;  // `LETTER_VALUE` of the module, for the generic path
PyObject* g_separators = nullptr;     // compiled `[\s\-]`, for the host's errors
PyObject* g_empty = nullptr;          // ""

constexpr Py_UCS1 ascii_upper(Py_UCS1 c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<Py_UCS1>(c - 32) : c;
}

// ASCII text: normalised into `out` (room for `n`), returning the length written.
std::size_t normalize_ascii(const Py_UCS1* p, std::size_t n, Py_UCS1* out) noexcept {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_separator<HostUnicode>(p[i])) out[k++] = ascii_upper(p[i]);
    }
    return k;
}

bool ascii_is_normal(const Py_UCS1* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (is_separator<HostUnicode>(p[i]) || (p[i] >= 'a' && p[i] <= 'z')) return false;
    }
    return true;
}

// New reference: the normalised form of a ready str (or str subclass) that tests true.
PyObject* normalize_text(PyObject* s) noexcept {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(s);
        if (PyUnicode_CheckExact(s) && ascii_is_normal(p, n)) return Py_NewRef(s);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) kept += !is_separator<HostUnicode>(p[i]);
        PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(kept), 127);
        if (out) normalize_ascii(p, n, PyUnicode_1BYTE_DATA(out));
        return out;
    }
    // Other text: drop the separators, then upper-case by the host's full case mapping (which
    // may lengthen the text, or turn a non-ASCII letter into an ASCII one).
    return visit_text(s, [](auto text) -> PyObject* {
        using Ch = typename decltype(text)::value_type;
        std::vector<Ch> kept;
        kept.reserve(text.size());
        bool ascii = true;
        for (Ch c : text) {
            if (is_separator<HostUnicode>(c)) continue;
            kept.push_back(c);
            ascii = ascii && c < 128;
        }
        if (ascii) {
            PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(kept.size()), 127);
            if (!out) return nullptr;
            Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
            for (std::size_t i = 0; i < kept.size(); ++i)
                dst[i] = ascii_upper(static_cast<Py_UCS1>(kept[i]));
            return out;
        }
        Ref stripped = Ref::steal(binding::make_text(kept.data(), kept.size()));
        if (!stripped) return nullptr;
        return binding::host_upper(stripped.get());
    });
}

// Truth of a value that is not an exact str: 1, 0 or -1 (the host's own test, so a str
// subclass's __len__ or __bool__ is honoured).
int truth(PyObject* code) noexcept { return code == Py_None ? 0 : PyObject_IsTrue(code); }

template <class Ch>
Ref one_char(const Ch* p) noexcept {
    return Ref::steal(binding::make_text(p, 1));
}

// New reference to the digit, or null with the error of `status`, for the trimmed, upper-cased
// exact str `text`.
PyObject* check_digit_result(PyObject* text) noexcept {
    return visit_text(text, [text](auto s) -> PyObject* {
        const CheckDigit cd = check_digit_of<HostUnicode>(s);
        switch (cd.status) {
            case CheckDigit::Status::ok:
                return PyLong_FromLong(cd.digit);
            case CheckDigit::Status::wrong_length:
                PyErr_Format(PyExc_ValueError, "expected 10 characters: %R", text);
                return nullptr;
            case CheckDigit::Status::no_decimal_value: {
                // int() of the character raises the host's own error.
                Ref ch = one_char(s.data() + cd.index);
                if (ch) Py_XDECREF(PyLong_FromUnicodeObject(ch.get(), 10));
                if (PyErr_Occurred()) return nullptr;
                [[fallthrough]];
            }
            case CheckDigit::Status::unknown_character:
            default: {
                Ref ch = one_char(s.data() + cd.index);
                if (ch) PyErr_Format(PyExc_ValueError, "unknown character: %R", ch.get());
                return nullptr;
            }
        }
    });
}

// `code10.strip().upper()` of an exact str: new reference.
PyObject* trim_upper(PyObject* s) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t first = 0, last = n;
    while (first < last && HostUnicode::is_space(PyUnicode_READ(kind, data, first))) ++first;
    while (last > first && HostUnicode::is_space(PyUnicode_READ(kind, data, last - 1))) --last;
    if (PyUnicode_IS_ASCII(s)) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(s) + first;
        PyObject* out = PyUnicode_New(last - first, 127);
        if (!out) return nullptr;
        Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
        for (Py_ssize_t i = 0; i < last - first; ++i) dst[i] = ascii_upper(p[i]);
        return out;
    }
    Ref sub = Ref::steal(PyUnicode_Substring(s, first, last));
    if (!sub) return nullptr;
    return binding::host_upper(sub.get());
}

Ref call_method(PyObject* obj, const char* name) noexcept {
    return Ref::steal(PyObject_CallMethod(obj, name, nullptr));
}

// The check digit of what `strip().upper()` gave for a value that is not a str, computed with
// the host's own operations on its items, so that their errors are the host's.
PyObject* generic_check_digit(PyObject* text) noexcept {
    const Py_ssize_t n = PyObject_Length(text);
    if (n < 0) return nullptr;
    if (n != 10) {
        PyErr_Format(PyExc_ValueError, "expected 10 characters: %R", text);
        return nullptr;
    }
    Ref it = Ref::steal(PyObject_GetIter(text));
    if (!it) return nullptr;
    long total = 0;
    for (int i = 0;; ++i) {
        Ref ch = Ref::steal(PyIter_Next(it.get()));
        if (!ch) break;
        long value;
        Ref alpha = call_method(ch.get(), "isalpha");
        const int is_alpha = alpha ? PyObject_IsTrue(alpha.get()) : -1;
        if (is_alpha < 0) return nullptr;
        Ref digit;
        if (is_alpha) {
            PyObject* v = PyDict_GetItemWithError(g_letter_values, ch.get());
            if (!v) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_ValueError, "unknown character: %R", ch.get());
                return nullptr;
            }
            value = PyLong_AsLong(v);
        } else {
            Ref isdigit = call_method(ch.get(), "isdigit");
            const int is_digit = isdigit ? PyObject_IsTrue(isdigit.get()) : -1;
            if (is_digit < 0) return nullptr;
            if (!is_digit) {
                PyErr_Format(PyExc_ValueError, "unknown character: %R", ch.get());
                return nullptr;
            }
            Ref v = Ref::steal(PyNumber_Long(ch.get()));
            if (!v) return nullptr;
            value = PyLong_AsLong(v.get());
        }
        if (value == -1 && PyErr_Occurred()) return nullptr;
        total += value * (1L << i);
    }
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(((total % 11) + 11) % 11 % 10);
}

}  // namespace

bool init(PyObject* boxcode_module) noexcept {
    if (!g_empty && !(g_empty = PyUnicode_New(0, 0))) return false;
    if (!g_letter_values) {
        g_letter_values = PyObject_GetAttrString(boxcode_module, "LETTER_VALUE");
        if (!g_letter_values) return false;
    }
    if (!g_separators) {
        Ref re = Ref::steal(PyImport_ImportModule("re"));
        if (!re) return false;
        g_separators = PyObject_CallMethod(re.get(), "compile", "s", "[\\s\\-]");
        if (!g_separators) return false;
    }
    return true;
}

PyObject* normalize(PyObject* code) noexcept {
    if (PyUnicode_CheckExact(code)) {
        if (!binding::ready(code)) return nullptr;
        if (PyUnicode_GET_LENGTH(code) == 0) return Py_NewRef(g_empty);
        return normalize_text(code);
    }
    const int t = truth(code);
    if (t < 0) return nullptr;
    if (t == 0) return Py_NewRef(g_empty);
    if (PyUnicode_Check(code)) {
        if (!binding::ready(code)) return nullptr;
        return normalize_text(code);
    }
    // Not text: the host's pattern engine performs the substitution and raises its own error.
    Ref stripped = Ref::steal(PyObject_CallMethod(g_separators, "sub", "sO", "", code));
    if (!stripped) return nullptr;
    return PyObject_CallMethod(stripped.get(), "upper", nullptr);
}

bool is_valid_normalized(PyObject* str) noexcept {
    return visit_text(str, [](auto s) { return boxcode::is_valid_normalized<HostUnicode>(s); });
}

int is_valid(PyObject* code) noexcept {
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_ASCII(code)) {
        // No allocation: normalise at most eleven characters into a local buffer.
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(code);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(code);
        Py_UCS1 buf[11];
        std::size_t k = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (is_separator<HostUnicode>(p[i])) continue;
            if (k == 11) return 0;
            buf[k++] = ascii_upper(p[i]);
        }
        return boxcode::is_valid_normalized<HostUnicode>(binding::Text1(buf, k));
    }
    Ref norm = Ref::steal(normalize(code));
    if (!norm) return -1;
    return is_valid_normalized(norm.get());
}

PyObject* compute_check_digit(PyObject* code10) noexcept {
    if (PyUnicode_CheckExact(code10)) {
        if (!binding::ready(code10)) return nullptr;
        if (PyUnicode_IS_ASCII(code10)) {
            // No allocation unless the answer is an error: trim and upper-case locally.
            const Py_UCS1* p = PyUnicode_1BYTE_DATA(code10);
            Py_ssize_t first = 0, last = PyUnicode_GET_LENGTH(code10);
            while (first < last && HostUnicode::is_space(p[first])) ++first;
            while (last > first && HostUnicode::is_space(p[last - 1])) --last;
            if (last - first == 10) {
                Py_UCS1 buf[10];
                for (int i = 0; i < 10; ++i) buf[i] = ascii_upper(p[first + i]);
                const CheckDigit cd = check_digit_of<HostUnicode>(binding::Text1(buf, 10));
                if (cd.status == CheckDigit::Status::ok) return PyLong_FromLong(cd.digit);
            }
        }
        Ref text = Ref::steal(trim_upper(code10));
        if (!text) return nullptr;
        return check_digit_result(text.get());
    }
    Ref stripped = call_method(code10, "strip");
    if (!stripped) return nullptr;
    Ref text = call_method(stripped.get(), "upper");
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) {
        if (!binding::ready(text.get())) return nullptr;
        return check_digit_result(text.get());
    }
    return generic_check_digit(text.get());
}

}  // namespace quaymark::boxcode::api
