// Entry point of quaymark.merge: re-joining an owner code and a serial detected as two
// fragments, fragment geometry and reading order, and the pairing of fragments in an image.
#include "../binding/module.hpp"
#include "../binding/record.hpp"
#include "../binding/text.hpp"
#include "../boxcode/api.hpp"
#include "geometry.hpp"
#include "host_number.hpp"
#include "joining.hpp"
#include "pairing.hpp"

#include <cmath>
#include <cstring>

namespace {

using namespace quaymark::binding;
namespace api = quaymark::boxcode::api;
namespace merge = quaymark::merge;
using merge::Number;

// ---- module state (process-wide; built once by the module body) ----

Record g_merge_result;
GlobalName g_boxcode_name;  // `boxcode`, as the functions below find it at call time
GlobalName g_center_name;   // `_center`, likewise

// What the module body found: the sibling module and its own functions. A function found at
// call time that is one of these is run directly, without a call through the host.
PyObject* g_boxcode = nullptr;
// These four are null unless capture_original accepted what boxcode held. A function found at call
// time is non-null where it is compared, so a null here never matches and the call goes through
// the host instead.
PyObject* g_normalize = nullptr;
PyObject* g_is_valid = nullptr;
PyObject* g_compute_check_digit = nullptr;
PyObject* g_repair = nullptr;
// Holds a two-item tuple whenever g_repair is set, because merge_body clears g_repair otherwise;
// join indexes it without a check.
PyObject* g_repair_defaults = nullptr;  // repair's (max_substitutions, confusion)
// fragment_centre compares the `_center` it finds at call time with this pointer to decide whether
// it can compute the centre natively.
PyObject* g_center = nullptr;

PyObject* g_normalize_name = nullptr;
PyObject* g_is_valid_name = nullptr;
PyObject* g_compute_check_digit_name = nullptr;
PyObject* g_repair_name = nullptr;
PyObject* g_category_name = nullptr;
PyObject* g_box_name = nullptr;

// The three values that a result's `how` field takes in this module.
PyObject* g_joined = nullptr;    // "joined"
PyObject* g_computed = nullptr;  // "computed_check_digit"
PyObject* g_failed = nullptr;    // "failed"
PyObject* g_owner_code = nullptr;
PyObject* g_serial = nullptr;
// Ready-made int objects, so that item() needs no allocation, and has no failure of its own,
// before it asks the host for a box item.
PyObject* g_index[4] = {};  // 0 to 3, for the host's item access

// ---- host operations in the order of the plain Python they stand for ----

// `boxcode.<name>`: new reference, or null with the host's NameError or AttributeError.
Ref boxcode_member(PyObject* name) noexcept {
    // The module is looked up first and the attribute second, on each call, so a replaced
    // `boxcode` or a replaced function in it is honoured and a missing one raises the host's
    // error.
    Ref module = g_boxcode_name.get();
    if (!module) return {};
    return get_attr(module.get(), name, g_boxcode);
}

// `len(obj)`, or -1 with the host's error set.
Py_ssize_t length(PyObject* obj) noexcept {
    // The direct route is for exact str. A subclass may define its own `__len__`, which
    // PyObject_Length runs.
    if (PyUnicode_CheckExact(obj)) return ready(obj) ? PyUnicode_GET_LENGTH(obj) : -1;
    return PyObject_Length(obj);
}

// New reference: `a + b`.
PyObject* concat(PyObject* a, PyObject* b) noexcept {
    // Both operands must be exact str: a subclass on either side may define `__add__` or
    // `__radd__`, and PyNumber_Add respects that.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Concat(a, b);
    return PyNumber_Add(a, b);
}

// `a, b = seq`, with the host's errors and texts.
bool unpack2(PyObject* seq, Ref& a, Ref& b) noexcept {
    // The size test is part of the condition, so a tuple or list of another length is not an error
    // yet. It falls through to the iterator below, which words the count error: a one-item tuple
    // ends as "expected 2, got 1", a three-item one as "too many values to unpack".
    if (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) {
        a = Ref::borrow(PyTuple_GET_ITEM(seq, 0));
        b = Ref::borrow(PyTuple_GET_ITEM(seq, 1));
        return true;
    }
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2) {
        a = Ref::borrow(PyList_GET_ITEM(seq, 0));
        b = Ref::borrow(PyList_GET_ITEM(seq, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(seq));
    if (!it) {
        // The message is replaced only for a type that has no way to iterate. A TypeError raised
        // inside a type's own `__iter__` is left as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq)->tp_iter &&
            !PySequence_Check(seq)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(seq)->tp_name);
        }
        return false;
    }
    Ref* out[2] = {&a, &b};
    // On failure `a` may already hold the first item while `b` is empty, so the outputs mean
    // something only after a true result.
    for (int i = 0; i < 2; ++i) {
        *out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*out[i]) {
            // PyIter_Next gives null both at the end and on an error. Without this test an
            // exception raised by the iterator would be overwritten by the count error. At this
            // point `i` is the number of items received so far.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    // No third item means either a proper end or an iterator that raised while being asked for
    // one; only the former is success.
    return !PyErr_Occurred();
}

// `seq[i]` for 0 <= i < 4: new reference.
Ref item(PyObject* seq, std::size_t i) noexcept {
    const auto k = static_cast<Py_ssize_t>(i);
    // An index out of range fails this condition and reaches PyObject_GetItem, which raises the
    // host's IndexError for a box with fewer than four items.
    if (PyTuple_CheckExact(seq) && k < PyTuple_GET_SIZE(seq))
        return Ref::borrow(PyTuple_GET_ITEM(seq, k));
    if (PyList_CheckExact(seq) && k < PyList_GET_SIZE(seq))
        return Ref::borrow(PyList_GET_ITEM(seq, k));
    return Ref::steal(PyObject_GetItem(seq, g_index[i]));
}

Number item_number(PyObject* seq, std::size_t i) noexcept {
    // A failed read becomes a Number whose failed() is true, with the host's error still set. On
    // success the Number keeps its own copy or reference, so the item can be released on return.
    Ref value = item(seq, i);
    return value ? Number::of(value.get()) : Number::host(nullptr);
}

// ---- merge_owner_serial ----

PyObject* merge_result(PyObject* number, bool ok, PyObject* how, PyObject* owner,
                       PyObject* serial) noexcept {
    // The order of the five values must match the field list in define_merge_result.
    return g_merge_result.make({number, ok ? Py_True : Py_False, how, owner, serial});
}

PyObject* refusal(PyObject* owner, PyObject* serial) noexcept {
    // The number is None here, whereas a failed join() still reports the joined text; callers can
    // tell the two kinds of failure apart by that.
    return merge_result(Py_None, false, g_failed, owner, serial);
}

// `boxcode.normalize(text)`: new reference.
Ref normalized(PyObject* text) noexcept {
    // The lookup comes first even when the native function ends up doing the work, so the shortcut
    // is taken only if the host would have called that same function.
    Ref f = boxcode_member(g_normalize_name);
    if (!f) return {};
    if (f.get() == g_normalize) return Ref::steal(api::normalize(text));
    return Ref::steal(call(f.get(), {text}));
}

// `bool(boxcode.is_valid(text))`: 1, 0 or -1.
int validates(PyObject* text) noexcept {
    Ref f = boxcode_member(g_is_valid_name);
    if (!f) return -1;
    if (f.get() == g_is_valid) return api::is_valid(text);
    Ref answer = Ref::steal(call(f.get(), {text}));
    // A replacement may return any object, so its truth is taken by the host, and that test can
    // fail with -1 as well.
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

//     joined = owner + serial
//     if boxcode.is_valid(joined): return MergeResult(joined, True, "joined", owner, serial)
//     repaired, _ = boxcode.repair(joined)
//     if repaired: return MergeResult(repaired, True, "joined", owner, serial)
//     return MergeResult(joined, False, "failed", owner, serial)
PyObject* join(PyObject* owner, PyObject* serial) noexcept {
    Ref joined = Ref::steal(concat(owner, serial));
    if (!joined) return nullptr;
    // Three outcomes: an error stops here, a valid number is returned as joined, and an invalid
    // one goes on to repair. For example, a 4-character owner and a 7-character serial give 11
    // characters to test.
    const int valid = validates(joined.get());
    if (valid < 0) return nullptr;
    if (valid) return merge_result(joined.get(), true, g_joined, owner, serial);
    Ref f = boxcode_member(g_repair_name);
    if (!f) return nullptr;
    // The native function takes its two optional arguments explicitly, so it is given the defaults
    // captured at import; a replacement is called with one argument and applies its own defaults.
    Ref answer = Ref::steal(f.get() == g_repair
                                ? api::repair(joined.get(), PyTuple_GET_ITEM(g_repair_defaults, 0),
                                              PyTuple_GET_ITEM(g_repair_defaults, 1))
                                : call(f.get(), {joined.get()}));
    Ref repaired, count;
    // The null test has to come first, as unpack2 needs a real object. `count` is not used, but
    // the answer must still unpack into exactly two values.
    if (!answer || !unpack2(answer.get(), repaired, count)) return nullptr;
    // Any false value of the first item, such as None, means that no repair was found.
    const int found = PyObject_IsTrue(repaired.get());
    if (found < 0) return nullptr;
    if (found) return merge_result(repaired.get(), true, g_joined, owner, serial);
    return merge_result(joined.get(), false, g_failed, owner, serial);
}

// The check digit of plain ASCII fragments, computed in place while the functions found are
// boxcode's own: the answer of the general path below, without its intermediate objects.
// Null with no error set when the text is not plain (left to the general path).
PyObject* complete_ascii(PyObject* owner, PyObject* serial) noexcept {
    // Room for 4 + 6 characters and the check digit. The lengths are not checked here:
    // merge_owner_serial_impl has established them, and complete() admits only exact ASCII str,
    // whose length cannot change between the two.
    Py_UCS1 number[merge::kNumberLength];
    const Text1 o(PyUnicode_1BYTE_DATA(owner), merge::kOwnerLength);
    const Text1 s(PyUnicode_1BYTE_DATA(serial), merge::kSerialWithoutCheckDigit);
    const merge::Completion done = merge::complete_ascii<HostUnicode>(o, s, number);
    // Null without an error tells complete() to start over on the general path; it checks
    // PyErr_Occurred to distinguish this from a failure.
    if (done == merge::Completion::not_plain) return nullptr;
    // This matches the ValueError branch of the plain code, which refuses before is_valid is ever
    // looked up, so it must stay ahead of the lookup below.
    if (done == merge::Completion::no_value) return refusal(owner, serial);
    Ref f = boxcode_member(g_is_valid_name);
    if (!f) return nullptr;
    // `invalid` is the verdict of boxcode's own rule and counts only while is_valid is still that
    // function. A replacement is asked about the finished text further down and may accept it.
    if (f.get() == g_is_valid && done == merge::Completion::invalid) return refusal(owner, serial);
    // By now the 11 places are filled: for "TEMU" and "310825" the digit "2" takes the last one,
    // giving "TEMU3108252".
    Ref text = Ref::steal(make_ascii(reinterpret_cast<const char*>(number), sizeof number));
    if (!text) return nullptr;
    // With the original is_valid the answer is already known to be `valid` here, so the call is
    // skipped.
    if (f.get() != g_is_valid) {
        Ref answer = Ref::steal(call(f.get(), {text.get()}));
        const int valid = answer ? PyObject_IsTrue(answer.get()) : -1;
        if (valid < 0) return nullptr;
        if (!valid) return refusal(owner, serial);
    }
    return merge_result(text.get(), true, g_computed, owner, serial);
}

//     try:
//         digit = boxcode.compute_check_digit(owner + serial)
//     except ValueError:
//         return MergeResult(None, False, "failed", owner, serial)
//     number = owner + serial + str(digit)
//     if not boxcode.is_valid(number): return MergeResult(None, False, "failed", owner, serial)
//     return MergeResult(number, True, "computed_check_digit", owner, serial)
//
// The validity test refuses what the check digit alone would let through as a number: an
// owner of four digits, a letter in the serial.
PyObject* complete(PyObject* owner, PyObject* serial) noexcept {
    // Stays null if the lookup, the concatenation or the check-digit call fails. These three are
    // what the plain code has inside its `try`, so one test after the block handles them together.
    Ref digit;
    if (Ref f = boxcode_member(g_compute_check_digit_name)) {
        // Exact ASCII str is what complete_ascii reads as raw one-byte characters. Other text, or
        // a replaced compute_check_digit, takes the general path.
        if (f.get() == g_compute_check_digit && PyUnicode_CheckExact(owner) &&
            PyUnicode_CheckExact(serial) && PyUnicode_IS_ASCII(owner) &&
            PyUnicode_IS_ASCII(serial)) {
            // A non-null result is final, refusals included.
            if (PyObject* done = complete_ascii(owner, serial)) return done;
            // An error from the shortcut arose at or after the is_valid step, which lies outside
            // the plain code's `try`. Returning at once keeps a ValueError from a replaced
            // is_valid from being turned into a refusal below.
            if (PyErr_Occurred()) return nullptr;
        }
        if (Ref text10 = Ref::steal(concat(owner, serial))) {
            digit =
                Ref::steal(f.get() == g_compute_check_digit ? api::compute_check_digit(text10.get())
                                                            : call(f.get(), {text10.get()}));
        }
    }
    if (!digit) {
        // Only ValueError becomes a refusal. A NameError, an AttributeError or a MemoryError goes
        // on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        PyErr_Clear();
        return refusal(owner, serial);
    }
    // The text is concatenated a second time because the plain code evaluates `owner + serial`
    // twice, which is visible when the operands are not exact str.
    Ref head = Ref::steal(concat(owner, serial));
    Ref digit_text = Ref::steal(PyObject_Str(digit.get()));
    if (!head || !digit_text) return nullptr;
    Ref number = Ref::steal(concat(head.get(), digit_text.get()));
    if (!number) return nullptr;
    const int valid = validates(number.get());
    if (valid < 0) return nullptr;
    if (!valid) return refusal(owner, serial);
    return merge_result(number.get(), true, g_computed, owner, serial);
}

PyObject* merge_owner_serial_impl(PyObject* const* args) noexcept {
    // Both fragments are normalised before a length is taken, so the lengths and the texts in the
    // result are those of the normalised forms. An error for the owner ends the call before the
    // serial is touched.
    Ref owner = normalized(args[0]);
    if (!owner) return nullptr;
    Ref serial = normalized(args[1]);
    if (!serial) return nullptr;
    // Plain pointers into the two references above, which keep the objects alive until the
    // function returns.
    PyObject* o = owner.get();
    PyObject* s = serial.get();
    // `len(owner) == 4 and len(serial) == 7`, then `len(owner) == 4 and len(serial) == 6`:
    // each length is taken where the plain code takes it (a __len__ may answer differently).
    constexpr auto owner_length = static_cast<Py_ssize_t>(merge::kOwnerLength);
    Py_ssize_t n = length(o);
    if (n < 0) return nullptr;
    // When the owner is not 4 long the serial's length is not asked for, as `and` stops at the
    // first false part. With lengths 4 and 6 the first test fails at 7, both lengths are taken
    // again, and complete() is reached.
    if (n == owner_length) {
        if ((n = length(s)) < 0) return nullptr;
        if (n == static_cast<Py_ssize_t>(merge::kSerialLength)) return join(o, s);
    }
    if ((n = length(o)) < 0) return nullptr;
    if (n == owner_length) {
        if ((n = length(s)) < 0) return nullptr;
        if (n == static_cast<Py_ssize_t>(merge::kSerialWithoutCheckDigit)) return complete(o, s);
    }
    // Reached by the remaining length combinations, such as an empty owner or a 5-character
    // serial. No joining or repair is tried.
    return refusal(o, s);
}
constexpr Param merge_owner_serial_params[] = {{"owner", "str"}, {"serial", "str"}};
const FunctionDef merge_owner_serial_def = {
    "merge_owner_serial",
    nullptr,
    "Join an owner code and a serial into a validated number, or refuse.\n\n"
    "Both texts are normalised first. A 4-character owner code and a 7-character serial are\n"
    "joined and validated, repairing confusable characters when exactly one reading\n"
    "validates; a 6-character serial gets its check digit computed. Anything else, or a\n"
    "number that does not validate, gives ok False and how \"failed\".\n\n"
    ">>> merge_owner_serial(\"TEMU\", \"310825\").number\n"
    "'TEMU3108252'",
    merge_owner_serial_params,
    2,
    "MergeResult",
    merge_owner_serial_impl,
};

// ---- _center ----

//     ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)
bool centre_of(PyObject* box, Number& x, Number& y) noexcept {
    {
        // The x half is finished before the y half begins, in the order Python evaluates the
        // tuple, so the first error is the one Python would raise. A box (10, 20, 30, 50) gives
        // sums 40 and 70 and the centre (20.0, 35.0).
        const Number left = item_number(box, merge::kLeft);
        if (left.failed()) return false;
        const Number right = item_number(box, merge::kRight);
        if (right.failed()) return false;
        const Number sum = left + right;
        if (sum.failed()) return false;
        x = sum.half();
        // `x` may be set although the function later fails on `y`; callers must ignore both when
        // the result is false.
        if (x.failed()) return false;
    }
    const Number top = item_number(box, merge::kTop);
    if (top.failed()) return false;
    const Number bottom = item_number(box, merge::kBottom);
    if (bottom.failed()) return false;
    const Number sum = top + bottom;
    if (sum.failed()) return false;
    y = sum.half();
    return !y.failed();
}

PyObject* center_impl(PyObject* const* args) noexcept {
    Number x, y;
    if (!centre_of(args[0], x, y)) return nullptr;
    // From here to PyTuple_SET_ITEM both coordinates are held by plain pointers, so each early
    // return has to release what exists so far.
    PyObject* cx = x.object();
    if (!cx) return nullptr;
    PyObject* cy = y.object();
    if (!cy) {
        Py_DECREF(cx);
        return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(cx);
        Py_DECREF(cy);
        return nullptr;
    }
    // PyTuple_SET_ITEM takes over the reference, so neither coordinate is released after this.
    PyTuple_SET_ITEM(pair, 0, cx);
    PyTuple_SET_ITEM(pair, 1, cy);
    return pair;
}
constexpr Param center_params[] = {{"box", nullptr}};
const FunctionDef center_def = {
    "_center",     nullptr, "Centre point of an (x1, y1, x2, y2) box.",
    center_params, 1,       "tuple[float, float]",
    center_impl,
};

// ---- pair_fragments ----

// `[f for f in fragments if f.category == category]`: new reference to the list.
PyObject* of_category(PyObject* fragments, PyObject* category) noexcept {
    // pair_fragments_impl calls this twice on the same argument, so the fragments must be iterable
    // more than once; a generator would be used up by the first pass.
    Ref it = Ref::steal(PyObject_GetIter(fragments));
    if (!it) return nullptr;
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    while (Ref fragment = Ref::steal(PyIter_Next(it.get()))) {
        Ref value = Ref::steal(PyObject_GetAttr(fragment.get(), g_category_name));
        if (!value) return nullptr;
        int equal;
        // An exact str is compared directly: same object first, then equal length, then content. A
        // str subclass or another type may define its own `__eq__` and goes to the host.
        if (PyUnicode_CheckExact(value.get())) {
            if (!ready(value.get())) return nullptr;
            equal = value.get() == category ||
                    (PyUnicode_GET_LENGTH(value.get()) == PyUnicode_GET_LENGTH(category) &&
                     PyUnicode_Compare(value.get(), category) == 0);
        } else {
            // PyObject_RichCompareBool would treat an object as equal to itself without asking.
            // The two separate steps run `==` and then the truth test, as the `if` in the
            // comprehension does.
            Ref answer = Ref::steal(PyObject_RichCompare(value.get(), category, Py_EQ));
            equal = answer ? PyObject_IsTrue(answer.get()) : -1;
        }
        if (equal < 0) return nullptr;
        if (equal && PyList_Append(found.get(), fragment.get()) < 0) return nullptr;
    }
    // The loop ends on null, which stands for the end or for an exception from the iterator; a
    // partial list must not be returned in the second case.
    if (PyErr_Occurred()) return nullptr;
    return found.release();
}

//     cx, cy = _center(fragment.box)
bool fragment_centre(PyObject* fragment, Number& x, Number& y) noexcept {
    // `_center` is found before `box` is read, since Python evaluates the called function before
    // its arguments. If both are missing, the NameError wins.
    Ref center = g_center_name.get();
    if (!center) return false;
    Ref box = Ref::steal(PyObject_GetAttr(fragment, g_box_name));
    if (!box) return false;
    // The module's own `_center` would pack two numbers into a tuple only for them to be unpacked
    // again, so the arithmetic is run directly.
    if (center.get() == g_center) return centre_of(box.get(), x, y);
    Ref answer = Ref::steal(call(center.get(), {box.get()}));
    Ref cx, cy;
    if (!answer || !unpack2(answer.get(), cx, cy)) return false;
    // A replacement may return numbers of any kind; Number::of keeps those that are not exact
    // floats or 64-bit ints as host objects.
    x = Number::of(cx.get());
    y = Number::of(cy.get());
    return true;
}

// The steps of the greedy pairing on this call's fragments; both lists are this call's own.
struct PairingSteps {
    // Borrowed, like the two below: pair_fragments_impl owns the lists for as long as the steps
    // are in use.
    PyObject* owners;
    PyObject* serials;
    PyObject* pairs;
    // Centre of the current owner. owner_centre() sets it and distance() reads it, so it must be
    // set for an owner before distances to that owner are asked for.
    Number ocx, ocy;

    bool owner_centre(std::size_t o) noexcept {
        return fragment_centre(PyList_GET_ITEM(owners, static_cast<Py_ssize_t>(o)), ocx, ocy);
    }
    //     d = (ocx - scx) ** 2 + (ocy - scy) ** 2
    bool distance(std::size_t i, Number& d) noexcept {
        Number scx, scy;
        // The serial's centre is worked out anew on each call, so its `box` attribute is read once
        // per distance.
        if (!fragment_centre(PyList_GET_ITEM(serials, static_cast<Py_ssize_t>(i)), scx, scy))
            return false;
        // Each operation is checked before the next, x part before y part, so that the host never
        // runs an operator with an error pending. Centres (20.0, 35.0) and (23.0, 39.0) give -3.0
        // and -4.0, squares 9.0 and 16.0, and the distance 25.0. No root is taken, since squares
        // order the same way. A difference of 1e200 overflows when squared and fails with
        // OverflowError.
        const Number dx = ocx - scx;
        if (dx.failed()) return false;
        const Number sx = dx.square();
        if (sx.failed()) return false;
        const Number dy = ocy - scy;
        if (dy.failed()) return false;
        const Number sy = dy.square();
        if (sy.failed()) return false;
        d = sx + sy;
        return !d.failed();
    }
    // Strict, so an equal distance does not count as nearer, and neither does a NaN.
    int less(const Number& d, const Number& best) noexcept { return Number::less(d, best); }
    // A starting bound that any finite float distance is below.
    Number infinity() noexcept { return Number::real(HUGE_VAL); }
    bool emit(std::size_t o, std::size_t i) noexcept {
        // The tuple takes references to the caller's own fragment objects, not copies. The list
        // then holds its own reference to the tuple, and the local one is dropped.
        Ref pair = Ref::steal(PyTuple_Pack(2, PyList_GET_ITEM(owners, static_cast<Py_ssize_t>(o)),
                                           PyList_GET_ITEM(serials, static_cast<Py_ssize_t>(i))));
        return pair && PyList_Append(pairs, pair.get()) == 0;
    }
};

PyObject* pair_fragments_impl(PyObject* const* args) noexcept {
    Ref owners = Ref::steal(of_category(args[0], g_owner_code));
    if (!owners) return nullptr;
    Ref serials = Ref::steal(of_category(args[0], g_serial));
    if (!serials) return nullptr;
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs) return nullptr;
    const auto n_owners = static_cast<std::size_t>(PyList_GET_SIZE(owners.get()));
    const auto n_serials = static_cast<std::size_t>(PyList_GET_SIZE(serials.get()));
    // With no owner or no serial the answer is an empty list, and no fragment's box is read.
    if (n_owners == 0 || n_serials == 0) return pairs.release();

    // One flag byte per serial, zero at the start. Up to 64 serials use this array; the 65th makes
    // the call allocate a zeroed block instead.
    unsigned char few[64] = {};
    unsigned char* used = few;
    if (n_serials > sizeof few) {
        used = static_cast<unsigned char*>(PyMem_Calloc(n_serials, 1));
        if (!used) return PyErr_NoMemory();
    }
    PairingSteps steps{owners.get(), serials.get(), pairs.get(), {}, {}};
    const bool done = merge::pair_greedy<Number>(n_owners, n_serials, used, steps);
    // Freed before the outcome is looked at, so success and failure both release the block, and
    // the stack array is never passed to PyMem_Free.
    if (used != few) PyMem_Free(used);
    // On failure the pairs collected so far are dropped and the error set by the failing step
    // reaches the caller.
    return done ? pairs.release() : nullptr;
}
constexpr Param pair_fragments_params[] = {{"fragments", "list"}};
const FunctionDef pair_fragments_def = {
    "pair_fragments",
    nullptr,
    "Pair each owner-code fragment, in input order, with the nearest serial\n"
    "fragment not yet taken (by squared distance between box centres).\n\n"
    "Returns a list of (owner-code fragment, serial fragment) tuples holding the\n"
    "fragments passed in; fragments of other categories are ignored.",
    pair_fragments_params,
    1,
    "list[tuple]",
    pair_fragments_impl,
};

// ---- order_fragment ----

// `fragment.box[i]`
Number box_item(PyObject* fragment, std::size_t i) noexcept {
    // The attribute is read afresh, so the owner's `box` is fetched a second time after its shape
    // has been measured, as a sort key function would do.
    Ref box = Ref::steal(PyObject_GetAttr(fragment, g_box_name));
    return box ? item_number(box.get(), i) : Number::host(nullptr);
}

//     box = owner.box
//     width, height = box[2] - box[0], box[3] - box[1]
//     key = top edge if width < height else left edge
//     first, second = sorted((owner, serial), key=key)
PyObject* order_fragment_impl(PyObject* const* args) noexcept {
    PyObject* owner = args[0];
    PyObject* serial = args[1];
    // An int, not a bool, because the comparison can also answer -1 for a host error.
    int vertical;
    {
        Ref box = Ref::steal(PyObject_GetAttr(owner, g_box_name));
        if (!box) return nullptr;
        // Items are read in the order of the expression, 2 then 0 and later 3 then 1, with the
        // width computed before the height items are touched.
        Number right = item_number(box.get(), merge::kRight);
        if (right.failed()) return nullptr;
        Number left = item_number(box.get(), merge::kLeft);
        if (left.failed()) return nullptr;
        const Number width = right - left;
        if (width.failed()) return nullptr;
        Number bottom = item_number(box.get(), merge::kBottom);
        if (bottom.failed()) return nullptr;
        Number top = item_number(box.get(), merge::kTop);
        if (top.failed()) return nullptr;
        const Number height = bottom - top;
        if (height.failed()) return nullptr;
        // The owner's box alone decides the direction. (10, 20, 30, 60) is 20 wide and 40 tall,
        // hence vertical; a square box is not strictly taller and is read left to right.
        if ((vertical = Number::less(width, height)) < 0) return nullptr;
    }
    const std::size_t key = merge::reading_key(vertical != 0);
    // Both keys use the same edge, owner first, which is the order in which `sorted` would compute
    // them.
    const Number owner_key = box_item(owner, key);
    if (owner_key.failed()) return nullptr;
    const Number serial_key = box_item(serial, key);
    if (serial_key.failed()) return nullptr;
    // A stable sort of two keeps the given order unless the second key is strictly smaller.
    const int swap = Number::less(serial_key, owner_key);
    if (swap < 0) return nullptr;
    // For a vertical owner with top edge 20 and a serial with top edge 5, the serial comes first.
    return swap ? PyTuple_Pack(2, serial, owner) : PyTuple_Pack(2, owner, serial);
}
constexpr Param order_fragment_params[] = {{"owner", nullptr}, {"serial", nullptr}};
const FunctionDef order_fragment_def = {
    "order_fragment",
    nullptr,
    "Put two fragments into reading order: top to bottom when the owner\n"
    "box is taller than wide, otherwise left to right.",
    order_fragment_params,
    2,
    "tuple",
    order_fragment_impl,
};

// ---- module body ----

// boxcode's own function `name`, if the attribute holds it: a function object of this package
// made by boxcode's module body (a replacement set before this module loaded is not).
bool capture_original(PyObject* boxcode, const char* name, PyObject*& out) {
    // The result reports only host errors: true with `out` still null means that the attribute is
    // missing or is something else. A missing function is not fatal at import, as the lookup at
    // call time raises the error then.
    Ref f = Ref::steal(PyObject_GetAttrString(boxcode, name));
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // The type is checked by name before the attributes below are asked for, since an arbitrary
    // callable need not have them.
    if (std::strcmp(Py_TYPE(f.get())->tp_name, "quaymark.function") != 0) return true;
    Ref globals = Ref::steal(PyObject_GetAttrString(f.get(), "__globals__"));
    Ref qualname = Ref::steal(PyObject_GetAttrString(f.get(), "__qualname__"));
    if (!globals || !qualname) return false;
    // Both tests are needed. The same globals dictionary shows that the function belongs to this
    // boxcode module, and the name shows that it is the expected one: boxcode's is_valid stored
    // under "normalize" passes the first and fails the second.
    if (globals.get() == PyModule_GetDict(boxcode) &&
        PyUnicode_CompareWithASCIIString(qualname.get(), name) == 0)
        out = f.release();
    return true;
}

bool intern_all() {
    struct Name {
        PyObject** slot;
        const char* text;
    };
    const Name names[] = {
        {&g_normalize_name, "normalize"},
        {&g_is_valid_name, "is_valid"},
        {&g_compute_check_digit_name, "compute_check_digit"},
        {&g_repair_name, "repair"},
        {&g_category_name, "category"},
        {&g_box_name, "box"},
        {&g_joined, "joined"},
        {&g_computed, "computed_check_digit"},
        {&g_failed, "failed"},
        {&g_owner_code, "owner_code"},
        {&g_serial, "serial"},
    };
    for (const Name& n : names) {
        // A slot that is already filled is kept, so running this again after a partial failure
        // neither leaks nor replaces an object.
        if (!*n.slot && !(*n.slot = intern(n.text))) return false;
    }
    for (long i = 0; i < 4; ++i) {
        if (!g_index[i] && !(g_index[i] = PyLong_FromLong(i))) return false;
    }
    return true;
}

bool define_merge_result(ModuleBody& body) {
    static constexpr RecordField fields[] = {{"number", "str | None"},
                                             {"ok", "bool"},
                                             {"how", "str"},
                                             {"owner", "str"},
                                             {"serial", "str"}};
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    if (!empty) return false;
    Ref field_defaults = Ref::steal(defaults(empty.get(), empty.get()));
    if (!field_defaults) return false;
    return g_merge_result.define(body, "MergeResult",
                                 "Outcome of joining an owner-code fragment and a serial "
                                 "fragment: the number, whether it may be used, how it came "
                                 "about, and the two fragments as normalised.",
                                 fields, 5, nullptr, field_defaults.get());
}

bool merge_body(ModuleBody& body) {
    Ref dataclasses = Ref::steal(PyImport_ImportModule("dataclasses"));
    // The names must exist before a function of this module can run, because the functions use
    // them without a null check.
    if (!dataclasses || !intern_all()) return false;

    Ref boxcode = Ref::steal(body.import_sibling("boxcode"));
    if (!boxcode || !api::init(boxcode.get())) return false;
    if (!capture_original(boxcode.get(), "normalize", g_normalize) ||
        !capture_original(boxcode.get(), "is_valid", g_is_valid) ||
        !capture_original(boxcode.get(), "compute_check_digit", g_compute_check_digit) ||
        !capture_original(boxcode.get(), "repair", g_repair))
        return false;
    if (g_repair) {
        // Called directly, repair gets the defaults that a call with one argument would.
        g_repair_defaults = PyObject_GetAttrString(g_repair, "__defaults__");
        if (!g_repair_defaults) return false;
        // Defaults of another shape could not be handed to the native repair. Clearing g_repair
        // makes join() call whatever it finds through the host.
        if (!PyTuple_Check(g_repair_defaults) || PyTuple_GET_SIZE(g_repair_defaults) != 2)
            Py_CLEAR(g_repair);
    }
    // This reference is taken before release() below gives up the local one.
    g_boxcode = Py_NewRef(boxcode.get());
    if (!body.add("boxcode", boxcode.release())) return false;
    if (!g_boxcode_name.init(body.module(), "boxcode") ||
        !g_center_name.init(body.module(), "_center"))
        return false;

    if (!define_merge_result(body)) return false;
    if (!body.add_function(merge_owner_serial_def) || !body.add_function(pair_fragments_def))
        return false;
    PyObject* center = body.add_function(center_def);
    if (!center) return false;
    // A reference of its own keeps the function alive even if `_center` is later replaced in the
    // module, so its address cannot be reused by another object and match by accident.
    g_center = Py_NewRef(center);
    return body.add_function(order_fragment_def) != nullptr;
}

PyModuleDef merge_module = module_def(
    "merge",
    "Fragment merging: re-joining an owner code and a serial that the detector reported as\n"
    "two separate fragments.\n\n"
    "merge_owner_serial joins the two texts into a validated ISO 6346 number, computes a\n"
    "missing check digit, or refuses (ok False) rather than invent a plausible number;\n"
    "pair_fragments pairs the owner-code and serial fragments of one image by box-centre\n"
    "distance, and order_fragment puts a pair into reading order.");

}  // namespace

PyMODINIT_FUNC PyInit_merge() {
    return create_module(&merge_module, merge_body);
}
