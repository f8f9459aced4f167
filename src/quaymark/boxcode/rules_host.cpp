// Host-facing container-number rules: normalisation, validation, the check digit, confusable
// repair and size-type codes.
//
// Each operation answers a code as it should arrive inline and hands every other case to its
// `general_*` function, kept out of line so that the common case does not pay for saving the
// registers the others need.
#include "../binding/compat.hpp"
#include "../binding/late_bound.hpp"
#include "../binding/module.hpp"
#include "../binding/protocols.hpp"
#include "../binding/python_code.hpp"
#include "../binding/signals.hpp"
#include "../binding/text.hpp"
#include "container_number.hpp"
#include "host.hpp"
#include "repair.hpp"
#include "size_type.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quaymark::boxcode::host {

State g_state;

namespace {

using binding::Fast;
using binding::HostUnicode;
using binding::visit_text;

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
        changed[c] = c == '-' || c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) ||
                     (c >= 'a' && c <= 'z');
    }
    return changed;
}();

// The ASCII characters that normalisation removes: the host's whitespace and "-".
constexpr std::array<bool, 128> kRemovedByNormalising = [] {
    std::array<bool, 128> removed{};
    for (char32_t c = 0; c < 128; ++c)
        removed[c] = kChangedByNormalising[c] && !(c >= 'a' && c <= 'z');
    return removed;
}();

bool ascii_is_normal(const Py_UCS1* p, std::size_t n) noexcept {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) changed |= kChangedByNormalising[p[i]];
    return !changed;
}

// The normalised form of an ASCII text too long to scan without asking for pending signals,
// made piece by piece: `s` itself when it is an exact str and already normal.
Ref normalize_long_ascii(PyObject* s) noexcept {
    const Py_UCS1* p = PyUnicode_1BYTE_DATA(s);
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    constexpr std::size_t piece = binding::kSignalPiece;
    bool normal = true;
    std::size_t kept = 0;
    for (std::size_t begin = 0; begin < n; begin += piece) {
        if (begin && PyErr_CheckSignals() < 0) return {};
        const std::size_t len = std::min(piece, n - begin);
        normal = ascii_is_normal(p + begin, len) && normal;
        for (std::size_t i = begin; i < begin + len; ++i) kept += !is_separator<HostUnicode>(p[i]);
    }
    if (normal && PyUnicode_CheckExact(s)) return Ref::borrow(s);
    Py_UCS1* out;
    Ref text = binding::new_ascii(kept, out);
    if (!text) return {};
    for (std::size_t begin = 0, k = 0; begin < n; begin += piece) {
        if (begin && PyErr_CheckSignals() < 0) return {};
        k += normalize_ascii(p + begin, std::min(piece, n - begin), out + k);
    }
    return text;
}

// The normalised form, as a new str, of a ready str (or str subclass) that tests true and is
// not already normal ASCII of an exact str. May throw std::bad_alloc.
Ref normalize_text(PyObject* s) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) {
        if (n > binding::kSignalPiece) return normalize_long_ascii(s);
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(s);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) kept += !kRemovedByNormalising[p[i]];
        if (kept == 0) return Ref::borrow(g_state.empty.get());
        Py_UCS1* out;
        Ref text = binding::new_ascii(kept, out);
        if (text) {
            // Every character is written and only a kept one moves on: a removed one at the
            // end lands in the terminating NUL's place, which is put back.
            for (std::size_t i = 0, k = 0; i < n; ++i) {
                out[k] = ascii_upper(p[i]);
                k += !kRemovedByNormalising[p[i]];
            }
            out[kept] = 0;
        }
        return text;
    }
    // Other text: drop the separators, then upper-case by the host's full case mapping (which
    // may lengthen the text, or turn a non-ASCII letter into an ASCII one).
    return visit_text(s, [](auto text) -> Ref {
        using Ch = typename decltype(text)::value_type;
        std::vector<Ch> kept;
        kept.reserve(text.size());
        bool ascii = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (binding::signal_due(i) && PyErr_CheckSignals() < 0) return {};
            const Ch c = text[i];
            if (is_separator<HostUnicode>(c)) continue;
            kept.push_back(c);
            ascii = ascii && c < 128;
        }
        if (ascii) {
            Py_UCS1* dst;
            Ref out = binding::new_ascii(kept.size(), dst);
            if (!out) return {};
            for (std::size_t i = 0; i < kept.size(); ++i)
                dst[i] = ascii_upper(static_cast<Py_UCS1>(kept[i]));
            return out;
        }
        Ref stripped = binding::make_text(kept.data(), kept.size());
        if (!stripped) return {};
        return binding::host_upper(stripped.get());
    });
}

template <class Ch>
Ref one_char(const Ch* p) noexcept {
    return binding::make_text(p, 1);
}

// The digit, or null with the error of its status, for the trimmed, upper-cased exact str
// `text`.
Ref check_digit_result(PyObject* text) noexcept {
    return visit_text(text, [text](auto s) -> Ref {
        const CheckDigit cd = check_digit_of<HostUnicode>(s);
        switch (cd.status) {
            case CheckDigit::Status::ok:
                return Ref::steal(PyLong_FromLong(cd.digit));
            case CheckDigit::Status::wrong_length:
                PyErr_Format(PyExc_ValueError, "expected 10 characters: %R", text);
                return {};
            case CheckDigit::Status::no_decimal_value: {
                // int() of the character raises the host's own error.
                Ref ch = one_char(s.data() + cd.index);
                if (ch) Ref::steal(PyLong_FromUnicodeObject(ch.get(), 10));
                if (PyErr_Occurred()) return {};
                [[fallthrough]];
            }
            case CheckDigit::Status::unknown_character:
            default: {
                Ref ch = one_char(s.data() + cd.index);
                if (ch) PyErr_Format(PyExc_ValueError, "unknown character: %R", ch.get());
                return {};
            }
        }
    });
}

// `code10.strip().upper()` of an exact str.
Ref trim_upper(PyObject* s) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t first = 0, last = n;
    while (first < last && HostUnicode::is_space(PyUnicode_READ(kind, data, first))) {
        if (binding::signal_due(static_cast<std::size_t>(first++)) && PyErr_CheckSignals() < 0)
            return {};
    }
    while (last > first && HostUnicode::is_space(PyUnicode_READ(kind, data, last - 1))) {
        if (binding::signal_due(static_cast<std::size_t>(n - last--)) && PyErr_CheckSignals() < 0)
            return {};
    }
    if (PyUnicode_IS_ASCII(s)) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(s) + first;
        Py_UCS1* dst;
        Ref out = binding::new_ascii(static_cast<std::size_t>(last - first), dst);
        if (!out) return {};
        for (Py_ssize_t i = 0; i < last - first; ++i) dst[i] = ascii_upper(p[i]);
        return out;
    }
    Ref sub = Ref::steal(PyUnicode_Substring(s, first, last));
    if (!sub) return {};
    return binding::host_upper(sub.get());
}

Ref call_method(PyObject* obj, PyObject* name) noexcept {
    return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}

// The rule itself, run by the interpreter on what `strip().upper()` gave for a value that is not
// a str: every operation on its items is the interpreter's, and so is every error.
binding::PythonFunction g_general_check_digit{"check_digit", R"(
def check_digit(text, letter_value):
    if len(text) != 10:
        raise ValueError("expected 10 characters: " + repr(text))
    total = 0
    for i, ch in enumerate(text):
        if ch.isalpha():
            value = letter_value.get(ch)
            if value is None:
                raise ValueError("unknown character: " + repr(ch))
        elif ch.isdigit():
            value = int(ch)
        else:
            raise ValueError("unknown character: " + repr(ch))
        total += value * 2 ** i
    return total % 11 % 10
)"};

}  // namespace

bool init(PyObject* boxcode_module) noexcept {
    State& g = g_state;
    for (long d = 0; d < 10; ++d)
        if (!g.digits[d].set(Ref::steal(PyLong_FromLong(d)))) return false;
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return false;
    Ref separators = Ref::steal(PyObject_CallMethod(re.get(), "compile", "s", "[\\s\\-]"));
    if (!separators) return false;
    Ref confusion = Ref::steal(PyObject_GetAttrString(boxcode_module, "CONFUSION_PAIRS"));
    if (!binding::intern_names({
            {&g.strip, "strip"},
            {&g.upper, "upper"},
            {&g.startswith, "startswith"},
            {&g.split, "split"},
            {&g.hash, "#"},
        }))
        return false;
    if (!g.empty.set(Ref::steal(PyUnicode_New(0, 0))) ||
        !g.letter_values.set(Ref::steal(PyObject_GetAttrString(boxcode_module, "LETTER_VALUE"))) ||
        !g.separators_sub.set(Ref::steal(PyObject_GetAttrString(separators.get(), "sub"))) ||
        !g.zero.set(Ref::steal(PyLong_FromLong(0))) || !g.one.set(Ref::steal(PyLong_FromLong(1))) ||
        !g.ambiguous.set(Ref::steal(Py_BuildValue("(Oi)", Py_None, -1))) ||
        !g.no_reading.set(Ref::steal(Py_BuildValue("(Oi)", Py_None, -2))) || !confusion ||
        !g.confusion.global(boxcode_module, "CONFUSION_PAIRS", confusion.get()) ||
        !g.confusion_stamp.watch(confusion.get()))
        return false;
    return detail::init_registry(boxcode_module);
}

namespace {

// Whether every byte of a word of ASCII bytes lies in '.' to '`', which holds the digits and the
// capitals and nothing that normalising removes or changes. No sum carries into the next byte.
template <class Word>
constexpr bool plainly_normal(Word w) noexcept {
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    constexpr Word high = ones * 0x80;
    return ((w + ones * (0x80 - '.')) & ~(w + ones * (0x80 - 'a')) & high) == high;
}

template <class Word>
bool plainly_normal_at(const Py_UCS1* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return plainly_normal(w);
}

// normalize's other cases.
[[gnu::noinline]] Ref general_normalize(PyObject* code) noexcept {
    try {
        if (PyUnicode_CheckExact(code)) {
            if (!binding::ready(code)) return {};
            const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(code));
            if (n == 0) return Ref::borrow(g_state.empty.get());
            // A code as it should arrive: already normal, nothing to make.
            if (PyUnicode_IS_ASCII(code) && n <= binding::kSignalPiece &&
                ascii_is_normal(PyUnicode_1BYTE_DATA(code), n))
                return Ref::borrow(code);
            return normalize_text(code);
        }
        const int t = binding::truth(code);
        if (t < 0) return {};
        if (t == 0) return Ref::borrow(g_state.empty.get());
        if (PyUnicode_Check(code)) {
            if (!binding::ready(code)) return {};
            return normalize_text(code);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
    // Not text: the host's pattern engine performs the substitution and raises its own error.
    Ref stripped = binding::call(g_state.separators_sub.get(), {g_state.empty.get(), code});
    if (!stripped) return {};
    return call_method(stripped.get(), g_state.upper.get());
}

}  // namespace

Ref normalize(PyObject* code) noexcept {
    // A code as it should arrive, 4 to 16 capitals and digits: two words that may overlap
    // cover it, and it is its own normal form.
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_COMPACT_ASCII(code)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(code);
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(code);
        if (n >= 8 && n <= 16) {
            if (plainly_normal_at<std::uint64_t>(p) && plainly_normal_at<std::uint64_t>(p + n - 8))
                return Ref::borrow(code);
        } else if (n >= 4 && n < 8) {
            if (plainly_normal_at<std::uint32_t>(p) && plainly_normal_at<std::uint32_t>(p + n - 4))
                return Ref::borrow(code);
        }
    }
    return general_normalize(code);
}

bool is_valid_normalized(PyObject* str) noexcept {
    if (PyUnicode_IS_ASCII(str))
        return PyUnicode_GET_LENGTH(str) == 11 &&
               boxcode::is_valid_ascii_number(PyUnicode_1BYTE_DATA(str));
    return visit_text(str, [](auto s) { return boxcode::is_valid_normalized<HostUnicode>(s); });
}

namespace {

// is_valid's other cases.
[[gnu::noinline]] int general_is_valid(PyObject* code) noexcept {
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_ASCII(code) &&
        static_cast<std::size_t>(PyUnicode_GET_LENGTH(code)) <= binding::kSignalPiece) {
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
    Ref norm = normalize(code);
    if (!norm) return -1;
    return is_valid_normalized(norm.get());
}

}  // namespace

int is_valid(PyObject* code) noexcept {
    // A number as it should arrive: eleven ASCII characters, already normal, nothing to copy;
    // eleven capitals and digits that are no number are answered as directly.
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_COMPACT_ASCII(code) &&
        PyUnicode_GET_LENGTH(code) == 11) {
        const unsigned char* s = PyUnicode_1BYTE_DATA(code);
        if (boxcode::is_valid_ascii_number(s)) return 1;
        if (boxcode::is_normal_ascii11(s)) return 0;
    }
    return general_is_valid(code);
}

namespace {

// compute_check_digit's other cases.
[[gnu::noinline]] Ref general_check_digit(PyObject* code10) noexcept {
    if (PyUnicode_CheckExact(code10)) {
        if (!binding::ready(code10)) return {};
        if (PyUnicode_IS_ASCII(code10) &&
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(code10)) <= binding::kSignalPiece) {
            // No allocation unless the answer is an error: trimmed in place, and the letters
            // valued in either case, which is what upper-casing them first comes to.
            const Py_UCS1* p = PyUnicode_1BYTE_DATA(code10);
            Py_ssize_t first = 0, last = PyUnicode_GET_LENGTH(code10);
            while (first < last && HostUnicode::is_space(p[first])) ++first;
            while (last > first && HostUnicode::is_space(p[last - 1])) --last;
            if (last - first == 10) {
                const int digit = ascii_check_digit(p + first);
                if (digit >= 0) return Ref::borrow(g_state.digits[digit].get());
            }
        }
        Ref text = trim_upper(code10);
        if (!text) return {};
        return check_digit_result(text.get());
    }
    Ref stripped = call_method(code10, g_state.strip.get());
    if (!stripped) return {};
    Ref text = call_method(stripped.get(), g_state.upper.get());
    if (!text) return {};
    if (PyUnicode_CheckExact(text.get())) {
        if (!binding::ready(text.get())) return {};
        return check_digit_result(text.get());
    }
    PyObject* f = g_general_check_digit.get();
    return f ? binding::call(f, {text.get(), g_state.letter_values.get()}) : Ref();
}

}  // namespace

Ref compute_check_digit(PyObject* code10) noexcept {
    // A code as it should arrive, ten letters and digits: nothing to trim, nothing to make.
    if (PyUnicode_CheckExact(code10) && PyUnicode_IS_COMPACT_ASCII(code10) &&
        PyUnicode_GET_LENGTH(code10) == 10) {
        const int digit = ascii_check_digit(PyUnicode_1BYTE_DATA(code10));
        if (digit >= 0) return Ref::borrow(g_state.digits[digit].get());
    }
    return general_check_digit(code10);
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
    Ref sum = Ref::steal(PyNumber_Add(max_substitutions, g_state.one.get()));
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

// The substitutes that an exact dict gives the characters of `text`, found without running
// code of the caller's (every key an exact str; else declined: the host must be asked). The
// substitutes are borrowed: nothing runs that could change the dict while they are used.
Fast substitutes_of(PyObject* dict, const Number& text, PyObject* (&values)[kNumberLength],
                    unsigned* substitutable) noexcept {
    *substitutable = 0;
    if (PyDict_GET_SIZE(dict) <= 32) {
        std::uint64_t ascii_present[2] = {0, 0};  // which ASCII characters the text holds
        for (char32_t c : text)
            if (c < 128) ascii_present[c >> 6] |= std::uint64_t{1} << (c & 63);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return Fast::declined;
            if (!binding::ready(key)) return Fast::failed;
            if (PyUnicode_GET_LENGTH(key) != 1) continue;
            const char32_t c = PyUnicode_READ_CHAR(key, 0);
            if (c < 128 && !(ascii_present[c >> 6] >> (c & 63) & 1)) continue;
            for (std::size_t i = 0; i < kNumberLength; ++i) {
                if (text[i] != c) continue;
                values[i] = value;
                *substitutable |= 1u << i;
            }
        }
        return Fast::answered;
    }
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(text[i])));
        if (!ch) return Fast::failed;
        PyObject* value = PyDict_GetItemWithError(dict, ch.get());
        if (!value) {
            if (PyErr_Occurred()) return Fast::failed;
            continue;
        }
        values[i] = value;
        *substitutable |= 1u << i;
    }
    return Fast::answered;
}

Ref found_pair(PyObject* reading, long long n) noexcept {
    return binding::tuple_of(Ref::borrow(reading), Ref::steal(PyLong_FromLongLong(n)));
}

// The answer of the code-point search for a normalised 11-character reading, its substitutes
// and the limit; the reading is made ASCII when it is.
Ref searched(const Number& chars, const Number& substitutes, unsigned substitutable,
             PyObject* max_substitutions) noexcept {
    long long limit;
    if (!substitution_limit(max_substitutions, &limit)) return {};
    const RepairOutcome outcome =
        repair_search<HostUnicode>(chars, substitutes, substitutable, limit);
    if (outcome.kind == RepairOutcome::Kind::ambiguous) return Ref::borrow(g_state.ambiguous.get());
    if (outcome.kind == RepairOutcome::Kind::none) return Ref::borrow(g_state.no_reading.get());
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
        str = binding::make_ascii(bytes, kNumberLength);
    } else {
        str = binding::make_text(reading.data(), kNumberLength);
    }
    return str ? found_pair(str.get(), outcome.substitutions) : Ref();
}

constexpr std::int32_t kNone = AsciiSubstitutes::kNone;
constexpr std::int32_t kOther = AsciiSubstitutes::kOther;

// The table, made afresh when the dict has changed since. Null with an error set, or with no
// error when the dict's stamp cannot be trusted (then nothing is kept).
const AsciiSubstitutes* ascii_substitutes() noexcept {
    AsciiSubstitutes& t = g_state.ascii_substitutes;
    const std::uint64_t stamp = g_state.confusion_stamp.now();
    if (stamp == 0) return nullptr;
    if (t.stamp == stamp) return &t;
    t.stamp = 0;
    t.exact_keys = true;
    for (std::int32_t& c : t.of) c = kNone;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(g_state.confusion_stamp.dict(), &pos, &key, &value)) {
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
    t.stamp = stamp;
    return &t;
}

// The search over host objects, step by step as the rule states it, for a mapping or
// substitutes that the code-point search cannot take: `ch in confusion` for every position,
// `confusion[ch]` for every position of every combination, the readings joined as the host
// joins a list of characters (its own TypeError for a substitute that is not a str) and tested
// with `is_valid`.
Ref repair_with_host(PyObject* text, PyObject* confusion, PyObject* max_substitutions) noexcept {
    Ref chars[kNumberLength];
    int positions[kNumberLength];
    int npositions = 0;
    for (int i = 0; i < static_cast<int>(kNumberLength); ++i) {
        chars[i] = Ref::steal(PyUnicode_Substring(text, i, i + 1));
        if (!chars[i]) return {};
        const int in = PySequence_Contains(confusion, chars[i].get());
        if (in < 0) return {};
        if (in) positions[npositions++] = i;
    }
    long long limit;
    if (!substitution_limit(max_substitutions, &limit)) return {};
    // Combinations larger than the positions are none, at any size.
    if (limit > npositions) limit = npositions;
    for (int n = 1; n <= limit; ++n) {
        Ref found = Ref::steal(PySet_New(nullptr));
        if (!found) return {};
        int pick[kNumberLength];
        for (int j = 0; j < n; ++j) pick[j] = j;
        for (;;) {
            Ref list = Ref::steal(PyList_New(kNumberLength));
            if (!list) return {};
            for (std::size_t i = 0; i < kNumberLength; ++i)
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref(chars[i]).release());
            for (int j = 0; j < n; ++j) {
                const int i = positions[pick[j]];
                PyObject* value = PyObject_GetItem(confusion, chars[i].get());
                if (!value || PyList_SetItem(list.get(), i, value) < 0) return {};
            }
            Ref reading = Ref::steal(PyUnicode_Join(g_state.empty.get(), list.get()));
            if (!reading) return {};
            const int valid = is_valid(reading.get());
            if (valid < 0 || (valid && PySet_Add(found.get(), reading.get()) < 0)) return {};
            int j = n - 1;
            while (j >= 0 && pick[j] == npositions - n + j) --j;
            if (j < 0) break;
            ++pick[j];
            for (int l = j + 1; l < n; ++l) pick[l] = pick[l - 1] + 1;
        }
        const Py_ssize_t distinct = PySet_GET_SIZE(found.get());
        if (distinct > 1) return Ref::borrow(g_state.ambiguous.get());
        if (distinct == 1) {
            Ref reading = Ref::steal(PySet_Pop(found.get()));
            return reading ? found_pair(reading.get(), n) : Ref();
        }
    }
    return Ref::borrow(g_state.no_reading.get());
}

// The code-point search with boxcode's own CONFUSION_PAIRS, from the table kept for it: the
// answer, or declined when the table cannot serve (a key that is not an exact str, a substitute
// that is not a plain character, a stamp that cannot be trusted).
Fast repair_from_table(PyObject* text, PyObject* max_substitutions, Ref& out) noexcept {
    const AsciiSubstitutes* t = ascii_substitutes();
    if (!t) return PyErr_Occurred() ? Fast::failed : Fast::declined;
    if (!t->exact_keys) return Fast::declined;
    const Py_UCS1* p = PyUnicode_1BYTE_DATA(text);
    Number chars{};
    Number substitutes{};
    unsigned substitutable = 0;
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        chars[i] = p[i];
        const std::int32_t sub = t->of[p[i]];
        if (sub == kNone) continue;
        if (sub == kOther) return Fast::declined;
        substitutes[i] = static_cast<char32_t>(sub);
        substitutable |= 1u << i;
    }
    out = searched(chars, substitutes, substitutable, max_substitutions);
    return out ? Fast::answered : Fast::failed;
}

}  // namespace

int repair_plain(const unsigned char* text, unsigned char* out) noexcept {
    if (boxcode::is_valid_ascii_number(text)) {
        std::memcpy(out, text, kNumberLength);
        return 0;
    }
    Ref mapping = g_state.confusion.find();
    if (!mapping) return kRepairFailed;
    if (mapping.get() != g_state.confusion.original()) return kRepairDeclined;
    const AsciiSubstitutes* t = ascii_substitutes();
    if (!t) return PyErr_Occurred() ? kRepairFailed : kRepairDeclined;
    if (!t->exact_keys) return kRepairDeclined;
    Number chars{};
    Number substitutes{};
    unsigned substitutable = 0;
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        chars[i] = text[i];
        const std::int32_t sub = t->of[text[i] & 0x7F];
        if (sub == kNone) continue;
        if (sub == kOther) return kRepairDeclined;
        substitutes[i] = static_cast<char32_t>(sub);
        substitutable |= 1u << i;
    }
    // repair's default limit of two substitutions.
    const RepairOutcome outcome = repair_search<HostUnicode>(chars, substitutes, substitutable, 2);
    if (outcome.kind == RepairOutcome::Kind::ambiguous) return kRepairAmbiguous;
    if (outcome.kind == RepairOutcome::Kind::none) return kRepairNotFound;
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        const char32_t c = outcome.positions & (1u << i) ? substitutes[i] : chars[i];
        out[i] = static_cast<unsigned char>(c);
    }
    return outcome.substitutions;
}

Ref repair(PyObject* code, PyObject* max_substitutions, PyObject* confusion) noexcept {
    Ref norm = normalize(code);
    if (!norm) return {};
    PyObject* text = norm.get();
    if (is_valid_normalized(text))
        return binding::tuple_of(Ref(norm), Ref::borrow(g_state.zero.get()));
    if (PyUnicode_GET_LENGTH(text) != static_cast<Py_ssize_t>(kNumberLength))
        return Ref::borrow(g_state.no_reading.get());
    Ref mapping = confusion == Py_None ? g_state.confusion.find() : Ref::borrow(confusion);
    if (!mapping) return {};

    // The code-point search, when asking the host could run none of the caller's code: an exact
    // dict with exact str keys, an int limit, and substitutes that are plain characters.
    const bool int_limit = PyLong_CheckExact(max_substitutions) || PyBool_Check(max_substitutions);
    if (int_limit && mapping.get() == g_state.confusion.original() && PyUnicode_IS_ASCII(text)) {
        Ref answer;
        switch (repair_from_table(text, max_substitutions, answer)) {
            case Fast::answered:
                return answer;
            case Fast::failed:
                return {};
            case Fast::declined:
                break;
        }
    }
    if (int_limit && PyDict_CheckExact(mapping.get())) {
        Number chars{};
        for (std::size_t i = 0; i < kNumberLength; ++i)
            chars[i] = PyUnicode_READ_CHAR(text, static_cast<Py_ssize_t>(i));
        PyObject* values[kNumberLength] = {};
        unsigned substitutable = 0;
        const Fast known = substitutes_of(mapping.get(), chars, values, &substitutable);
        if (known == Fast::failed) return {};
        Number substitutes{};
        bool plain = known == Fast::answered;
        for (std::size_t i = 0; plain && i < kNumberLength; ++i)
            if (substitutable & (1u << i)) plain = plain_substitute(values[i], &substitutes[i]);
        if (plain) return searched(chars, substitutes, substitutable, max_substitutions);
    }
    return repair_with_host(text, mapping.get(), max_substitutions);
}

// ---- size-type codes ----

namespace {

// size_type_of's other cases.
[[gnu::noinline]] bool general_size_type_of(PyObject* code, SizeType* out,
                                            Py_UCS4* subtype) noexcept {
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_ASCII(code) &&
        static_cast<std::size_t>(PyUnicode_GET_LENGTH(code)) <= binding::kSignalPiece) {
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
        *out = check_size_type_ascii(buf, k);
        *subtype = out->subtype;
        return true;
    }
    Ref norm = normalize(code);
    if (!norm) return false;
    *out = visit_text(norm.get(), [](auto s) { return check_size_type<HostUnicode>(s); });
    *subtype = out->subtype;
    return true;
}

// The size-type reading of `code` after normalisation, its subtype character in `*subtype`.
// False with the host's error set.
bool size_type_of(PyObject* code, SizeType* out, Py_UCS4* subtype) noexcept {
    // A code as it should arrive, four bytes that pass: they are their own normal form, as no
    // key of the tables is lower case or a separator.
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_COMPACT_ASCII(code) &&
        PyUnicode_GET_LENGTH(code) == 4) {
        *out = check_size_type_ascii(PyUnicode_1BYTE_DATA(code), 4);
        *subtype = out->subtype;
        if (out->valid) return true;
    }
    return general_size_type_of(code, out, subtype);
}

// The truth of `strict`, most often the default, False, or a bool: their truth is who they are.
int strict_truth(PyObject* strict) noexcept {
    return strict == Py_False ? 0 : strict == Py_True ? 1 : PyObject_IsTrue(strict);
}

// is_valid_size_type's other cases.
[[gnu::noinline]] int general_is_valid_size_type(PyObject* code, PyObject* strict) noexcept {
    SizeType t;
    Py_UCS4 subtype;
    if (!size_type_of(code, &t, &subtype)) return -1;
    if (!t.valid) return 0;
    const int is_strict = strict_truth(strict);
    if (is_strict <= 0) return is_strict < 0 ? -1 : 1;
    return subtype_listed(t);
}

}  // namespace

int is_valid_size_type(PyObject* code, PyObject* strict) noexcept {
    // A code as it should arrive, four bytes that pass (size_type_of says why that is enough):
    // read in place, `strict` then asked as below.
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_COMPACT_ASCII(code) &&
        PyUnicode_GET_LENGTH(code) == 4) {
        const SizeType t = check_size_type_ascii(PyUnicode_1BYTE_DATA(code), 4);
        if (t.valid) {
            const int is_strict = strict_truth(strict);
            if (is_strict <= 0) return is_strict < 0 ? -1 : 1;
            return subtype_listed(t);
        }
    }
    return general_is_valid_size_type(code, strict);
}

Ref describe_size_type(PyObject* code) noexcept {
    SizeType t;
    Py_UCS4 subtype;
    if (!size_type_of(code, &t, &subtype)) return {};
    if (!t.valid) return binding::none();
    const std::string_view parts[] = {
        "length ",   kLengthCodes[static_cast<std::size_t>(t.length)].text,
        ", height ", kHeightCodes[static_cast<std::size_t>(t.height)].text,
        ", ",        kTypeCodes[static_cast<std::size_t>(t.type)].text,
        " ",
    };
    std::size_t n = 1;
    for (auto part : parts) n += part.size();
    if (subtype < 128) {
        // The common case: ASCII throughout, the parts copied whole.
        Py_UCS1* dst;
        Ref out = binding::new_ascii(n, dst);
        if (!out) return {};
        for (auto part : parts) dst = std::copy(part.begin(), part.end(), dst);
        *dst = static_cast<Py_UCS1>(subtype);
        return out;
    }
    Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), subtype));
    if (!out) return {};
    const int kind = PyUnicode_KIND(out.get());
    void* data = PyUnicode_DATA(out.get());
    Py_ssize_t k = 0;
    for (auto part : parts)
        for (char c : part) PyUnicode_WRITE(kind, data, k++, static_cast<Py_UCS1>(c));
    PyUnicode_WRITE(kind, data, k, subtype);
    return out;
}

}  // namespace quaymark::boxcode::host
