// Entry point of quaymark.fusion: fuses the readings of the camera views of one gate capture.
//
// Every call that Python code of this module would make through a name (`boxcode` and its
// members, a registry's `is_registered`, this module's own `_spec_ok` and `has_consensus`) is
// looked up when it is made and called with positional arguments; the direct C++ path is taken
// only while the name still finds the object the module body found or made.
#include "../binding/module.hpp"
#include "../binding/text.hpp"
#include "../boxcode/api.hpp"
#include "candidate_sum.hpp"
#include "edit_distance.hpp"
#include "group_key.hpp"
#include "positional_vote.hpp"
#include "small_vector.hpp"
#include "views.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace {

using namespace quaymark::binding;
namespace api = quaymark::boxcode::api;
namespace fz = quaymark::fusion;
namespace host = quaymark::fusion::host;
using fz::SmallVector;

// ---- module state (process-wide; built once by the module body) ----

GlobalName g_boxcode_global;
GlobalName g_spec_ok_global;
GlobalName g_has_consensus_global;

// The objects the body found or made, owned for the process.
struct Originals {
    // Each pointer is an owned reference kept for the life of the process. The code compares them
    // by identity with what a name finds now, and holding them means that no later object can take
    // the same address and pass for the original. A null field marks something the body did not
    // find, and a looked-up object can't equal null, so the call then goes through the host.
    PyObject* boxcode = nullptr;
    PyObject* is_valid = nullptr;
    PyObject* is_valid_owner_code = nullptr;
    PyObject* is_valid_size_type = nullptr;
    PyObject* re_serial = nullptr;
    PyObject* registry_class = nullptr;
    PyObject* is_registered = nullptr;  // the registry class's own method
    PyObject* spec_ok = nullptr;
    PyObject* has_consensus = nullptr;
} g_orig;

struct Names {
    PyObject* is_valid;
    PyObject* is_valid_owner_code;
    PyObject* is_valid_size_type;
    PyObject* re_serial;
    PyObject* fullmatch;
    PyObject* is_registered;
    PyObject* sort;
    PyObject* getitem;
    // This is the keyword-name tuple that `rank` passes to the vectorcall of `sort`. Its value is
    // not part of the positional count there but follows the positional arguments in the same
    // array.
    PyObject* key_kw;  // ("key",)
    PyObject* os;
    PyObject* path;
    PyObject* basename;
    PyObject* splitext;
    PyObject* re;
    PyObject* match;
    PyObject* group;
    PyObject* key_pattern;  // the capture-key pattern text
} g_names;

// The categories `_spec_ok` knows, in the order it compares them.
enum class Category { container_no, iso_type, owner_code, serial, other };
// The order must match the enumerators of `Category`: `category_of` casts the index of the
// matching text straight to the enum, and index 4, one past the end, becomes `other`. A new
// category needs its text here, its enumerator before `other`, and the bound 4 raised in
// `g_categories`, `category_of` and `intern_all`.
constexpr const char* kCategoryTexts[] = {"container_no", "iso_type", "owner_code", "serial"};
PyObject* g_categories[4] = {};

PyObject* g_mode_single_view = nullptr;
PyObject* g_mode_no_consensus = nullptr;
PyObject* g_mode_candidate_sum = nullptr;
PyObject* g_mode_positional_vote = nullptr;
// One shared tuple serves every call of `fuse` without candidates. Each such call returns a new
// reference to it, which works because a tuple can't be changed by its receiver.
PyObject* g_empty_result = nullptr;  // ("", 0.0, False, "empty")
PyObject* g_head_slice = nullptr;    // slice(None, 4): the owner code of a number
PyObject* g_one = nullptr;           // 1, for `group(1)`

// ---- helpers ----

// Whether two exact, ready strs hold the same code points.
bool same_text(PyObject* a, PyObject* b) noexcept {
    // Identical objects need no comparison, and interned texts, such as the mode and category
    // names made by `intern_all`, often end here when the caller's string is interned too.
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // A ready str is stored in the narrowest kind that fits its widest character, so two strs of
    // different kinds can't be equal. With equal kinds the byte comparison below is exact; its
    // size is the length times the kind, for example 11 characters of kind 2 make 22 bytes.
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// New reference to the result tuple (text, confidence, spec_ok, mode).
PyObject* fusion_result(PyObject* text, double confidence, PyObject* ok, PyObject* mode) noexcept {
    // The float is made before the tuple so that each failure leaves at most one object to
    // release. Once the tuple exists nothing below can fail.
    PyObject* conf = PyFloat_FromDouble(confidence);
    if (!conf) return nullptr;
    PyObject* result = PyTuple_New(4);
    if (!result) {
        Py_DECREF(conf);
        return nullptr;
    }
    // `PyTuple_SET_ITEM` takes over the reference it is given. `conf` is handed over as it is,
    // while the other three are borrowed from the caller and need a reference of their own.
    PyTuple_SET_ITEM(result, 0, Py_NewRef(text));
    PyTuple_SET_ITEM(result, 1, conf);
    PyTuple_SET_ITEM(result, 2, Py_NewRef(ok));
    PyTuple_SET_ITEM(result, 3, Py_NewRef(mode));
    return result;
}

PyObject* no_memory() noexcept {
    // Sets MemoryError and returns null. Functions that return something else use it as `return
    // no_memory(), -1` or `return no_memory(), false`, so the error is set before the value goes
    // back.
    return PyErr_NoMemory();
}

// ---- category check ----

// Which category `category` is, compared with each known one in order by `==` (the host's
// comparison for anything but an exact str). False with the host's error.
bool category_of(PyObject* category, Category& out) noexcept {
    // An exact str has no overridden `==`, so comparing code points gives the host's answer
    // without calling it. The loop leaves k at 0 to 3 on a match and at 4 otherwise: "serial"
    // gives 3, and "colour" gives 4, which is `Category::other`.
    if (PyUnicode_CheckExact(category) && ready(category)) {
        int k = 0;
        for (; k < 4 && !same_text(category, g_categories[k]); ++k) {
        }
        out = static_cast<Category>(k);
        return true;
    }
    // Reached either because `category` is not an exact str, with no error set, or because `ready`
    // failed and left one. Only the second case may stop here; the first goes on to the host's
    // comparison.
    if (PyErr_Occurred()) return false;
    for (int k = 0; k < 4; ++k) {
        // A comparison can return any object, so its truth is taken separately, and either step
        // can fail. A known category that compares equal ends the loop, so those after it are not
        // compared.
        Ref eq = Ref::steal(PyObject_RichCompare(category, g_categories[k], Py_EQ));
        const int same = eq ? PyObject_IsTrue(eq.get()) : -1;
        if (same < 0) return false;
        if (same) {
            out = static_cast<Category>(k);
            return true;
        }
    }
    out = Category::other;
    return true;
}

// Whether a registry's `is_registered` is its class's own: exactly `OwnerCodeRegistry`, plain
// attribute lookup, and no instance attribute of that name.
bool own_is_registered(PyObject* registry) noexcept {
    PyTypeObject* t = Py_TYPE(registry);
    // The direct lookup is allowed only if an attribute access would find the captured method: the
    // exact class and no subclass, the generic lookup, and a class attribute that is still the
    // same object. The null check matters because `_PyType_Lookup` returns null for a missing
    // name, which would otherwise equal a method that was not captured.
    if (reinterpret_cast<PyObject*>(t) != g_orig.registry_class || !g_orig.is_registered ||
        t->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(t, g_names.is_registered) != g_orig.is_registered)
        return false;
    // A plain function on a class is hidden by an entry of the same name in the instance's own
    // dictionary, so that dictionary has to be checked as well. No dictionary, or one not created
    // yet, can't hide anything.
    PyObject** dict = _PyObject_GetDictPtr(registry);
    if (!dict || !*dict) return true;
    if (PyDict_GetItemWithError(*dict, g_names.is_registered)) return false;
    if (PyErr_Occurred()) {
        // A failed dictionary lookup is dropped and answered with false. This only sends the
        // caller to the ordinary method call, which repeats the lookup and reports its own error
        // if there is one.
        PyErr_Clear();
        return false;
    }
    return true;
}

// New reference: `registry.is_registered(code)`, the answer as the registry gives it.
PyObject* registry_answer(PyObject* registry, PyObject* code) noexcept {
    // Both conditions are needed: the direct path takes an exact str and an unaltered registry.
    // Otherwise the method is called by name, with the registry as the first of the two arguments.
    if (PyUnicode_CheckExact(code) && own_is_registered(registry))
        return api::registry_lookup(registry, code);
    PyObject* args[] = {registry, code};
    return PyObject_VectorcallMethod(g_names.is_registered, args, 2, nullptr);
}

// New reference: `text[:4]`.
PyObject* owner_part(PyObject* text) noexcept {
    if (PyUnicode_CheckExact(text)) {
        if (!ready(text)) return nullptr;
        // A slice end past the text is cut to its length, as in Python, so a text of fewer than
        // four characters comes back whole. For "UACU8365635" the result is "UACU".
        return PyUnicode_Substring(text, 0, 4);
    }
    return PyObject_GetItem(text, g_head_slice);
}

// Whether an exact str is a serial: `\d{6,7}` matching the whole text.
bool serial_shape(PyObject* text) noexcept {
    return visit_text(text, [](auto s) {
        // The length test comes first, so other lengths are refused without reading a character.
        // "123456" and "1234567" pass, while "12345" and "12345A" do not. `\d` on a str matches
        // decimal digits of any script, which is why the test is `is_decimal` and not a range from
        // '0' to '9'.
        if (s.size() != 6 && s.size() != 7) return false;
        for (auto c : s) {
            if (!HostUnicode::is_decimal(c)) return false;
        }
        return true;
    });
}

// New reference: `boxcode.<name>`, through the module's `boxcode` global.
Ref boxcode_member(PyObject* name) noexcept {
    Ref boxcode = g_boxcode_global.get();
    if (!boxcode) return {};
    return get_attr(boxcode.get(), name, g_orig.boxcode);
}

// The truth of a call's answer: 1, 0, or -1 when the call (new reference or null) failed.
int truth_of(PyObject* answer) noexcept {
    // Takes ownership of `answer`, so callers can pass the result of a call straight in, null
    // included. A null means that the call failed with its error set, and -1 passes that on.
    Ref held = Ref::steal(answer);
    return held ? PyObject_IsTrue(held.get()) : -1;
}

// New reference: `_spec_ok(category, text, registry)`.
PyObject* spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept {
    Category cat;
    // The category is settled before anything else, so a category whose `==` fails raises before
    // `text` or `registry` is used. Each branch then returns either a new reference or null with
    // the host's error set.
    if (!category_of(category, cat)) return nullptr;
    switch (cat) {
        case Category::container_no: {
            Ref is_valid = boxcode_member(g_names.is_valid);
            if (!is_valid) return nullptr;
            // The identity test chooses between the direct function and a call to whatever
            // replaced it. Both arms yield the same three values, 1, 0 or -1, so the code below
            // need not know which one ran.
            const int valid = is_valid.get() == g_orig.is_valid
                                  ? api::is_valid(text)
                                  : truth_of(call(is_valid.get(), {text}));
            // A text that fails the number check gives False before the registry is consulted.
            // Only a valid number goes on to the owner code.
            if (valid <= 0) return valid < 0 ? nullptr : new_bool(false);
            // None and a registry that is false in a truth test both mean that there is nothing to
            // check against, and a valid number is then accepted as it is. The tests are ordered
            // so that None does not reach `registry_truth`.
            const int consult = registry == Py_None ? 0 : api::registry_truth(registry);
            if (consult <= 0) return consult < 0 ? nullptr : new_bool(true);
            // The owner code as passed; is_registered normalises it.
            Ref head = Ref::steal(owner_part(text));
            if (!head) return nullptr;
            // The registry's own object is returned and not turned into a bool, so a replaced
            // `is_registered` may put something else into the result tuple. Callers that need a
            // decision use `truth_of`.
            return registry_answer(registry, head.get());
        }
        case Category::iso_type: {
            Ref f = boxcode_member(g_names.is_valid_size_type);
            if (!f) return nullptr;
            // `Py_False` is passed on both paths, so a replacement gets the same two arguments as
            // the direct function.
            if (f.get() != g_orig.is_valid_size_type) return call(f.get(), {text, Py_False});
            const int valid = api::is_valid_size_type(text, Py_False);
            return valid < 0 ? nullptr : new_bool(valid);
        }
        case Category::owner_code: {
            Ref f = boxcode_member(g_names.is_valid_owner_code);
            if (!f) return nullptr;
            if (f.get() != g_orig.is_valid_owner_code) return call(f.get(), {text, registry});
            return api::owner_code_answer(text, registry);
        }
        case Category::serial: {
            Ref pattern = boxcode_member(g_names.re_serial);
            if (!pattern) return nullptr;
            // The direct test stands in for the pattern only while `RE_SERIAL` is the captured
            // object and `text` is an exact str. In all other cases `fullmatch` is called on
            // whatever the name holds now, and any answer but None counts as a match.
            if (pattern.get() == g_orig.re_serial && PyUnicode_CheckExact(text)) {
                if (!ready(text)) return nullptr;
                return new_bool(serial_shape(text));
            }
            PyObject* args[] = {pattern.get(), text};
            Ref match = Ref::steal(PyObject_VectorcallMethod(g_names.fullmatch, args, 2, nullptr));
            if (!match) return nullptr;
            return new_bool(match.get() != Py_None);
        }
        case Category::other:
        default: {
            const int nonempty = PyObject_IsTrue(text);
            return nonempty < 0 ? nullptr : new_bool(nonempty);
        }
    }
}

// `_spec_ok(category, text, registry)` as the module's code calls it: through its global.
Ref call_spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept {
    // The global is read again for each call, so a `_spec_ok` replaced between two candidates
    // takes effect at the next one. An empty `Ref` means failure with the error set, both for the
    // lookup and for the call.
    Ref f = g_spec_ok_global.get();
    if (!f) return {};
    if (f.get() == g_orig.spec_ok) return Ref::steal(spec_ok(category, text, registry));
    return Ref::steal(call(f.get(), {category, text, registry}));
}

// ---- edit distance ----

// Two exact, ready strs. Equal texts cost one scan of their common prefix.
Py_ssize_t text_distance(PyObject* a, PyObject* b) noexcept {
    try {
        // The two nested visits give `edit_distance` a view of each text in its own character
        // width, so texts of different widths are compared without converting either. The
        // bit-vector tables for long patterns can throw, and the function is `noexcept`, so the
        // exception has to be caught here and turned into MemoryError.
        return visit_text(a, [b](auto sa) {
            return visit_text(
                b, [sa](auto sb) { return static_cast<Py_ssize_t>(fz::edit_distance(sa, sb)); });
        });
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// Any other values, by the host's operations as the row-by-row Python code performs them:
// `a == b`, `len(b)`, one pass over `a`, one pass over `b` for every item of `a`, and `==` of
// the items (whose truth decides the cost).
Py_ssize_t generic_distance(PyObject* a, PyObject* b) noexcept {
    const int equal = truth_of(PyObject_RichCompare(a, b, Py_EQ));
    // `truth_of` gives 1 for equal values, which is distance 0, and -1 for a failure. Only 0 goes
    // on to build the table.
    if (equal != 0) return equal < 0 ? -1 : 0;
    const Py_ssize_t nb = PyObject_Length(b);
    if (nb < 0) return -1;
    try {
        std::vector<Py_ssize_t> previous(static_cast<std::size_t>(nb) + 1);
        // The first row is the cost of building the first j items of `b` from nothing. With `a` =
        // "ab" and `b` = "abc" the rows are 0 1 2 3, then 1 0 1 2, then 2 1 0 1, and the last cell
        // gives distance 1.
        for (Py_ssize_t j = 0; j <= nb; ++j) previous[static_cast<std::size_t>(j)] = j;
        std::vector<Py_ssize_t> current;
        Ref items_a = Ref::steal(PyObject_GetIter(a));
        if (!items_a) return -1;
        for (Py_ssize_t i = 1;; ++i) {
            Ref char_a = Ref::steal(PyIter_Next(items_a.get()));
            if (!char_a) break;
            // Each row starts with i, the cost of deleting the first i items of `a`. It must be in
            // place before the inner loop, which reads `current[j - 1]` from j = 1 on.
            current.assign(1, i);
            Ref items_b = Ref::steal(PyObject_GetIter(b));
            if (!items_b) return -1;
            for (std::size_t j = 1;; ++j) {
                Ref char_b = Ref::steal(PyIter_Next(items_b.get()));
                if (!char_b) break;
                const int same = truth_of(PyObject_RichCompare(char_a.get(), char_b.get(), Py_EQ));
                if (same < 0) return -1;
                // The row length comes from `len(b)`, but the items come from iterating it, and
                // the two can differ for an arbitrary object. An item beyond the previous row
                // raises IndexError, as indexing a list would in Python, and keeps `previous[j]`
                // within bounds.
                if (j >= previous.size()) {
                    PyErr_SetString(PyExc_IndexError, "list index out of range");
                    return -1;
                }
                current.push_back(std::min(
                    {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)}));
            }
            // `PyIter_Next` returns null both at the end and on an error, so the error state tells
            // the two apart. Without this check a failing iterator would look like a shorter `b`.
            // The same test follows the outer loop for `a`.
            if (PyErr_Occurred()) return -1;
            // The finished row becomes the previous one, and the old buffer is reused by the
            // `assign` of the next round, so two rows are enough for the whole table.
            previous.swap(current);
        }
        if (PyErr_Occurred()) return -1;
        return previous.back();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// `edit_distance(a, b)`: the distance, or -1 with the host's error.
Py_ssize_t distance(PyObject* a, PyObject* b) noexcept {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        // The identity shortcut is taken for exact strs only, since those are equal to themselves.
        // Other types go to `generic_distance`, where their own `==` decides.
        if (a == b) return 0;
        if (!ready(a) || !ready(b)) return -1;
        return text_distance(a, b);
    }
    return generic_distance(a, b);
}

// ---- consensus gate ----

// `max(int(len(reference) * max_ratio), 1)`, clamped to what a distance can reach.
bool consensus_limit(PyObject* reference, PyObject* max_ratio, long long& limit) noexcept {
    const Py_ssize_t n = host::length(reference);
    if (n < 0) return false;
    // With an exact float the arithmetic is done in C. NaN and infinity must be refused before the
    // conversion, because `int()` raises for them in Python and a cast to an integer type is
    // undefined in C++.
    if (PyFloat_CheckExact(max_ratio)) {
        const double product = static_cast<double>(n) * PyFloat_AS_DOUBLE(max_ratio);
        if (std::isnan(product)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            return false;
        }
        if (std::isinf(product)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            return false;
        }
        const double whole = std::trunc(product);
        // An 11-character reference with ratio 0.3 gives 3.3 and a limit of 3; a 2-character one
        // gives 0.6, truncated to 0 and raised to 1. From 2 to the power 62 on the limit becomes
        // `LLONG_MAX`, which changes no answer because no text distance can be that large, and it
        // keeps the cast in range.
        limit = whole < 1.0 ? 1 : whole >= 0x1p62 ? LLONG_MAX : static_cast<long long>(whole);
        return true;
    }
    Ref length = Ref::steal(PyLong_FromSsize_t(n));
    if (!length) return false;
    // Any other ratio type, such as an int or a fraction, goes through its own multiplication and
    // `int()`. A result too large for `long long` is clamped like the float case, and negative or
    // zero results become 1.
    Ref product = Ref::steal(PyNumber_Multiply(length.get(), max_ratio));
    if (!product) return false;
    Ref whole = Ref::steal(PyNumber_Long(product.get()));
    if (!whole) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // The overflow flag has to be tested before `v`, because `v` is -1 when the value does not fit
    // and would otherwise turn a huge limit into 1.
    limit = overflow > 0 ? LLONG_MAX : (overflow < 0 || v < 1) ? 1 : v;
    return true;
}

// `has_consensus(views, max_ratio)`: 1, 0, or -1 with the host's error.
int consensus(PyObject* views, PyObject* max_ratio) noexcept {
    // All first texts are gathered before any distance is computed. A malformed view late in the
    // list therefore raises its error even if an earlier pair already disagrees.
    SmallVector<Ref, 8> tops;
    host::Walk walk = host::Walk::over(views);
    for (Ref view;;) {
        const int more = walk.next(view);
        if (more <= 0) {
            if (more < 0) return -1;
            break;
        }
        // The kind of the view is checked before its truth, so an unsuitable value raises even if
        // it would count as empty and be skipped.
        if (!host::expect_view(view.get())) return -1;
        const int has = host::truth(view.get());
        if (has < 0) return -1;
        if (!has) continue;
        Ref first = host::first_item(view.get());
        if (!first || (first.get() != Py_None && !host::expect_tuple(first.get()))) return -1;
        Ref text = host::first_item(first.get());
        if (!text || (text.get() != Py_None && !host::expect_str(text.get()))) return -1;
        if (!tops.push_back(std::move(text))) return no_memory(), -1;
    }
    if (tops.size() < 2) return 1;
    // Every later text is measured against the first one only, not against its neighbours, so the
    // answer can depend on the order of the views. With a limit of 3, texts at distances 3 and 3
    // from the reference agree even if they are 6 apart from each other.
    PyObject* reference = tops[0].get();
    long long limit;
    if (!consensus_limit(reference, max_ratio, limit)) return -1;
    for (std::size_t k = 1; k < tops.size(); ++k) {
        const Py_ssize_t d = distance(reference, tops[k].get());
        if (d < 0) return -1;
        // The limit itself still agrees, and the first text beyond it ends the search, so the
        // distances after it are not computed.
        if (d > limit) return 0;
    }
    return 1;
}

// `has_consensus(views, max_ratio)` as the module's code calls it, through its global.
int call_has_consensus(PyObject* views, PyObject* max_ratio) noexcept {
    Ref f = g_has_consensus_global.get();
    if (!f) return -1;
    if (f.get() == g_orig.has_consensus) return consensus(views, max_ratio);
    // A replacement's answer is reduced to its truth, so it may return any object and not just a
    // bool.
    return truth_of(call(f.get(), {views, max_ratio}));
}

// ---- candidate fusion ----

// Views with candidates, held while callbacks run.
using ViewList = SmallVector<Ref, 8>;

// Each distinct text of stage 1 with its sum and count, in the order first met.
struct Entry {
    // `text` is an owned reference, so an entry stays valid whatever callbacks do to the views.
    // `s` is either a plain double or, when `s.obj` is set, a host object that must be added,
    // divided and compared through the host. `hash` is -1 for entries added through the
    // dictionary, which does its own hashing.
    Ref text;
    Py_hash_t hash = -1;
    host::Number s;
    Py_ssize_t seen = 0;
};

class ScoreTable {
  public:
    std::size_t size() const noexcept { return entries_.size(); }
    Entry& operator[](std::size_t i) noexcept { return entries_[i]; }

    // The entry of `text`, added (0.0, 0) when new; null with the host's error (an unhashable
    // text). Exact strs are compared in place; any other text makes the table index every
    // text by the host's own mapping, so that the host's hashing and equality decide.
    Entry* find_or_add(PyObject* text) noexcept {
        // While there is no dictionary, fewer than 64 entries and the text is an exact str, a
        // linear scan finds the entry. The hash is compared first, so characters are read only for
        // a likely match. `index_` is tested too because once built it must stay complete: an
        // entry added here would be missing from it.
        if (!index_ && PyUnicode_CheckExact(text) && entries_.size() < kInPlace) {
            const Py_hash_t hash = PyObject_Hash(text);
            if (hash == -1 || !ready(text)) return nullptr;
            for (Entry& e : entries_) {
                if (e.hash == hash && same_text(e.text.get(), text)) return &e;
            }
            return add(text, hash);
        }
        // The first text that is not an exact str, or the arrival of a text when 64 entries exist,
        // builds the dictionary from the entries so far. From then on it answers every lookup, so
        // the two ways of searching are not mixed.
        if (!index_ && !build_index()) return nullptr;
        if (PyObject* pos = PyDict_GetItemWithError(index_.get(), text))
            return &entries_[PyLong_AsSize_t(pos)];
        if (PyErr_Occurred()) return nullptr;
        // The position stored is the current size, which is the index `add` gives the new entry.
        // If `add` then fails, the dictionary names an entry that does not exist, but the null
        // return ends the whole fusion and the table is not used again.
        Ref pos = Ref::steal(PyLong_FromSize_t(entries_.size()));
        if (!pos || PyDict_SetItem(index_.get(), text, pos.get()) < 0) return nullptr;
        return add(text, -1);
    }

  private:
    static constexpr std::size_t kInPlace = 64;

    Entry* add(PyObject* text, Py_hash_t hash) noexcept {
        // The returned pointer leads into the entry storage and may be invalid after the next
        // `add`. `accumulate` is finished with it before it looks up another text.
        if (!entries_.push_back(Entry{Ref::borrow(text), hash, {}, 0})) return no_memory(), nullptr;
        return &entries_.back();
    }

    bool build_index() noexcept {
        index_ = Ref::steal(PyDict_New());
        if (!index_) return false;
        // Texts are inserted in the order first met, with their index as the value. They are
        // distinct exact strs at this point, so no insertion replaces an earlier one.
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Ref pos = Ref::steal(PyLong_FromSize_t(i));
            if (!pos || PyDict_SetItem(index_.get(), entries_[i].text.get(), pos.get()) < 0)
                return false;
        }
        return true;
    }

    SmallVector<Entry, 32> entries_;
    Ref index_;
};

PyObject* positional_vote(PyObject* views, PyObject* category, PyObject* registry) noexcept;

// Exactly one view has candidates: its first that passes `_spec_ok`, else its first.
PyObject* single_view(PyObject* view, PyObject* category, PyObject* registry) noexcept {
    host::Walk walk = host::Walk::over(view);
    for (Ref candidate;;) {
        const int more = walk.next(candidate);
        if (more <= 0) {
            if (more < 0) return nullptr;
            break;
        }
        Ref text, lp;
        if (!host::unpack(candidate.get(), text, lp)) return nullptr;
        // Candidates are tested in the order listed and the first that passes ends the walk, so
        // the callback does not run for later ones. The confidence is the candidate's own
        // probability, not one relative to the view's first choice.
        const int ok = truth_of(call_spec_ok(category, text.get(), registry).release());
        if (ok < 0) return nullptr;
        if (ok) {
            double conf;
            if (!host::capped_exp(lp.get(), conf)) return nullptr;
            return fusion_result(text.get(), conf, Py_True, g_mode_single_view);
        }
    }
    // Nothing passed, so the first candidate is read again and returned with False. No further
    // `_spec_ok` call is needed, since the walk has just refused it.
    Ref first = host::first_item(view);
    Ref text, lp;
    double conf;
    if (!first || !host::unpack(first.get(), text, lp) || !host::capped_exp(lp.get(), conf))
        return nullptr;
    return fusion_result(text.get(), conf, Py_False, g_mode_single_view);
}

// The views disagree: the first choice of the view whose first candidate has the highest log
// probability (the host's `>`, so the earlier view keeps a tie, and a NaN never wins).
PyObject* no_consensus(ViewList& nonempty, PyObject* category, PyObject* registry) noexcept {
    PyObject* best_view = nullptr;
    Ref best_lp;
    for (Ref& view : nonempty) {
        Ref first = host::first_item(view.get());
        if (!first || !host::expect_tuple(first.get())) return nullptr;
        Ref text, lp;
        if (!host::unpack(first.get(), text, lp)) return nullptr;
        // The first view becomes the best without a comparison. Later ones must be strictly
        // greater, so log probabilities -0.9, -0.2 and -0.2 choose the second view. If the first
        // value is NaN it stays, because no number compares greater than NaN.
        int better = 1;
        if (best_view) {
            if (PyFloat_CheckExact(lp.get()) && PyFloat_CheckExact(best_lp.get())) {
                better = PyFloat_AS_DOUBLE(lp.get()) > PyFloat_AS_DOUBLE(best_lp.get());
            } else {
                better = PyObject_RichCompareBool(lp.get(), best_lp.get(), Py_GT);
                if (better < 0) return nullptr;
            }
        }
        if (better) {
            // `best_view` is borrowed from `nonempty`, which outlives the loop, whereas `best_lp`
            // takes over the reference of `lp`, which ends with this round.
            best_view = view.get();
            best_lp = std::move(lp);
        }
    }
    Ref first = host::first_item(best_view);
    Ref text, lp;
    double conf;
    if (!first || !host::unpack(first.get(), text, lp) || !host::capped_exp(lp.get(), conf))
        return nullptr;
    // The check runs once, on the chosen text only, and does not influence the choice. Its answer
    // goes into the result as it is, and a failing text is still returned.
    Ref ok = call_spec_ok(category, text.get(), registry);
    if (!ok) return nullptr;
    return fusion_result(text.get(), conf, ok.get(), g_mode_no_consensus);
}

// Stage 1, accumulation: every candidate's log probability relative to its view's first.
bool accumulate(PyObject* views, ScoreTable& table) noexcept {
    host::Walk walk = host::Walk::over(views);
    for (Ref view;;) {
        const int more = walk.next(view);
        if (more <= 0) return more == 0;
        const int has = host::truth(view.get());
        if (has < 0) return false;
        if (!has) continue;
        Ref first = host::first_item(view.get());
        if (!first || !host::expect_tuple(first.get())) return false;
        Ref first_text, first_lp;
        double best;
        // The view's best is the log probability of its first candidate, whether or not a later
        // one is higher. For (A, -0.1) and (B, -1.1) the first adds 0 to A and the second adds
        // -1.0 to B, so views with different overall levels can be summed.
        if (!host::unpack(first.get(), first_text, first_lp) ||
            !host::as_double(first_lp.get(), best))
            return false;
        host::Walk candidates = host::Walk::over(view.get());
        for (Ref candidate;;) {
            const int again = candidates.next(candidate);
            if (again <= 0) {
                if (again < 0) return false;
                break;
            }
            if (!host::expect_tuple(candidate.get())) return false;
            Ref text, lp;
            if (!host::unpack(candidate.get(), text, lp)) return false;
            // score[text] += lp - best: the entry is looked up (and made) first.
            Entry* e = table.find_or_add(text.get());
            if (!e) return false;
            host::Number relative;
            // Plain and host numbers both go through these two helpers. A sum can become NaN here
            // even without a NaN as input: if a view's first log probability is minus infinity,
            // minus infinity less itself is NaN. `rank` has a separate path for that.
            if (!host::minus(lp.get(), best, relative) || !host::add_to(e->s, relative))
                return false;
            // The count grows once per candidate, not once per view, so a text that one view lists
            // twice counts twice in the penalty and in the mean.
            e->seen += 1;
        }
    }
}

// Stage 1, ranking: the ascending order of the keys -(s - 3.0 * (n_views - seen)), stable.
// Plain keys without a NaN are sorted here; any other set of keys by the host's own sort.
bool rank(ScoreTable& table, Py_ssize_t n_views, SmallVector<std::size_t, 32>& order) noexcept {
    const std::size_t n = table.size();
    SmallVector<double, 32> keys;
    if (!keys.resize(n) || !order.resize(n)) return no_memory(), false;
    bool plain = true;
    // The loop stops at the first sum held as a host object. The keys after it stay unset, which
    // is harmless because `plain` is then false and `keys` is not read again.
    for (std::size_t i = 0; i < n && plain; ++i) {
        const Entry& e = table[i];
        plain = !e.s.obj;
        // With three views, A listed by two with sum -0.4 gets penalty 3.0 and key 3.4, and B
        // listed by all three with sum -2.5 gets penalty 0 and key 2.5. B ranks first, although
        // its sum is lower.
        if (plain) keys[i] = fz::ranking_key(e.s.value, fz::missing_penalty(n_views, e.seen));
    }
    // A NaN is neither less than nor greater than any key, so the result would depend on the
    // sorting algorithm, and `std::stable_sort` requires a consistent order. Such keys go to the
    // host's sort, which gives the order that Python code would get.
    if (plain && fz::orderable(keys.begin(), n)) {
        fz::stable_order(keys.begin(), n, order.begin());
        return true;
    }
    Ref key_list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    Ref positions = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!key_list || !positions) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = table[i];
        const double penalty = fz::missing_penalty(n_views, e.seen);
        PyObject* key;
        if (!e.s.obj) {
            key = PyFloat_FromDouble(fz::ranking_key(e.s.value, penalty));
        } else {
            Ref p = Ref::steal(PyFloat_FromDouble(penalty));
            Ref diff = Ref::steal(p ? PyNumber_Subtract(e.s.obj.get(), p.get()) : nullptr);
            key = diff ? PyNumber_Negative(diff.get()) : nullptr;
        }
        // `key` and `pos` are raw references until the lists take them over below, so a failure of
        // either has to release both. `Py_XDECREF` accepts the one that is null.
        PyObject* pos = PyLong_FromSize_t(i);
        if (!key || !pos) {
            Py_XDECREF(key);
            Py_XDECREF(pos);
            return false;
        }
        PyList_SET_ITEM(key_list.get(), static_cast<Py_ssize_t>(i), key);
        PyList_SET_ITEM(positions.get(), static_cast<Py_ssize_t>(i), pos);
    }
    // positions.sort(key=key_list.__getitem__): the host compares the keys with `<` only.
    Ref getitem = Ref::steal(PyObject_GetAttr(key_list.get(), g_names.getitem));
    if (!getitem) return false;
    PyObject* args[] = {positions.get(), getitem.get()};
    // The count of 1 covers only the list itself; `getitem` is the value of the keyword named in
    // `key_kw`. The list holds the positions 0 to n - 1, so after sorting by their keys it is the
    // wanted order.
    Ref sorted = Ref::steal(PyObject_VectorcallMethod(g_names.sort, args, 1, g_names.key_kw));
    if (!sorted) return false;
    for (std::size_t i = 0; i < n; ++i)
        order[i] = PyLong_AsSize_t(PyList_GET_ITEM(positions.get(), static_cast<Py_ssize_t>(i)));
    return true;
}

// Stage 1 and, when no ranked text passes, stage 2.
PyObject* candidate_sum(PyObject* views, Py_ssize_t n_views, PyObject* category,
                        PyObject* registry) noexcept {
    ScoreTable table;
    if (!accumulate(views, table)) return nullptr;
    SmallVector<std::size_t, 32> order;
    if (!rank(table, n_views, order)) return nullptr;
    for (std::size_t k = 0; k < table.size(); ++k) {
        Entry& e = table[order[k]];
        // Texts are tried from best to worst and the first that passes wins, so `_spec_ok` runs no
        // more often than needed. The reference `e` stays valid through the callback because
        // nothing is added to this local table any more.
        const int ok = truth_of(call_spec_ok(category, e.text.get(), registry).release());
        if (ok < 0) return nullptr;
        if (!ok) continue;
        double conf;
        if (!e.s.obj) {
            // The confidence uses the sum without the penalty. A sum of -2.5 over three candidates
            // gives a mean of -0.833 and a confidence of about 0.435. A sum above 0, possible when
            // a later candidate beats its view's first, would give more than 1 and is capped
            // below.
            if (!host::exp_of(fz::mean_relative_lp(e.s.value, e.seen), conf)) return nullptr;
        } else {
            // A sum held as a host object is divided by an int, as the Python expression would do
            // it, so its own division decides the type of the mean.
            Ref divisor = Ref::steal(PyLong_FromSsize_t(std::max<Py_ssize_t>(e.seen, 1)));
            Ref mean =
                Ref::steal(divisor ? PyNumber_TrueDivide(e.s.obj.get(), divisor.get()) : nullptr);
            if (!mean || !host::exp_of(mean.get(), conf)) return nullptr;
        }
        return fusion_result(e.text.get(), fz::cap_confidence(conf), Py_True, g_mode_candidate_sum);
    }
    return positional_vote(views, category, registry);
}

// ---- positional voting ----

struct Count {
    Py_ssize_t length;
    Py_ssize_t views;
};

// Stage 2, census: the most common length of the views' first choices, ties to the one met
// first. False with the host's error.
bool common_length(PyObject* views, Py_ssize_t& length) noexcept {
    // A small list searched in order replaces a counting dictionary. It keeps the lengths in the
    // order first met, which the tie rule needs.
    SmallVector<Count, 8> lengths;
    host::Walk walk = host::Walk::over(views);
    for (Ref view;;) {
        const int more = walk.next(view);
        if (more <= 0) {
            if (more < 0) return false;
            break;
        }
        const int has = host::truth(view.get());
        if (has < 0) return false;
        if (!has) continue;
        Ref first = host::first_item(view.get());
        if (!first || !host::expect_tuple(first.get())) return false;
        Ref text, lp;
        if (!host::unpack(first.get(), text, lp) || !host::expect_str(text.get())) return false;
        const Py_ssize_t n = host::length(text.get());
        if (n < 0) return false;
        Count* c = std::find_if(lengths.begin(), lengths.end(),
                                [n](const Count& x) { return x.length == n; });
        if (c != lengths.end()) {
            c->views += 1;
        } else if (!lengths.push_back({n, 1})) {
            return no_memory(), false;
        }
    }
    if (lengths.empty()) {
        // Counter().most_common(1)[0]
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return false;
    }
    const Count* best = lengths.begin();
    for (const Count& c : lengths) {
        // Only a strictly higher count replaces the best, so the earlier length keeps a tie. First
        // choices of lengths 10, 11 and 11 give 11, while lengths 10 and 11 alone give 10.
        if (c.views > best->views) best = &c;
    }
    length = best->length;
    return true;
}

struct Voter {
    Ref text;
    double weight;
};

// The vote of exact strs, on their code points.
PyObject* vote_on_code_points(SmallVector<Voter, 8>& voters, std::size_t length, PyObject* category,
                              PyObject* registry) noexcept {
    // These are raw pointers into the strs, valid because `voters` holds a reference to each text
    // for the whole call. Every voter has exactly `length` characters, since `positional_vote`
    // lets no other text in, and so the reads below stay within bounds.
    struct Text {
        int kind;
        const void* data;
    };
    SmallVector<Text, 8> texts;
    SmallVector<double, 8> weights;
    SmallVector<fz::VoteSlot, 8> slots;
    SmallVector<char32_t, 64> winners;
    for (Voter& v : voters) {
        PyObject* t = v.text.get();
        if (!texts.push_back({PyUnicode_KIND(t), PyUnicode_DATA(t)}) ||
            !weights.push_back(v.weight))
            return no_memory();
    }
    if (!slots.resize(voters.size()) || !winners.resize(length)) return no_memory();
    const double conf = fz::vote_positions(
        length, voters.size(), weights.begin(),
        [&texts](std::size_t v, std::size_t i) {
            return static_cast<char32_t>(
                PyUnicode_READ(texts[v].kind, texts[v].data, static_cast<Py_ssize_t>(i)));
        },
        slots.begin(), winners.begin());
    // The winners are gathered as 4-byte characters, whatever the widths of the voters. This
    // constructor picks the narrowest storage that fits, so the result is an ordinary str that
    // compares and hashes like any other.
    Ref voted = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, winners.begin(),
                                                     static_cast<Py_ssize_t>(length)));
    if (!voted) return nullptr;
    Ref ok = call_spec_ok(category, voted.get(), registry);
    if (!ok) return nullptr;
    return fusion_result(voted.get(), conf, ok.get(), g_mode_positional_vote);
}

// The highest-weighted key of a vote, the first of equal weights (`max(position,
// key=position.get)`); borrowed.
PyObject* heaviest(PyObject* position) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value, *best = nullptr;
    double most = 0.0;
    // A dictionary is walked in insertion order, and adding to an existing key does not move it.
    // Together with the strict comparison this gives a tie to the item voted for first.
    while (PyDict_Next(position, &pos, &key, &value)) {
        const double w = PyFloat_AS_DOUBLE(value);
        if (!best || w > most) {
            best = key;
            most = w;
        }
    }
    if (!best) PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
    return best;
}

// The vote when a voter's text is not an exact str: its length and items are what the host's
// `len` and iteration give, each position a mapping of those items (by the host's hashing and
// equality) to their summed weights, the winners joined as the host joins texts.
PyObject* vote_on_items(SmallVector<Voter, 8>& voters, Py_ssize_t length, PyObject* category,
                        PyObject* registry) noexcept {
    Ref votes = Ref::steal(PyList_New(length));
    if (!votes) return nullptr;
    // A list made with a size starts with null slots, and each one needs a dictionary before votes
    // are written. They must be separate dictionaries, as each position counts its own items.
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject* position = PyDict_New();
        if (!position) return nullptr;
        PyList_SET_ITEM(votes.get(), i, position);
    }
    for (Voter& v : voters) {
        Ref items = Ref::steal(PyObject_GetIter(v.text.get()));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0;; ++i) {
            Ref ch = Ref::steal(PyIter_Next(items.get()));
            if (!ch) {
                if (PyErr_Occurred()) return nullptr;
                break;
            }
            // A text's length and the number of items it yields can differ for a type with its own
            // methods. Extra items raise IndexError, while missing ones leave a position empty,
            // and `heaviest` then raises ValueError for it.
            if (i >= length) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return nullptr;
            }
            // votes[i][ch] += w
            PyObject* position = PyList_GET_ITEM(votes.get(), i);
            PyObject* total = PyDict_GetItemWithError(position, ch.get());
            if (!total && PyErr_Occurred()) return nullptr;
            // `total` is borrowed from the dictionary, so its value is read before the new sum
            // replaces it. The values are floats made by this function, which is why they can be
            // read without a type check.
            const double sum = (total ? PyFloat_AS_DOUBLE(total) : 0.0) + v.weight;
            Ref value = Ref::steal(PyFloat_FromDouble(sum));
            if (!value || PyDict_SetItem(position, ch.get(), value.get()) < 0) return nullptr;
        }
    }
    Ref winners = Ref::steal(PyList_New(length));
    if (!winners) return nullptr;
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject* winner = heaviest(PyList_GET_ITEM(votes.get(), i));
        if (!winner) return nullptr;
        PyList_SET_ITEM(winners.get(), i, Py_NewRef(winner));
    }
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    Ref voted = Ref::steal(empty ? PyUnicode_Join(empty.get(), winners.get()) : nullptr);
    if (!voted) return nullptr;
    Ref ok = call_spec_ok(category, voted.get(), registry);
    if (!ok) return nullptr;
    double conf = 0.0;
    if (length > 0) {
        // zip(votes, voted): the positions against the characters of the joined text.
        const Py_ssize_t n = std::min(length, PyUnicode_GET_LENGTH(voted.get()));
        double shares = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* position = PyList_GET_ITEM(votes.get(), i);
            double sum = 0.0;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(position, &pos, &key, &value)) sum += PyFloat_AS_DOUBLE(value);
            double share = 0.0;
            // Each position contributes the winner's share of its total weight: 0.9 for "A"
            // against 0.6 for "B" gives 0.9 / 1.5 = 0.6. A total of zero, for instance when all
            // weights underflow, counts as 0 and avoids the division.
            if (sum != 0.0) {
                Ref ch = Ref::steal(PyUnicode_Substring(voted.get(), i, i + 1));
                if (!ch) return nullptr;
                // The lookup uses the character from the joined text, not the winning item itself.
                // If no voter gave that character at this position, the share is 0.
                PyObject* w = PyDict_GetItemWithError(position, ch.get());
                if (!w && PyErr_Occurred()) return nullptr;
                share = (w ? PyFloat_AS_DOUBLE(w) : 0.0) / sum;
            }
            shares += share;
        }
        conf = shares / static_cast<double>(length);
    }
    return fusion_result(voted.get(), conf, ok.get(), g_mode_positional_vote);
}

PyObject* positional_vote(PyObject* views, PyObject* category, PyObject* registry) noexcept {
    Py_ssize_t length = 0;
    if (!common_length(views, length)) return nullptr;

    // Every view whose first choice has that length votes with exp(min(lp, 0.0)).
    SmallVector<Voter, 8> voters;
    bool code_points = true;
    host::Walk walk = host::Walk::over(views);
    for (Ref view;;) {
        const int more = walk.next(view);
        if (more <= 0) {
            if (more < 0) return nullptr;
            break;
        }
        const int has = host::truth(view.get());
        if (has < 0) return nullptr;
        if (!has) continue;
        Ref first = host::first_item(view.get());
        Ref text, lp;
        if (!first || !host::unpack(first.get(), text, lp)) return nullptr;
        const Py_ssize_t n = host::length(text.get());
        if (n < 0) return nullptr;
        if (n != length) continue;
        double w;
        if (!host::capped_exp(lp.get(), w)) return nullptr;
        // This has to come before `text` is moved into the voter below. One voter that is not an
        // exact str sends the whole vote to `vote_on_items`.
        code_points = code_points && PyUnicode_CheckExact(text.get());
        if (!voters.push_back({std::move(text), w})) return no_memory();
    }
    if (code_points) {
        // `common_length` saw at least one text of this length, but the views are read again here
        // and callbacks may have changed them since. With no voter left a position would have no
        // winner, so this raises the error that Python's `max` gives for an empty sequence.
        if (length > 0 && voters.empty()) {
            PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
            return nullptr;
        }
        return vote_on_code_points(voters, static_cast<std::size_t>(length), category, registry);
    }
    return vote_on_items(voters, length, category, registry);
}

// `fuse_candidates(views, category, registry, require_consensus, max_ratio)`.
PyObject* fuse(PyObject* views, PyObject* category, PyObject* registry, PyObject* require_consensus,
               PyObject* max_ratio) noexcept {
    ViewList nonempty;
    host::Walk walk = host::Walk::over(views);
    for (Ref view;;) {
        const int more = walk.next(view);
        if (more <= 0) {
            if (more < 0) return nullptr;
            break;
        }
        if (!host::expect_view(view.get())) return nullptr;
        const int has = host::truth(view.get());
        if (has < 0) return nullptr;
        // The reference moves into the list and `walk.next` fills `view` again in the next round.
        // Holding the views keeps them alive even if a callback removes them from `views`.
        if (has && !nonempty.push_back(std::move(view))) return no_memory();
    }
    if (nonempty.empty()) return Py_NewRef(g_empty_result);
    // With one view there is nothing to compare or sum, so neither the truth of
    // `require_consensus` nor `max_ratio` is looked at.
    if (nonempty.size() == 1) return single_view(nonempty[0].get(), category, registry);
    const int gate = PyObject_IsTrue(require_consensus);
    if (gate < 0) return nullptr;
    if (gate) {
        // The gate gets the original `views`, empty ones included, because a replaced
        // `has_consensus` must see the caller's argument. `no_consensus` works on the filtered
        // list instead.
        const int agree = call_has_consensus(views, max_ratio);
        if (agree < 0) return nullptr;
        if (!agree) return no_consensus(nonempty, category, registry);
    }
    // The number of views for the penalty counts only those with candidates, so a camera without a
    // reading does not lower any text's score.
    return candidate_sum(views, static_cast<Py_ssize_t>(nonempty.size()), category, registry);
}

// ---- capture key ----

// Any value but an exact str: the host's own path splitting and pattern matching, as the
// Python code does it (`import os, re` at every call).
PyObject* generic_group_key(PyObject* file_name) noexcept {
    Ref os = Ref::steal(PyImport_Import(g_names.os));
    Ref re = Ref::steal(PyImport_Import(g_names.re));
    if (!os || !re) return nullptr;
    Ref path = Ref::steal(PyObject_GetAttr(os.get(), g_names.path));
    if (!path) return nullptr;
    PyObject* base_args[] = {path.get(), file_name};
    Ref base = Ref::steal(PyObject_VectorcallMethod(g_names.basename, base_args, 2, nullptr));
    if (!base) return nullptr;
    PyObject* split_args[] = {path.get(), base.get()};
    Ref parts = Ref::steal(PyObject_VectorcallMethod(g_names.splitext, split_args, 2, nullptr));
    if (!parts) return nullptr;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref stem = Ref::steal(zero ? PyObject_GetItem(parts.get(), zero.get()) : nullptr);
    if (!stem) return nullptr;
    PyObject* match_args[] = {re.get(), g_names.key_pattern, stem.get()};
    Ref match = Ref::steal(PyObject_VectorcallMethod(g_names.match, match_args, 3, nullptr));
    if (!match) return nullptr;
    const int matched = PyObject_IsTrue(match.get());
    if (matched < 0) return nullptr;
    // When the pattern does not match, the whole stem is the key, and its reference passes to the
    // caller.
    if (!matched) return stem.release();
    PyObject* group_args[] = {match.get(), g_one};
    return PyObject_VectorcallMethod(g_names.group, group_args, 2, nullptr);
}

PyObject* group_key(PyObject* file_name) noexcept {
    if (!PyUnicode_CheckExact(file_name)) return generic_group_key(file_name);
    if (!ready(file_name)) return nullptr;
    if (PyUnicode_IS_ASCII(file_name)) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(file_name);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(file_name));
        // For "1-122700001-OCR-AH-A01.jpg" the last dot is at 22, so the stem is [0, 22), and the
        // second "-" at 11 ends the key, giving [0, 11).
        const fz::Span key = fz::group_key_span(Text1(p, n));
        const std::size_t len = key.end - key.begin;
        // The key is a part of the name, so equal lengths mean that it is the whole name, and the
        // same object can be returned without a copy.
        if (len == n) return Py_NewRef(file_name);
        // A part of ASCII text is ASCII: no scan for the widest character. Keys are short:
        // 8 to 16 bytes are copied as two overlapping words.
        PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
        if (!out) return nullptr;
        Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
        const Py_UCS1* src = p + key.begin;
        // For the 11-byte key "1-122700001" the first copy writes bytes 0 to 7 and the second
        // bytes 3 to 10. They overlap on 3 to 7 with the same values. The lower bound of 8 keeps
        // `len - 8` from going below zero, and above 16 a gap would remain between the two.
        if (len >= 8 && len <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + len - 8, src + len - 8, 8);
        } else {
            std::memcpy(dst, src, len);
        }
        return out;
    }
    const fz::Span key = visit_text(file_name, [](auto s) { return fz::group_key_span(s); });
    return PyUnicode_Substring(file_name, static_cast<Py_ssize_t>(key.begin),
                               static_cast<Py_ssize_t>(key.end));
}

// ---- the functions ----

PyObject* spec_ok_impl(PyObject* const* args) noexcept {
    // The indices follow the order of `spec_ok_params`, so the two must change together. The same
    // holds for the other `_impl` functions and their parameter lists.
    return spec_ok(args[0], args[1], args[2]);
}
constexpr Param spec_ok_params[] = {{"category", "str"}, {"text", "str"}, {"registry", nullptr}};
const FunctionDef spec_ok_def = {
    "_spec_ok",
    nullptr,
    "Whether a reading conforms to the format of its field category.\n\n"
    "\"container_no\": a valid number (format and check digit) and, given a registry with at\n"
    "least one code, a registered owner code (its first four characters as passed);\n"
    "\"iso_type\": a valid size-type code (not strict); \"owner_code\": a valid owner code,\n"
    "registered when the registry is not empty; \"serial\": six or seven digits, the whole\n"
    "text; any other category: a non-empty text.",
    spec_ok_params,
    3,
    "bool",
    spec_ok_impl,
};

PyObject* edit_distance_impl(PyObject* const* args) noexcept {
    const Py_ssize_t d = distance(args[0], args[1]);
    // A distance can't be negative, which leaves -1 free to mean that the host's error is set.
    return d < 0 ? nullptr : PyLong_FromSsize_t(d);
}
constexpr Param edit_distance_params[] = {{"a", "str"}, {"b", "str"}};
const FunctionDef edit_distance_def = {
    "edit_distance",
    nullptr,
    "Levenshtein distance with unit costs: the fewest insertions, deletions and\n"
    "substitutions of single characters that turn one text into the other.\n\n"
    "Characters are compared exactly; swapping two neighbours costs 2.\n\n"
    ">>> edit_distance(\"UACU8365635\", \"UACU8361635\")\n"
    "1",
    edit_distance_params,
    2,
    "int",
    edit_distance_impl,
};

constexpr const char* kViewsKind = "list[list[tuple[str, float]]]";

PyObject* has_consensus_impl(PyObject* const* args) noexcept {
    const int agree = consensus(args[0], args[1]);
    return agree < 0 ? nullptr : new_bool(agree);
}
constexpr Param has_consensus_params[] = {{"views", kViewsKind}, {"max_ratio", "float"}};
const FunctionDef has_consensus_def = {
    "has_consensus",
    nullptr,
    "Whether every view's first choice lies close enough to that of the first view with\n"
    "candidates to be a reading of the same object.\n\n"
    "Each first choice is compared with the reference (the first one) by edit_distance; the\n"
    "limit is the reference's length times max_ratio, truncated, and at least 1. Views that\n"
    "are empty or None are skipped; fewer than two first choices always agree.",
    has_consensus_params,
    2,
    "bool",
    has_consensus_impl,
};

PyObject* fuse_candidates_impl(PyObject* const* args) noexcept {
    return fuse(args[0], args[1], args[2], args[3], args[4]);
}
constexpr Param fuse_candidates_params[] = {{"views", kViewsKind},
                                            {"category", "str"},
                                            {"registry", nullptr},
                                            {"require_consensus", "bool"},
                                            {"max_ratio", "float"}};
const FunctionDef fuse_candidates_def = {
    "fuse_candidates",
    nullptr,
    "Fuse per-view (text, log probability) candidate lists into one answer.\n\n"
    "Returns (text, confidence, spec_ok, mode) with mode one of \"empty\", \"single_view\",\n"
    "\"no_consensus\", \"candidate_sum\", \"positional_vote\".\n\n"
    "With two or more views, the consensus gate (has_consensus) runs first when\n"
    "require_consensus is true; then each text's log probabilities relative to each view's\n"
    "first choice are summed, less 3.0 for every view that did not list it, and the best\n"
    "text that passes _spec_ok wins; failing that, the first choices of the most common\n"
    "length vote position by position, weighted by their probabilities.",
    fuse_candidates_params,
    5,
    "tuple[str, float, bool, str]",
    fuse_candidates_impl,
};

PyObject* group_key_impl(PyObject* const* args) noexcept {
    return group_key(args[0]);
}
constexpr Param group_key_params[] = {{"file_name", "str"}};
const FunctionDef group_key_def = {
    "group_key",
    nullptr,
    "Capture key of an image file name: its stem up to the second '-'.\n\n"
    ">>> group_key(\"1-122700001-OCR-AH-A01.jpg\")\n"
    "'1-122700001'",
    group_key_params,
    1,
    "str",
    group_key_impl,
};

// ---- module body ----

bool intern_all() noexcept {
    struct {
        PyObject** slot;
        const char* text;
    } names[] = {
        {&g_names.is_valid, "is_valid"},
        {&g_names.is_valid_owner_code, "is_valid_owner_code"},
        {&g_names.is_valid_size_type, "is_valid_size_type"},
        {&g_names.re_serial, "RE_SERIAL"},
        {&g_names.fullmatch, "fullmatch"},
        {&g_names.is_registered, "is_registered"},
        {&g_names.sort, "sort"},
        {&g_names.getitem, "__getitem__"},
        {&g_names.os, "os"},
        {&g_names.path, "path"},
        {&g_names.basename, "basename"},
        {&g_names.splitext, "splitext"},
        {&g_names.re, "re"},
        {&g_names.match, "match"},
        {&g_names.group, "group"},
        {&g_names.key_pattern, "([^-]+-[^-]+)"},
        {&g_mode_single_view, "single_view"},
        {&g_mode_no_consensus, "no_consensus"},
        {&g_mode_candidate_sum, "candidate_sum"},
        {&g_mode_positional_vote, "positional_vote"},
    };
    for (auto& n : names) {
        // A slot that is already filled is kept, so a second run after a failure makes only what
        // is still missing and does not lose references.
        if (!*n.slot && !(*n.slot = intern(n.text))) return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (!g_categories[k] && !(g_categories[k] = intern(kCategoryTexts[k]))) return false;
    }
    if (!g_names.key_kw && !(g_names.key_kw = Py_BuildValue("(s)", "key"))) return false;
    if (!g_one && !(g_one = PyLong_FromLong(1))) return false;
    if (!g_head_slice) {
        Ref four = Ref::steal(PyLong_FromLong(4));
        // A null start and step become None, which makes this the slice `[:4]`. The slice holds
        // its own reference to the 4, so the local one may go.
        if (!four || !(g_head_slice = PySlice_New(nullptr, four.get(), nullptr))) return false;
    }
    if (!g_empty_result && !(g_empty_result = Py_BuildValue("(sdOs)", "", 0.0, Py_False, "empty")))
        return false;
    return true;
}

// A member of `boxcode` as the body finds it (new reference), or null with no error when it
// is missing: its direct path is then never taken.
PyObject* found_member(PyObject* boxcode, PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(boxcode, name);
    if (!value) PyErr_Clear();
    return value;
}

bool capture_boxcode(PyObject* boxcode) noexcept {
    g_orig.boxcode = Py_NewRef(boxcode);
    g_orig.is_valid = found_member(boxcode, g_names.is_valid);
    g_orig.is_valid_owner_code = found_member(boxcode, g_names.is_valid_owner_code);
    g_orig.is_valid_size_type = found_member(boxcode, g_names.is_valid_size_type);
    g_orig.re_serial = found_member(boxcode, g_names.re_serial);
    Ref cls = Ref::steal(PyObject_GetAttrString(boxcode, "OwnerCodeRegistry"));
    if (!cls) {
        PyErr_Clear();
    } else if (PyType_Check(cls.get())) {
        PyObject* method =
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.get()), g_names.is_registered);
        // `_PyType_Lookup` returns a borrowed reference, or null with no error for a missing name,
        // hence the variant of `Py_NewRef` that accepts null. The function itself is stored, not a
        // bound method, so that `own_is_registered` can compare it with a later lookup.
        g_orig.is_registered = Py_XNewRef(method);
        g_orig.registry_class = cls.release();
    }
    return true;
}

bool fusion_body(ModuleBody& body) {
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    Ref math = Ref::steal(PyImport_ImportModule("math"));
    // The names must be interned before `capture_boxcode`, which looks members up by them.
    if (!collections || !math || !intern_all()) return false;

    Ref boxcode = Ref::steal(body.import_sibling("boxcode"));
    if (!boxcode || !api::init(boxcode.get()) || !capture_boxcode(boxcode.get())) return false;
    PyObject* module = body.module();
    if (!g_boxcode_global.init(module, "boxcode") || !g_spec_ok_global.init(module, "_spec_ok") ||
        !g_has_consensus_global.init(module, "has_consensus"))
        return false;
    // The module takes over this reference. `g_orig.boxcode` has its own, so replacing or deleting
    // the global later does not free the original.
    if (!body.add("boxcode", boxcode.release())) return false;

    // The default ratio is the double nearest to 0.3.
    Ref ratio = Ref::steal(PyFloat_FromDouble(0.3));
    if (!ratio) return false;
    Ref spec_ok_defaults = Ref::steal(defaults(Py_None));
    Ref consensus_defaults = Ref::steal(defaults(ratio.get()));
    // Defaults belong to the last parameters, as in Python: `registry` is None,
    // `require_consensus` is True and `max_ratio` is 0.3, while `views` and `category` must be
    // given.
    Ref fuse_defaults = Ref::steal(defaults(Py_None, Py_True, ratio.get()));
    if (!spec_ok_defaults || !consensus_defaults || !fuse_defaults) return false;
    PyObject* spec_ok_fn = body.add_function(spec_ok_def, spec_ok_defaults.get());
    if (!spec_ok_fn || !body.add_function(edit_distance_def)) return false;
    PyObject* has_consensus_fn = body.add_function(has_consensus_def, consensus_defaults.get());
    if (!has_consensus_fn || !body.add_function(fuse_candidates_def, fuse_defaults.get()) ||
        !body.add_function(group_key_def))
        return false;
    // The function objects are recorded once they exist, so that `call_spec_ok` and
    // `call_has_consensus` can tell whether the globals still hold them. Without this the calls
    // would still work but would go through the host each time.
    g_orig.spec_ok = Py_NewRef(spec_ok_fn);
    g_orig.has_consensus = Py_NewRef(has_consensus_fn);
    return true;
}

PyModuleDef fusion_module = module_def(
    "fusion",
    "Multi-view fusion of the readings of one gate capture.\n\n"
    "A gate capture photographs one container with five cameras at once; images whose file\n"
    "names share a prefix (group_key) show the same capture. fuse_candidates fuses the\n"
    "per-view beam-search candidates of one field into one answer: a consensus gate first\n"
    "checks by edit distance that the views look at the same container, then candidate log\n"
    "probabilities are summed across views, with a per-position vote as the fallback; the\n"
    "answer comes with a confidence, whether it conforms to the field's format (_spec_ok,\n"
    "by the rules of boxcode) and the name of the rule that produced it.");

}  // namespace

// The import system finds this function by its name, `PyInit_` followed by the last part of the
// module's name, so it must change if the module is renamed.
PyMODINIT_FUNC PyInit_fusion() {
    return create_module(&fusion_module, fusion_body);
}
