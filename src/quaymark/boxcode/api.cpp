// Host-facing container-code operations: ASCII fast paths that allocate nothing when nothing
// changes, the host's Unicode rules for every other character, and the host itself for values
// of unexpected kinds, so that its own errors come out.
#include "api.hpp"

#include "../binding/module.hpp"
#include "../binding/text.hpp"
#include "container_number.hpp"
#include "repair.hpp"
#include "size_type.hpp"

#include <climits>
#include <cstdint>
#include <array>
#include <vector>

namespace quaymark::boxcode::api {
namespace {

using binding::HostUnicode;
using binding::Ref;
using binding::visit_text;

PyObject* g_letter_values = nullptr;  // `LETTER_VALUE` of the module, for the generic path
PyObject* g_separators = nullptr;     // compiled `[\s\-]`, for the host's errors
PyObject* g_separators_sub = nullptr; // its bound `sub`
PyObject* g_empty = nullptr;          // ""
// Method names of the slow paths, interned once so that no call makes a name object.
PyObject* g_isalpha = nullptr;
PyObject* g_isdigit = nullptr;
PyObject* g_strip = nullptr;
PyObject* g_upper = nullptr;
PyObject* g_one = nullptr;            // 1
PyObject* g_ambiguous = nullptr;      // (None, -1)
PyObject* g_no_reading = nullptr;     // (None, -2)
binding::GlobalName g_confusion;      // `CONFUSION_PAIRS`, found as the module's code would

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

// ASCII characters that normalisation removes or changes: the host's whitespace, "-" and
// the lower-case letters.
constexpr std::array<bool, 128> kChangedByNormalising = [] {
    std::array<bool, 128> changed{};
    for (char32_t c = 0; c < 128; ++c) {
        changed[c] = c == '-' || c == ' ' || (c >= 0x09 && c <= 0x0D) ||
                     (c >= 0x1C && c <= 0x1F) || (c >= 'a' && c <= 'z');
    }
    return changed;
}();

bool ascii_is_normal(const Py_UCS1* p, std::size_t n) noexcept {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) changed |= kChangedByNormalising[p[i]];
    return !changed;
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
int truth(PyObject* code) noexcept {
    return code == Py_None ? 0 : PyObject_IsTrue(code);
}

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

Ref call_method(PyObject* obj, PyObject* name) noexcept {
    return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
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
        Ref alpha = call_method(ch.get(), g_isalpha);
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
            Ref isdigit = call_method(ch.get(), g_isdigit);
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
        if (!(g_separators_sub = PyObject_GetAttrString(g_separators, "sub"))) return false;
    }
    for (auto [slot, name] : {std::pair{&g_isalpha, "isalpha"}, std::pair{&g_isdigit, "isdigit"},
                              std::pair{&g_strip, "strip"}, std::pair{&g_upper, "upper"}}) {
        if (!*slot && !(*slot = PyUnicode_InternFromString(name))) return false;
    }
    if (!g_one && !(g_one = PyLong_FromLong(1))) return false;
    if (!g_ambiguous && !(g_ambiguous = Py_BuildValue("(Oi)", Py_None, -1))) return false;
    if (!g_no_reading && !(g_no_reading = Py_BuildValue("(Oi)", Py_None, -2))) return false;
    if (!g_confusion.name() && !g_confusion.init(boxcode_module, "CONFUSION_PAIRS")) return false;
    return detail::init_registry(boxcode_module);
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
    Ref stripped = Ref::steal(binding::call(g_separators_sub, {g_empty, code}));
    if (!stripped) return nullptr;
    return PyObject_CallMethodNoArgs(stripped.get(), g_upper);
}

bool is_valid_normalized(PyObject* str) noexcept {
    if (PyUnicode_IS_ASCII(str))
        return PyUnicode_GET_LENGTH(str) == 11 &&
               boxcode::is_valid_ascii_number(PyUnicode_1BYTE_DATA(str));
    return visit_text(str, [](auto s) { return boxcode::is_valid_normalized<HostUnicode>(s); });
}

int is_valid(PyObject* code) noexcept {
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_ASCII(code)) {
        // No allocation: normalise at most eleven characters into a local buffer.
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(code);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(code);
        // A number as it should arrive: already normal, nothing to copy.
        if (n == 11 && boxcode::is_valid_ascii_number(p)) return 1;
        Py_UCS1 buf[11];
        std::size_t k = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (is_separator<HostUnicode>(p[i])) continue;
            if (k == 11) return 0;
            buf[k++] = ascii_upper(p[i]);
        }
        return k == 11 && boxcode::is_valid_ascii_number(buf);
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
    Ref stripped = call_method(code10, g_strip);
    if (!stripped) return nullptr;
    Ref text = call_method(stripped.get(), g_upper);
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) {
        if (!binding::ready(text.get())) return nullptr;
        return check_digit_result(text.get());
    }
    return generic_check_digit(text.get());
}

// ---- confusable repair ----

namespace {

using Number = std::array<char32_t, kNumberLength>;

// The largest number of substitutions, `range(1, max_substitutions + 1)` read as the host reads
// it (the host's `+` and index conversion for what is not an int); clamped to long long.
bool substitution_limit(PyObject* max_substitutions, long long* limit) noexcept {
    Ref end;
    if (PyLong_Check(max_substitutions) &&
        (PyLong_CheckExact(max_substitutions) || PyBool_Check(max_substitutions))) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(max_substitutions, &overflow);
        if (n == -1 && PyErr_Occurred()) return false;
        *limit = overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : n;
        return true;
    }
    Ref sum = Ref::steal(PyNumber_Add(max_substitutions, g_one));
    if (sum) end = Ref::steal(PyNumber_Index(sum.get()));
    if (!end) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(end.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    *limit = overflow > 0 ? LLONG_MAX : overflow < 0 || n == LLONG_MIN ? LLONG_MIN : n - 1;
    return true;
}

// A substitute the search can use as a code point: a one-character str whose reading is its own
// normal form (ASCII, no separator, no lower case).
bool plain_substitute(PyObject* v, char32_t* c) noexcept {
    if (!PyUnicode_Check(v) || !binding::ready(v) || PyUnicode_GET_LENGTH(v) != 1) return false;
    *c = PyUnicode_READ_CHAR(v, 0);
    return *c < 128 && !(*c >= 'a' && *c <= 'z') && !is_separator<HostUnicode>(*c);
}

// The substitutes that an exact dict gives the characters of `text`: 1 when found without
// running code of the caller's (every key an exact str), 0 when the host must be asked, -1.
// The substitutes are borrowed: nothing runs that could change the dict while they are used.
int substitutes_of(PyObject* dict, const Number& text, PyObject* (&values)[kNumberLength],
                   unsigned* substitutable) noexcept {
    *substitutable = 0;
    if (PyDict_GET_SIZE(dict) <= 32) {
        std::uint64_t ascii_present[2] = {0, 0};  // which ASCII characters the text holds
        for (char32_t c : text)
            if (c < 128) ascii_present[c >> 6] |= std::uint64_t{1} << (c & 63);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return 0;
            if (!binding::ready(key)) return -1;
            if (PyUnicode_GET_LENGTH(key) != 1) continue;
            const char32_t c = PyUnicode_READ_CHAR(key, 0);
            if (c < 128 && !(ascii_present[c >> 6] >> (c & 63) & 1)) continue;
            for (std::size_t i = 0; i < kNumberLength; ++i) {
                if (text[i] != c) continue;
                values[i] = value;
                *substitutable |= 1u << i;
            }
        }
        return 1;
    }
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(text[i])));
        if (!ch) return -1;
        PyObject* value = PyDict_GetItemWithError(dict, ch.get());
        if (!value) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        values[i] = value;
        *substitutable |= 1u << i;
    }
    return 1;
}

PyObject* found_pair(PyObject* reading, long long n) noexcept {
    Ref count = Ref::steal(PyLong_FromLongLong(n));
    return count ? PyTuple_Pack(2, reading, count.get()) : nullptr;
}

// The answer of the code-point search for a normalised 11-character reading, its substitutes
// and the limit; the reading is made ASCII when it is.
PyObject* searched(const Number& chars, const Number& substitutes, unsigned substitutable,
                   PyObject* max_substitutions) noexcept {
    long long limit;
    if (!substitution_limit(max_substitutions, &limit)) return nullptr;
    const RepairOutcome outcome =
        repair_search<HostUnicode>(chars, substitutes, substitutable, limit);
    if (outcome.kind == RepairOutcome::Kind::ambiguous) return Py_NewRef(g_ambiguous);
    if (outcome.kind == RepairOutcome::Kind::none) return Py_NewRef(g_no_reading);
    Number reading = chars;
    bool ascii = true;
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        if (outcome.positions & (1u << i)) reading[i] = substitutes[i];
        ascii = ascii && reading[i] < 128;
    }
    Ref str;
    if (ascii) {
        char bytes[kNumberLength];
        for (std::size_t i = 0; i < kNumberLength; ++i) bytes[i] = static_cast<char>(reading[i]);
        str = Ref::steal(binding::make_ascii(bytes, kNumberLength));
    } else {
        str = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, reading.data(),
                                                   static_cast<Py_ssize_t>(kNumberLength)));
    }
    return str ? found_pair(str.get(), outcome.substitutions) : nullptr;
}

#if PY_VERSION_HEX < 0x030C0000
// What `substitutes_of` and `plain_substitute` find in the mapping that CONFUSION_PAIRS names,
// for each ASCII character, kept while that dict's version is unchanged (3.12 deprecates the
// version; there the dict is read at every call): the substitute, kNone, or kOther for one the
// code-point search cannot take.
constexpr std::int32_t kNone = -1;
constexpr std::int32_t kOther = -2;
struct AsciiSubstitutes {
    PyObject* dict = nullptr;  // held while kept, so that its address names no other object
    std::uint64_t version = 0;
    bool exact_keys = false;  // every key an exact str: nothing of the caller's runs
    std::int32_t of[128];
};
AsciiSubstitutes g_ascii_substitutes;

// The table for `dict`, made afresh when the dict is not the one kept or has changed since.
// Null with an error set.
const AsciiSubstitutes* ascii_substitutes(PyObject* dict) noexcept {
    AsciiSubstitutes& t = g_ascii_substitutes;
    const std::uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (t.dict == dict && t.version == version) return &t;
    Py_CLEAR(t.dict);
    t.exact_keys = true;
    for (std::int32_t& c : t.of) c = kNone;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            t.exact_keys = false;
            break;
        }
        if (!binding::ready(key)) return nullptr;
        if (PyUnicode_GET_LENGTH(key) != 1) continue;
        const Py_UCS4 c = PyUnicode_READ_CHAR(key, 0);
        if (c >= 128) continue;
        char32_t sub;
        t.of[c] = plain_substitute(value, &sub) ? static_cast<std::int32_t>(sub) : kOther;
        if (PyErr_Occurred()) return nullptr;
    }
    t.dict = Py_NewRef(dict);
    t.version = version;
    return &t;
}
#endif

// The search over host objects, step by step as the rule states it, for a mapping or
// substitutes that the code-point search cannot take: `ch in confusion` for every position,
// `confusion[ch]` for every position of every combination, the readings joined as the host
// joins a list of characters (its own TypeError for a substitute that is not a str) and tested
// with `is_valid`.
PyObject* repair_with_host(PyObject* text, PyObject* confusion,
                           PyObject* max_substitutions) noexcept {
    Ref chars[kNumberLength];
    int positions[kNumberLength];
    int npositions = 0;
    for (int i = 0; i < static_cast<int>(kNumberLength); ++i) {
        chars[i] = Ref::steal(PyUnicode_Substring(text, i, i + 1));
        if (!chars[i]) return nullptr;
        const int in = PySequence_Contains(confusion, chars[i].get());
        if (in < 0) return nullptr;
        if (in) positions[npositions++] = i;
    }
    long long limit;
    if (!substitution_limit(max_substitutions, &limit)) return nullptr;
    // Combinations larger than the positions are none, at any size.
    if (limit > npositions) limit = npositions;
    for (int n = 1; n <= limit; ++n) {
        Ref found = Ref::steal(PySet_New(nullptr));
        if (!found) return nullptr;
        int pick[kNumberLength];
        for (int j = 0; j < n; ++j) pick[j] = j;
        for (;;) {
            Ref list = Ref::steal(PyList_New(kNumberLength));
            if (!list) return nullptr;
            for (std::size_t i = 0; i < kNumberLength; ++i)
                PyList_SET_ITEM(list.get(), i, Py_NewRef(chars[i].get()));
            for (int j = 0; j < n; ++j) {
                const int i = positions[pick[j]];
                PyObject* value = PyObject_GetItem(confusion, chars[i].get());
                if (!value || PyList_SetItem(list.get(), i, value) < 0) return nullptr;
            }
            Ref reading = Ref::steal(PyUnicode_Join(g_empty, list.get()));
            if (!reading) return nullptr;
            const int valid = is_valid(reading.get());
            if (valid < 0 || (valid && PySet_Add(found.get(), reading.get()) < 0)) return nullptr;
            int j = n - 1;
            while (j >= 0 && pick[j] == npositions - n + j) --j;
            if (j < 0) break;
            ++pick[j];
            for (int l = j + 1; l < n; ++l) pick[l] = pick[l - 1] + 1;
        }
        const Py_ssize_t distinct = PySet_GET_SIZE(found.get());
        if (distinct > 1) return Py_NewRef(g_ambiguous);
        if (distinct == 1) {
            Ref reading = Ref::steal(PySet_Pop(found.get()));
            return reading ? found_pair(reading.get(), n) : nullptr;
        }
    }
    return Py_NewRef(g_no_reading);
}

}  // namespace

PyObject* repair(PyObject* code, PyObject* max_substitutions, PyObject* confusion) noexcept {
    Ref norm = Ref::steal(normalize(code));
    if (!norm) return nullptr;
    PyObject* text = norm.get();
    if (is_valid_normalized(text)) {
        Ref zero = Ref::steal(PyLong_FromLong(0));
        return zero ? PyTuple_Pack(2, text, zero.get()) : nullptr;
    }
    if (PyUnicode_GET_LENGTH(text) != static_cast<Py_ssize_t>(kNumberLength))
        return Py_NewRef(g_no_reading);
    Ref mapping = confusion == Py_None ? g_confusion.get() : Ref::borrow(confusion);
    if (!mapping) return nullptr;

    // The code-point search, when asking the host could run none of the caller's code: an exact
    // dict with exact str keys, an int limit, and substitutes that are plain characters.
    const bool int_limit = PyLong_CheckExact(max_substitutions) || PyBool_Check(max_substitutions);
#if PY_VERSION_HEX < 0x030C0000
    if (int_limit && confusion == Py_None && PyDict_CheckExact(mapping.get()) &&
        PyUnicode_IS_ASCII(text)) {
        const AsciiSubstitutes* t = ascii_substitutes(mapping.get());
        if (!t) return nullptr;
        if (t->exact_keys) {
            const Py_UCS1* p = PyUnicode_1BYTE_DATA(text);
            Number chars{};
            Number substitutes{};
            unsigned substitutable = 0;
            bool plain = true;
            for (std::size_t i = 0; i < kNumberLength; ++i) {
                chars[i] = p[i];
                const std::int32_t sub = t->of[p[i]];
                if (sub == kNone) continue;
                if (sub == kOther) plain = false;
                substitutes[i] = static_cast<char32_t>(sub);
                substitutable |= 1u << i;
            }
            if (plain) return searched(chars, substitutes, substitutable, max_substitutions);
        }
    }
#endif
    if (int_limit && PyDict_CheckExact(mapping.get())) {
        Number chars{};
        for (std::size_t i = 0; i < kNumberLength; ++i)
            chars[i] = PyUnicode_READ_CHAR(text, static_cast<Py_ssize_t>(i));
        PyObject* values[kNumberLength] = {};
        unsigned substitutable = 0;
        const int known = substitutes_of(mapping.get(), chars, values, &substitutable);
        if (known < 0) return nullptr;
        Number substitutes{};
        bool plain = known > 0;
        for (std::size_t i = 0; plain && i < kNumberLength; ++i)
            if (substitutable & (1u << i)) plain = plain_substitute(values[i], &substitutes[i]);
        if (plain) return searched(chars, substitutes, substitutable, max_substitutions);
    }
    return repair_with_host(text, mapping.get(), max_substitutions);
}

// ---- size-type codes ----

namespace {

// The size-type reading of `code` after normalisation, its subtype character in `*subtype`.
// False with the host's error set.
bool size_type_of(PyObject* code, SizeType* out, Py_UCS4* subtype) noexcept {
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_ASCII(code)) {
        // No allocation: normalise at most four characters into a local buffer.
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(code);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(code);
        Py_UCS1 buf[4];
        std::size_t k = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (is_separator<HostUnicode>(p[i])) continue;
            if (k == 4) {
                *out = SizeType{false, -1, -1, -1, 0};
                return true;
            }
            buf[k++] = ascii_upper(p[i]);
        }
        *out = check_size_type<HostUnicode>(binding::Text1(buf, k));
        *subtype = out->subtype;
        return true;
    }
    Ref norm = Ref::steal(normalize(code));
    if (!norm) return false;
    *out = visit_text(norm.get(), [](auto s) { return check_size_type<HostUnicode>(s); });
    *subtype = out->subtype;
    return true;
}

}  // namespace

int is_valid_size_type(PyObject* code, PyObject* strict) noexcept {
    SizeType t;
    Py_UCS4 subtype;
    if (!size_type_of(code, &t, &subtype)) return -1;
    if (!t.valid) return 0;
    const int is_strict = PyObject_IsTrue(strict);
    if (is_strict <= 0) return is_strict < 0 ? -1 : 1;
    return subtype_listed(t);
}

PyObject* describe_size_type(PyObject* code) noexcept {
    SizeType t;
    Py_UCS4 subtype;
    if (!size_type_of(code, &t, &subtype)) return nullptr;
    if (!t.valid) Py_RETURN_NONE;
    const std::string_view parts[] = {
        "length ",   kLengthCodes[static_cast<std::size_t>(t.length)].text,
        ", height ", kHeightCodes[static_cast<std::size_t>(t.height)].text,
        ", ",        kTypeCodes[static_cast<std::size_t>(t.type)].text,
        " ",
    };
    std::size_t n = 1;
    for (auto part : parts) n += part.size();
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(n), subtype < 128 ? 127 : subtype);
    if (!out) return nullptr;
    const int kind = PyUnicode_KIND(out);
    void* data = PyUnicode_DATA(out);
    Py_ssize_t k = 0;
    for (auto part : parts)
        for (char c : part) PyUnicode_WRITE(kind, data, k++, static_cast<Py_UCS1>(c));
    PyUnicode_WRITE(kind, data, k, subtype);
    return out;
}

}  // namespace quaymark::boxcode::api
