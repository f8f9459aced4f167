// Reading the recogniser's output from the caller's objects: images as mappings or as objects
// with attributes, their candidate lists, log probabilities and fragments. What is not of the
// expected kind inside an image is left out, as evidence of nothing; only an image that is
// neither a mapping nor an object with `fields` or `fragments` is an error.
//
// Exact dicts, lists, tuples, strs, ints and floats are read directly; every other value through
// the host's own protocols (a mapping's `get`, a sequence's `len`, items and iteration), so that
// the caller's subclasses and hooks are honoured.
#include "../binding/compat.hpp"
#include "../binding/module.hpp"
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "../boxcode/container_number.hpp"
#include "fold.hpp"
#include "gate_host.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quaymark::gate::host {
namespace {

using binding::SignalCheck;

// The host's Unicode database for the fold: the str methods' decimal property, and NFKC and
// the general category asked of the `unicodedata` module, for characters beyond ASCII.
struct HostFold : binding::HostUnicode {
    static bool nfkc(char32_t c, Text& out) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch) return false;
        Ref form = binding::call(g_state.nfkc.get(), {g_state.nfkc_form.get(), ch.get()});
        if (!form || !PyUnicode_Check(form.get()) || !binding::ready(form.get())) {
            if (form) PyErr_SetString(PyExc_TypeError, "unicodedata.normalize gave no str");
            return false;
        }
        binding::visit_text(form.get(), [&out](auto s) {
            for (char32_t d : s) out.push_back(d);
        });
        return true;
    }
    static bool category(char32_t c, char (&code)[2]) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch) return false;
        Ref name = binding::call(g_state.category.get(), {ch.get()});
        if (!name) return false;
        if (!PyUnicode_Check(name.get()) || !binding::ready(name.get()) ||
            PyUnicode_GET_LENGTH(name.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "unicodedata.category gave no category");
            return false;
        }
        code[0] = static_cast<char>(PyUnicode_READ_CHAR(name.get(), 0));
        code[1] = static_cast<char>(PyUnicode_READ_CHAR(name.get(), 1));
        return true;
    }
};

// The fold of a str (or str subclass, read by its code points) into `out`: 1, 0 when it
// cannot be a code, -1 with the host's error set. `same` is set to `str` itself when it is an
// exact str that the fold leaves as it is. May throw std::bad_alloc.
// What each ASCII character folds to: itself (a capital or digit), its capital, or 0 for
// dropped.
constexpr auto kFoldAscii = [] {
    std::array<char32_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) table[c] = c;
        if (c >= 'a' && c <= 'z') table[c] = c - 32;
    }
    return table;
}();

// Whether `n` ASCII bytes are all capitals or digits.
inline bool plain_ascii(const Py_UCS1* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (!boxcode::capitals_or_digits(w)) return false;
    }
    if (i == n) return true;
    // The rest, padded with a capital.
    std::uint64_t w = 0x4141414141414141ull;
    std::memcpy(&w, p + i, n - i);
    return boxcode::capitals_or_digits(w);
}

// The code points of `n` ASCII bytes. From 8 to 16 of them (a number's 11 among them), as two
// runs of eight that overlap, each widened in two vector steps.
inline void widen(const Py_UCS1* __restrict p, std::size_t n, char32_t* __restrict w) noexcept {
#if defined(__SSE2__)
    if (n >= 8 && n <= 16) {
        auto eight = [](const Py_UCS1* from, char32_t* to) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
            const __m128i halves = _mm_unpacklo_epi8(bytes, zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi16(halves, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4), _mm_unpackhi_epi16(halves, zero));
        };
        eight(p, w);
        eight(p + n - 8, w + n - 8);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) w[i] = p[i];
}

int fold_str(PyObject* str, Text& out, Ref& same) {
    if (!binding::ready(str)) return -1;
    if (PyUnicode_IS_ASCII(str) &&
        static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) <= binding::kSignalPiece) {
        // An ASCII character is its own compatibility form: one table look-up each.
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(str);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
        char32_t* w = out.prepare(n);
        // Most texts are plain already: copied as they are, then folded only if they were not.
        if (n != 0 && plain_ascii(p, n)) {
            widen(p, n, w);
            out.set_size(n);
            out.set_plain();
            if (PyUnicode_CheckExact(str)) same = Ref::borrow(str);
            return 1;
        }
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = kFoldAscii[p[i]];
            w[k] = c;
            k += c != 0;
        }
        out.set_size(k);
        out.set_plain();
        return k == 0 ? 0 : 1;
    }
    auto poll = [] { return PyErr_CheckSignals() == 0; };
    const Folded folded =
        binding::visit_text(str, [&](auto s) { return fold<HostFold>(s, out, poll); });
    if (folded == Folded::failed) return -1;
    if (folded == Folded::none) return 0;
    if (PyUnicode_CheckExact(str) && PyUnicode_IS_ASCII(str) &&
        static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) == out.size()) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(str);
        std::size_t i = 0;
        while (i < out.size() && out[i] == p[i]) ++i;
        if (i == out.size()) same = Ref::borrow(str);
    }
    return 1;
}

// `isinstance(obj, Mapping)`: 1, 0, or -1 with the host's error set. The host's own kinds that
// are no mappings are answered without asking the abstract class.
int is_mapping(PyObject* obj) noexcept {
    if (PyDict_CheckExact(obj)) return 1;
    if (obj == Py_None || PyList_CheckExact(obj) || PyTuple_CheckExact(obj) ||
        PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj))
        return 0;
    return PyObject_IsInstance(obj, g_state.mapping.get());
}

// `mapping.get(key)`. False with the host's error set.
bool mapping_get(PyObject* mapping, PyObject* key, Ref& out) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = PyDict_GetItemWithError(mapping, key);
        if (!value && PyErr_Occurred()) return false;
        out = Ref::borrow(value ? value : Py_None);
        return true;
    }
    out = Ref::steal(PyObject_CallMethodOneArg(mapping, g_state.get_name.get(), key));
    return static_cast<bool>(out);
}

// `getattr(obj, name, None)`. False with the host's error set.
bool attribute_or_none(PyObject* obj, PyObject* name, Ref& out) noexcept {
    const int found = binding::optional_attribute(obj, name, out);
    if (found < 0) return false;
    if (!found) out = binding::none();
    return true;
}

// The three members of an item, from a mapping by key or from an object by attribute.
bool members(PyObject* item, bool mapping, PyObject* const (&names)[3], Ref (&out)[3]) noexcept {
    for (int i = 0; i < 3; ++i) {
        if (!(mapping ? mapping_get(item, names[i], out[i])
                      : attribute_or_none(item, names[i], out[i])))
            return false;
    }
    return true;
}

// `isinstance(value, (list, tuple))`.
bool is_sequence(PyObject* value) noexcept {
    return PyList_Check(value) || PyTuple_Check(value);
}

// `len(seq)` of a list or tuple: false with the host's error set.
bool list_length(PyObject* seq, std::size_t& out) noexcept {
    const Py_ssize_t n = PyList_CheckExact(seq)    ? PyList_GET_SIZE(seq)
                         : PyTuple_CheckExact(seq) ? PyTuple_GET_SIZE(seq)
                                                   : PyObject_Length(seq);
    if (n < 0) return false;
    out = static_cast<std::size_t>(n);
    return true;
}

// A log probability as the rules count it: a positive one counts as 0.0, one below the floor as
// the floor, and NaN or a value that is not a number (a bool included) as kNotANumber. Ints and
// floats of the host's own kinds are read directly, their subclasses through their own
// comparisons and conversion. False with the host's error set.
bool log_probability(PyObject* value, double& out) noexcept {
    if (PyFloat_CheckExact(value)) {
        out = capped(PyFloat_AS_DOUBLE(value));
        return true;
    }
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) {
        out = kNotANumber;
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow > 0 || (overflow == 0 && v > 0)) {
            out = 0.0;
        } else if (overflow < 0 || v < static_cast<long long>(kFloor)) {
            out = kFloor;
        } else {
            out = static_cast<double>(v);
        }
        return true;
    }
    if (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value))) {
        out = kNotANumber;
        return true;
    }
    PyObject* zero = PyLong_Check(value) ? g_state.zero.get() : g_state.zero_float.get();
    const int above = PyObject_RichCompareBool(value, zero, Py_GT);
    if (above < 0) return false;
    if (above) {
        out = 0.0;
        return true;
    }
    const int below = PyObject_RichCompareBool(value, g_state.floor.get(), Py_LT);
    if (below < 0) return false;
    if (below) {
        out = kFloor;
        return true;
    }
    Ref as_float = Ref::steal(PyNumber_Float(value));
    if (!as_float) return false;
    out = PyFloat_AsDouble(as_float.get());
    return !(out == -1.0 && PyErr_Occurred());
}

// `float(value)` of an int or float: the host's OverflowError for an int too large.
bool to_float(PyObject* value, double& out) noexcept {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        out = PyLong_AsDouble(value);
        return !(out == -1.0 && PyErr_Occurred());
    }
    Ref as_float = Ref::steal(PyNumber_Float(value));
    if (!as_float) return false;
    out = PyFloat_AsDouble(as_float.get());
    return !(out == -1.0 && PyErr_Occurred());
}

bool same_bits(double a, double b) noexcept {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The text of a pair, as `normalize_reading(text, field)` gives it through the module's own
// name: 1 with `out` set, 0 for None, -1 with the host's error set.
int normalized(PyObject* text, PyObject* field, Text& out, Ref& same) {
    Ref f = g_state.normalize_reading.find();
    if (!f) return -1;
    if (f.get() == g_state.normalize_reading.original()) {
        if (!PyUnicode_Check(text)) return 0;
        return fold_str(text, out, same);
    }
    Ref given = binding::call(f.get(), {text, field});
    if (!given) return -1;
    if (given.get() == Py_None) return 0;
    if (!text_of(given.get(), "normalize_reading", out)) return -1;
    if (PyUnicode_CheckExact(given.get())) same = std::move(given);
    return 1;
}

//     if not isinstance(raw, (list, tuple)): return []
//     for pair in raw:
//         if not isinstance(pair, (list, tuple)) or len(pair) != 2: continue
//         text = normalize_reading(pair[0], field)
//         if text is None: continue
//         lp = <the log probability of pair[1]>
//         <merged with an earlier reading of the same text, or added>
//     <ranked>
//
// `listed` is len(raw), and a list longer than `limit` is not read.
template <class Pool>
bool read_candidates(PyObject* raw, PyObject* field, Pool& pool, SignalCheck& signals,
                     std::ptrdiff_t& first_choice, std::size_t limit, std::size_t& listed) {
    first_choice = -1;
    listed = 0;
    if (!is_sequence(raw)) return true;
    if (!list_length(raw, listed)) return false;
    if (listed > limit || listed == 0) return true;
    CandidateRun<Pool> run(pool);
    binding::Walk walk(raw);
    for (Ref pair;;) {
        const int more = walk.next(pair);
        if (more < 0) return false;
        if (more == 0) break;
        if (!signals.step()) return false;
        if (!is_sequence(pair.get())) continue;
        const Py_ssize_t n = binding::length(pair.get());
        if (n < 0) return false;
        if (n != 2) continue;
        Ref text_object = binding::item(pair.get(), 0);
        if (!text_object) return false;
        Text text;
        HostCandidate extra;
        const int got = normalized(text_object.get(), field, text, extra.text);
        if (got < 0) return false;
        if (got == 0) continue;
        Ref lp_object = binding::item(pair.get(), 1);
        if (!lp_object) return false;
        double lp;
        if (!log_probability(lp_object.get(), lp)) return false;
        if (PyFloat_CheckExact(lp_object.get()) &&
            same_bits(PyFloat_AS_DOUBLE(lp_object.get()), lp))
            extra.lp = std::move(lp_object);
        if (PyTuple_CheckExact(pair.get()) && extra.text && extra.lp) extra.pair = pair;
        run.add(std::move(text), lp, std::move(extra));
    }
    first_choice = run.rank();
    return true;
}

// `category in CATEGORIES`: 1 for an owner code's, 2 for a serial's, 0 for neither, -1 with
// the host's error set. A str subclass is compared by its own equality, as the tuple does.
int category_of(PyObject* category) noexcept {
    const State& g = g_state;
    if (PyUnicode_CheckExact(category)) {
        if (!binding::ready(category)) return -1;
        if (binding::same_text(category, g.owner_code.get())) return 1;
        return binding::same_text(category, g.serial.get()) ? 2 : 0;
    }
    const int known = PySequence_Contains(g.categories.get(), category);
    if (known <= 0) return known;
    const int serial = PyObject_RichCompareBool(category, g.serial.get(), Py_EQ);
    return serial < 0 ? -1 : serial ? 2 : 1;
}

//     for item in raw:
//         category, text, box = <members>
//         if not isinstance(category, str) or category not in CATEGORIES: continue
//         if not isinstance(text, str): continue
//         folded = <the fold of text>; if folded is None: continue
//         if not isinstance(box, (list, tuple)) or len(box) != 4: continue
//         <four corners, each an int or float (no bool) whose float() is finite, or continue;
//          an int beyond a float's range is not finite either>
//
// `listed` is len(raw), and a list longer than into.max_fragments is not read.
bool read_fragments(PyObject* raw, Parsed& into, SignalCheck& signals, std::size_t& listed) {
    listed = 0;
    if (!is_sequence(raw)) return true;
    if (!list_length(raw, listed)) return false;
    if (listed > into.max_fragments || listed == 0) return true;
    const State& g = g_state;
    PyObject* const names[3] = {g.category_name.get(), g.text_name.get(), g.box_name.get()};
    binding::Walk walk(raw);
    for (Ref item;;) {
        const int more = walk.next(item);
        if (more < 0) return false;
        if (more == 0) return true;
        if (!signals.step()) return false;
        const int mapping = is_mapping(item.get());
        if (mapping < 0) return false;
        Ref got[3];
        if (!members(item.get(), mapping != 0, names, got)) return false;
        PyObject* category = got[0].get();
        PyObject* text = got[1].get();
        PyObject* box = got[2].get();
        if (!PyUnicode_Check(category)) continue;
        const int kind = category_of(category);
        if (kind < 0) return false;
        if (kind == 0 || !PyUnicode_Check(text)) continue;
        Fragment fragment{kind == 2, Text()};
        HostFragment host{got[0], Ref(), {}};
        const int folded = fold_str(text, fragment.text, host.text);
        if (folded < 0) return false;
        if (folded == 0 || !is_sequence(box)) continue;
        const Py_ssize_t n = binding::length(box);
        if (n < 0) return false;
        if (n != 4) continue;
        std::size_t corners = 0;
        binding::Walk values(box);
        for (Ref value;;) {
            const int again = values.next(value);
            if (again < 0) return false;
            if (again == 0) break;
            PyObject* v = value.get();
            if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) break;
            double number;
            if (!to_float(v, number)) {
                // An int too large for a float is a corner out of any image: evidence, not an
                // error of the caller's.
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
                PyErr_Clear();
                break;
            }
            if (!std::isfinite(number)) break;
            if (corners < 4) host.box[corners] = number;
            ++corners;
        }
        if (corners != 4) continue;
        append(into.cap.fragments, std::move(fragment));
        append(into.fragments, std::move(host));
    }
}

}  // namespace

Ref normalize_reading(PyObject* text, PyObject* field) {
    const State& g = g_state;
    int known;
    if (PyUnicode_CheckExact(field)) {
        if (!binding::ready(field)) return {};
        known = binding::same_text(field, g.field_container_no.get()) ||
                binding::same_text(field, g.field_iso_type.get());
    } else {
        known = PySequence_Contains(g.fields.get(), field);
        if (known < 0) return {};
    }
    if (!known) {
        Ref known_names = Ref::steal(PyUnicode_FromString(", "));
        Ref joined =
            known_names ? Ref::steal(PyUnicode_Join(known_names.get(), g.fields.get())) : Ref();
        if (joined)
            PyErr_Format(PyExc_ValueError, "unknown field %R; known fields: %U", field,
                         joined.get());
        return {};
    }
    if (!PyUnicode_Check(text)) return binding::none();
    Text out;
    Ref same;
    const int folded = fold_str(text, out, same);
    if (folded < 0) return {};
    if (folded == 0) return binding::none();
    return same ? same : text_object(out);
}

bool read_image(PyObject* item, Py_ssize_t index, Parsed& into, SignalCheck& signals) {
    const State& g = g_state;
    if (!signals.step()) return false;
    const int mapping = is_mapping(item);
    if (mapping < 0) return false;
    if (!mapping) {
        Ref probe;
        int has = binding::optional_attribute(item, g.fields_name.get(), probe);
        if (has == 0) has = binding::optional_attribute(item, g.fragments_name.get(), probe);
        if (has < 0) return false;
        if (has == 0) {
            Ref name = binding::type_name(item);
            if (name)
                PyErr_Format(PyExc_TypeError,
                             "images[%zd]: expected a mapping or an object with fields and "
                             "fragments, got %S",
                             index, name.get());
            return false;
        }
    }
    PyObject* const names[3] = {g.file_name.get(), g.fields_name.get(), g.fragments_name.get()};
    Ref got[3];
    if (!members(item, mapping != 0, names, got)) return false;
    PyObject* fields = got[1].get();

    ImageSpan span;
    span.numbers_begin = into.cap.numbers.size();
    span.sizes_begin = into.cap.sizes.size();
    const int fields_mapping = is_mapping(fields);
    if (fields_mapping < 0) return false;
    if (fields_mapping) {
        Ref raw;
        std::ptrdiff_t first_size;
        std::size_t listed;
        if (!mapping_get(fields, g.field_container_no.get(), raw) ||
            !read_candidates(raw.get(), g.field_container_no.get(), into.cap.numbers, signals,
                             span.first_choice, into.max_candidates, listed))
            return false;
        if (listed > into.most_candidates) into.most_candidates = listed;
        if (!mapping_get(fields, g.field_iso_type.get(), raw) ||
            !read_candidates(raw.get(), g.field_iso_type.get(), into.cap.sizes, signals, first_size,
                             into.max_candidates, listed))
            return false;
        if (listed > into.most_candidates) into.most_candidates = listed;
    }
    span.numbers_end = into.cap.numbers.size();
    span.sizes_end = into.cap.sizes.size();
    span.fragments_begin = into.cap.fragments.size();
    std::size_t listed;
    if (!read_fragments(got[2].get(), into, signals, listed)) return false;
    if (listed > into.most_fragments) into.most_fragments = listed;
    span.fragments_end = into.cap.fragments.size();
    // A list past its limit was not read: the image stands, with what it gave within them.
    if (into.most_candidates > into.max_candidates || into.most_fragments > into.max_fragments)
        into.too_large = true;
    append(into.cap.images, span);
    append(into.files, PyUnicode_Check(got[0].get()) ? std::move(got[0]) : Ref());
    return true;
}

Ref iterate(PyObject* images) noexcept {
    int refused = PyUnicode_Check(images) || PyBytes_Check(images) || PyByteArray_Check(images);
    if (!refused) refused = is_mapping(images);
    if (refused < 0) return {};
    if (!refused) {
        Ref it = Ref::steal(PyObject_GetIter(images));
        if (it || !PyErr_ExceptionMatches(PyExc_TypeError)) return it;
        PyErr_Clear();
    }
    Ref name = binding::type_name(images);
    if (name)
        PyErr_Format(PyExc_TypeError, "images: expected an iterable of images, got %S", name.get());
    return {};
}

bool check_registry(PyObject* registry) noexcept {
    if (registry == Py_None) return true;
    Ref cls = g_state.registry_class.find();
    if (!cls) return false;
    const int is = PyObject_IsInstance(registry, cls.get());
    if (is != 0) return is > 0;
    Ref name = binding::type_name(registry);
    if (name)
        PyErr_Format(PyExc_TypeError,
                     "registry: expected a boxcode.OwnerCodeRegistry or None, got %S", name.get());
    return false;
}

bool check_policy(PyObject* policy) noexcept {
    if (policy == Py_None) return true;
    const int is = PyObject_IsInstance(policy, g_state.policy.cls());
    if (is != 0) return is > 0;
    Ref name = binding::type_name(policy);
    if (name)
        PyErr_Format(PyExc_TypeError, "policy: expected a gate.Policy or None, got %S", name.get());
    return false;
}

// One rule for every Policy field, at construction and when the reader reads one: an int field
// is an exact int within its range, a bool field a bool.
bool read_settings(PyObject* policy, Settings& out) noexcept {
    out = Settings();
    if (policy == Py_None) return true;
    const State& g = g_state;
    const struct {
        PyObject* attribute;
        long long* value;
        long long lowest;
    } numbers[] = {
        {g.min_support_name.get(), &out.min_support, 1},
        {g.max_images_name.get(), &out.max_images, 1},
        {g.max_candidates_name.get(), &out.max_candidates, 1},
        {g.max_fragments_name.get(), &out.max_fragments, 1},
    };
    for (const auto& f : numbers) {
        Ref value = Ref::steal(PyObject_GetAttr(policy, f.attribute));
        if (!value) return false;
        if (!PyLong_CheckExact(value.get())) {
            Ref name = binding::type_name(value.get());
            if (name)
                PyErr_Format(PyExc_TypeError, "Policy.%U: expected int, got %S", f.attribute,
                             name.get());
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow != 0 || v < f.lowest || v > kLargestSetting) {
            // An int of any size is named by its sign and size alone past 64 bits, where its
            // digits may be too many to print.
            if (overflow != 0)
                PyErr_Format(PyExc_ValueError,
                             "Policy.%U: must be from %lld to %lld, got an int %s than %lld",
                             f.attribute, f.lowest, kLargestSetting,
                             overflow > 0 ? "larger" : "smaller",
                             overflow > 0 ? kLargestSetting : f.lowest);
            else
                PyErr_Format(PyExc_ValueError, "Policy.%U: must be from %lld to %lld, got %lld",
                             f.attribute, f.lowest, kLargestSetting, v);
            return false;
        }
        *f.value = v;
    }
    const struct {
        PyObject* attribute;
        bool* flag;
    } flags[] = {
        {g.accept_single_view_name.get(), &out.accept_single_view},
        {g.accept_computed_check_digit_name.get(), &out.accept_computed_check_digit},
        {g.require_registered_name.get(), &out.require_registered},
    };
    for (const auto& f : flags) {
        Ref value = Ref::steal(PyObject_GetAttr(policy, f.attribute));
        if (!value) return false;
        if (!PyBool_Check(value.get())) {
            Ref name = binding::type_name(value.get());
            if (name)
                PyErr_Format(PyExc_TypeError, "Policy.%U: expected bool, got %S", f.attribute,
                             name.get());
            return false;
        }
        *f.flag = value.get() == Py_True;
    }
    return true;
}

}  // namespace quaymark::gate::host
