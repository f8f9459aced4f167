// Entry point of quaymark.merge: re-joining an owner code and a serial detected as two
// fragments, fragment geometry and reading order, and the pairing of fragments in an image.
//
// Every call that Python code of this module would make through a name (`boxcode` and its
// members, this module's own `_center`) is late-bound: looked up when it is made, and run
// directly only while the name finds what the module body bound to it.
#include "../binding/late_bound.hpp"
#include "../binding/module.hpp"
#include "../binding/number.hpp"
#include "../binding/protocols.hpp"
#include "../binding/record.hpp"
#include "../binding/signals.hpp"
#include "../binding/text.hpp"
#include "../boxcode/capi.hpp"
#include "geometry.hpp"
#include "joining.hpp"
#include "pairing.hpp"

#include <cmath>

namespace {

using namespace quaymark::binding;
namespace merge = quaymark::merge;

// ---- module state (process-wide; built once by the module body) ----

struct State {
    const quaymark::boxcode::Capi* boxcode = nullptr;
    Record merge_result;
    LateBound boxcode_module;  // the global `boxcode`
    LateBound normalize;       // and its members
    LateBound is_valid;
    LateBound compute_check_digit;
    LateBound repair;
    LateBound center;  // this module's `_center`
    Kept category_name;
    Kept box_name;
    Kept joined;    // "joined"
    Kept computed;  // "computed_check_digit"
    Kept failed;    // "failed"
    Kept owner_code;
    Kept serial;
} g;

// ---- merge_owner_serial ----

// `a + b`.
Ref concat(PyObject* a, PyObject* b) noexcept {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b))
        return Ref::steal(PyUnicode_Concat(a, b));
    return Ref::steal(PyNumber_Add(a, b));
}

Ref merge_result(PyObject* number, bool ok, PyObject* how, PyObject* owner,
                 PyObject* serial) noexcept {
    return g.merge_result.make({number, ok ? Py_True : Py_False, how, owner, serial});
}

Ref refusal(PyObject* owner, PyObject* serial) noexcept {
    return merge_result(Py_None, false, g.failed.get(), owner, serial);
}

// `boxcode.normalize(text)`.
Ref normalized(PyObject* text) noexcept {
    return g.normalize.call([&] { return g.boxcode->normalize(text); }, {text});
}

// `bool(boxcode.is_valid(text))`.
int validates(PyObject* text) noexcept {
    return g.is_valid.test([&] { return g.boxcode->is_valid(text); }, {text});
}

//     joined = owner + serial
//     if boxcode.is_valid(joined): return MergeResult(joined, True, "joined", owner, serial)
//     repaired, _ = boxcode.repair(joined)
//     if repaired: return MergeResult(repaired, True, "joined", owner, serial)
//     return MergeResult(joined, False, "failed", owner, serial)
Ref join(PyObject* owner, PyObject* serial) noexcept {
    Ref joined = concat(owner, serial);
    if (!joined) return {};
    const int valid = validates(joined.get());
    if (valid < 0) return {};
    if (valid) return merge_result(joined.get(), true, g.joined.get(), owner, serial);
    Ref answer = g.repair.call([&] { return g.boxcode->repair(joined.get()); }, {joined.get()});
    Ref repaired, count;
    if (!answer || !unpack_pair(answer.get(), repaired, count)) return {};
    const int found = PyObject_IsTrue(repaired.get());
    if (found < 0) return {};
    if (found) return merge_result(repaired.get(), true, g.joined.get(), owner, serial);
    return merge_result(joined.get(), false, g.failed.get(), owner, serial);
}

// The check digit of plain ASCII fragments, computed in place while compute_check_digit is
// boxcode's own: the answer of the general path below, without its intermediate objects.
// Declined when the text is not plain (trimming or upper-casing would change it).
Fast complete_ascii(PyObject* owner, PyObject* serial, Ref& out) noexcept {
    Py_UCS1 number[merge::kNumberLength];
    const Text1 o(PyUnicode_1BYTE_DATA(owner), merge::kOwnerLength);
    const Text1 s(PyUnicode_1BYTE_DATA(serial), merge::kSerialWithoutCheckDigit);
    const merge::Completion done = merge::complete_ascii<HostUnicode>(o, s, number);
    if (done == merge::Completion::not_plain) return Fast::declined;
    if (done == merge::Completion::no_value) {
        out = refusal(owner, serial);
        return out ? Fast::answered : Fast::failed;
    }
    Ref is_valid = g.is_valid.find();
    if (!is_valid) return Fast::failed;
    const bool own = is_valid.get() == g.is_valid.original();
    if (own && done == merge::Completion::invalid) {
        out = refusal(owner, serial);
        return out ? Fast::answered : Fast::failed;
    }
    Ref text = make_ascii(number, sizeof number);
    if (!text) return Fast::failed;
    if (!own) {
        const int valid = truth_of(call(is_valid.get(), {text.get()}));
        if (valid < 0) return Fast::failed;
        if (!valid) {
            out = refusal(owner, serial);
            return out ? Fast::answered : Fast::failed;
        }
    }
    out = merge_result(text.get(), true, g.computed.get(), owner, serial);
    return out ? Fast::answered : Fast::failed;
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
Ref complete(PyObject* owner, PyObject* serial) noexcept {
    Ref digit;
    if (Ref f = g.compute_check_digit.find()) {
        const bool own = f.get() == g.compute_check_digit.original();
        if (own && PyUnicode_CheckExact(owner) && PyUnicode_CheckExact(serial) &&
            PyUnicode_IS_ASCII(owner) && PyUnicode_IS_ASCII(serial)) {
            Ref done;
            switch (complete_ascii(owner, serial, done)) {
                case Fast::answered:
                    return done;
                case Fast::failed:
                    return {};
                case Fast::declined:
                    break;
            }
        }
        if (Ref text10 = concat(owner, serial)) {
            digit =
                own ? g.boxcode->compute_check_digit(text10.get()) : call(f.get(), {text10.get()});
        }
    }
    if (!digit) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return {};
        PyErr_Clear();
        return refusal(owner, serial);
    }
    Ref head = concat(owner, serial);
    Ref digit_text = Ref::steal(PyObject_Str(digit.get()));
    if (!head || !digit_text) return {};
    Ref number = concat(head.get(), digit_text.get());
    if (!number) return {};
    const int valid = validates(number.get());
    if (valid < 0) return {};
    if (!valid) return refusal(owner, serial);
    return merge_result(number.get(), true, g.computed.get(), owner, serial);
}

PyObject* merge_owner_serial_impl(PyObject* const* args) {
    Ref owner = normalized(args[0]);
    if (!owner) return nullptr;
    Ref serial = normalized(args[1]);
    if (!serial) return nullptr;
    PyObject* o = owner.get();
    PyObject* s = serial.get();
    // `len(owner) == 4 and len(serial) == 7`, then `len(owner) == 4 and len(serial) == 6`:
    // each length is taken where the plain code takes it (a __len__ may answer differently).
    constexpr auto owner_length = static_cast<Py_ssize_t>(merge::kOwnerLength);
    Py_ssize_t n = length(o);
    if (n < 0) return nullptr;
    if (n == owner_length) {
        if ((n = length(s)) < 0) return nullptr;
        if (n == static_cast<Py_ssize_t>(merge::kSerialLength)) return join(o, s).release();
    }
    if ((n = length(o)) < 0) return nullptr;
    if (n == owner_length) {
        if ((n = length(s)) < 0) return nullptr;
        if (n == static_cast<Py_ssize_t>(merge::kSerialWithoutCheckDigit))
            return complete(o, s).release();
    }
    return refusal(o, s).release();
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
    "MergeResult",
    merge_owner_serial_impl,
};

// ---- _center ----

HostNumber item_number(PyObject* seq, std::size_t i) noexcept {
    Ref value = item(seq, static_cast<Py_ssize_t>(i));
    return value ? HostNumber::of(value.get()) : HostNumber::host({});
}

//     ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)
bool centre_of(PyObject* box, HostNumber& x, HostNumber& y) noexcept {
    {
        const HostNumber left = item_number(box, merge::kLeft);
        if (left.failed()) return false;
        const HostNumber right = item_number(box, merge::kRight);
        if (right.failed()) return false;
        const HostNumber sum = left + right;
        if (sum.failed()) return false;
        x = sum.half();
        if (x.failed()) return false;
    }
    const HostNumber top = item_number(box, merge::kTop);
    if (top.failed()) return false;
    const HostNumber bottom = item_number(box, merge::kBottom);
    if (bottom.failed()) return false;
    const HostNumber sum = top + bottom;
    if (sum.failed()) return false;
    y = sum.half();
    return !y.failed();
}

PyObject* center_impl(PyObject* const* args) {
    HostNumber x, y;
    if (!centre_of(args[0], x, y)) return nullptr;
    return tuple_of(x.object(), y.object()).release();
}
constexpr Param center_params[] = {{"box"}};
const FunctionDef center_def = {
    "_center",
    nullptr,
    "Centre point of an (x1, y1, x2, y2) box.",
    center_params,
    "tuple[float, float]",
    center_impl,
};

// ---- pair_fragments ----

// `[f for f in fragments if f.category == category]`, `it` being `iter(fragments)`.
Ref of_category(PyObject* it, PyObject* category) noexcept {
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return {};
    SignalCheck signals(16384);
    while (Ref fragment = Ref::steal(PyIter_Next(it))) {
        if (!signals.step()) return {};
        Ref value = Ref::steal(PyObject_GetAttr(fragment.get(), g.category_name.get()));
        if (!value) return {};
        int equal;
        if (PyUnicode_CheckExact(value.get())) {
            if (!ready(value.get())) return {};
            equal = value.get() == category ||
                    (PyUnicode_GET_LENGTH(value.get()) == PyUnicode_GET_LENGTH(category) &&
                     PyUnicode_Compare(value.get(), category) == 0);
        } else {
            equal = equals(value.get(), category);
        }
        if (equal < 0) return {};
        if (equal && PyList_Append(found.get(), fragment.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return found;
}

//     cx, cy = _center(fragment.box)
bool fragment_centre(PyObject* fragment, HostNumber& x, HostNumber& y) noexcept {
    Ref center = g.center.find();
    if (!center) return false;
    Ref box = Ref::steal(PyObject_GetAttr(fragment, g.box_name.get()));
    if (!box) return false;
    if (center.get() == g.center.original()) return centre_of(box.get(), x, y);
    Ref answer = call(center.get(), {box.get()});
    Ref cx, cy;
    if (!answer || !unpack_pair(answer.get(), cx, cy)) return false;
    x = HostNumber::of(cx.get());
    y = HostNumber::of(cy.get());
    return true;
}

// The steps of the greedy pairing on this call's fragments; both lists are this call's own.
struct PairingSteps {
    PyObject* owners;
    PyObject* serials;
    PyObject* pairs;
    HostNumber ocx, ocy;
    SignalCheck signals{16384};

    bool owner_centre(std::size_t o) noexcept {
        return fragment_centre(PyList_GET_ITEM(owners, static_cast<Py_ssize_t>(o)), ocx, ocy);
    }
    //     d = (ocx - scx) ** 2 + (ocy - scy) ** 2
    bool distance(std::size_t i, HostNumber& d) noexcept {
        HostNumber scx, scy;
        if (!fragment_centre(PyList_GET_ITEM(serials, static_cast<Py_ssize_t>(i)), scx, scy))
            return false;
        const HostNumber dx = ocx - scx;
        if (dx.failed()) return false;
        const HostNumber sx = dx.square();
        if (sx.failed()) return false;
        const HostNumber dy = ocy - scy;
        if (dy.failed()) return false;
        const HostNumber sy = dy.square();
        if (sy.failed()) return false;
        d = sx + sy;
        return !d.failed();
    }
    int less(const HostNumber& d, const HostNumber& best) noexcept {
        return HostNumber::less(d, best);
    }
    HostNumber infinity() noexcept { return HostNumber::real(HUGE_VAL); }
    // One distance costs tens of nanoseconds.
    bool go_on() noexcept { return signals.step(); }
    bool emit(std::size_t o, std::size_t i) noexcept {
        Ref pair = tuple_of(Ref::borrow(PyList_GET_ITEM(owners, static_cast<Py_ssize_t>(o))),
                            Ref::borrow(PyList_GET_ITEM(serials, static_cast<Py_ssize_t>(i))));
        return pair && PyList_Append(pairs, pair.get()) == 0;
    }
};

// The owner-code and the serial fragments, each list in input order. The fragments are gone
// through twice, as the two filters of the Python code go through them; an input that is its
// own iterator (a generator) would be used up by the first pass, so it is read into a list
// once and both passes go through that.
bool split_fragments(PyObject* fragments, Ref& owners, Ref& serials) noexcept {
    Ref it = Ref::steal(PyObject_GetIter(fragments));
    if (!it) return false;
    if (it.get() == fragments) {
        Ref all = Ref::steal(PySequence_List(it.get()));
        if (!all) return false;
        it = Ref::steal(PyObject_GetIter(all.get()));
        if (!it || !(owners = of_category(it.get(), g.owner_code.get()))) return false;
        it = Ref::steal(PyObject_GetIter(all.get()));
        return it && (serials = of_category(it.get(), g.serial.get()));
    }
    if (!(owners = of_category(it.get(), g.owner_code.get()))) return false;
    it = Ref::steal(PyObject_GetIter(fragments));
    return it && (serials = of_category(it.get(), g.serial.get()));
}

PyObject* pair_fragments_impl(PyObject* const* args) {
    Ref owners, serials;
    if (!split_fragments(args[0], owners, serials)) return nullptr;
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs) return nullptr;
    const auto n_owners = static_cast<std::size_t>(PyList_GET_SIZE(owners.get()));
    const auto n_serials = static_cast<std::size_t>(PyList_GET_SIZE(serials.get()));
    if (n_owners == 0 || n_serials == 0) return pairs.release();

    unsigned char few[64] = {};
    unsigned char* used = few;
    if (n_serials > sizeof few) {
        used = static_cast<unsigned char*>(PyMem_Calloc(n_serials, 1));
        if (!used) return PyErr_NoMemory();
    }
    PairingSteps steps{owners.get(), serials.get(), pairs.get(), {}, {}, SignalCheck(16384)};
    const bool done = merge::pair_greedy<HostNumber>(n_owners, n_serials, used, steps);
    if (used != few) PyMem_Free(used);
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
    "list[tuple]",
    pair_fragments_impl,
};

// ---- order_fragment ----

// `fragment.box[i]`
HostNumber box_item(PyObject* fragment, std::size_t i) noexcept {
    Ref box = Ref::steal(PyObject_GetAttr(fragment, g.box_name.get()));
    return box ? item_number(box.get(), i) : HostNumber::host({});
}

//     box = owner.box
//     width, height = box[2] - box[0], box[3] - box[1]
//     key = top edge if width < height else left edge
//     first, second = sorted((owner, serial), key=key)
PyObject* order_fragment_impl(PyObject* const* args) {
    PyObject* owner = args[0];
    PyObject* serial = args[1];
    int vertical;
    {
        Ref box = Ref::steal(PyObject_GetAttr(owner, g.box_name.get()));
        if (!box) return nullptr;
        const HostNumber right = item_number(box.get(), merge::kRight);
        if (right.failed()) return nullptr;
        const HostNumber left = item_number(box.get(), merge::kLeft);
        if (left.failed()) return nullptr;
        const HostNumber width = right - left;
        if (width.failed()) return nullptr;
        const HostNumber bottom = item_number(box.get(), merge::kBottom);
        if (bottom.failed()) return nullptr;
        const HostNumber top = item_number(box.get(), merge::kTop);
        if (top.failed()) return nullptr;
        const HostNumber height = bottom - top;
        if (height.failed()) return nullptr;
        if ((vertical = HostNumber::less(width, height)) < 0) return nullptr;
    }
    const std::size_t key = merge::reading_key(vertical != 0);
    const HostNumber owner_key = box_item(owner, key);
    if (owner_key.failed()) return nullptr;
    const HostNumber serial_key = box_item(serial, key);
    if (serial_key.failed()) return nullptr;
    // A stable sort of two keeps the given order unless the second key is strictly smaller.
    const int swap = HostNumber::less(serial_key, owner_key);
    if (swap < 0) return nullptr;
    return swap ? PyTuple_Pack(2, serial, owner) : PyTuple_Pack(2, owner, serial);
}
constexpr Param order_fragment_params[] = {{"owner"}, {"serial"}};
const FunctionDef order_fragment_def = {
    "order_fragment",
    nullptr,
    "Put two fragments into reading order: top to bottom when the owner\n"
    "box is taller than wide, otherwise left to right.",
    order_fragment_params,
    "tuple",
    order_fragment_impl,
};

// ---- module body ----

constexpr RecordField merge_result_fields[] = {{"number", "str | None"},
                                               {"ok", "bool"},
                                               {"how", "str"},
                                               {"owner", "str", Default::text("")},
                                               {"serial", "str", Default::text("")}};
constexpr RecordDef merge_result_def = {
    "MergeResult",
    "Outcome of joining an owner-code fragment and a serial fragment: the number, whether it "
    "may be used, how it came about, and the two fragments as normalised.",
    merge_result_fields,
};

bool intern_all() noexcept {
    return intern_names({
        {&g.category_name, "category"},
        {&g.box_name, "box"},
        {&g.joined, "joined"},
        {&g.computed, "computed_check_digit"},
        {&g.failed, "failed"},
        {&g.owner_code, "owner_code"},
        {&g.serial, "serial"},
    });
}

// boxcode's members as merge_owner_serial reaches them, through the global `boxcode`.
bool bind_boxcode(PyObject* module, PyObject* boxcode) noexcept {
    const quaymark::boxcode::Capi& box = *g.boxcode;
    return g.boxcode_module.global(module, "boxcode", boxcode) &&
           g.normalize.member(g.boxcode_module, "normalize", box.normalize_fn) &&
           g.is_valid.member(g.boxcode_module, "is_valid", box.is_valid_fn) &&
           g.compute_check_digit.member(g.boxcode_module, "compute_check_digit",
                                        box.compute_check_digit_fn) &&
           g.repair.member(g.boxcode_module, "repair", box.repair_fn);
}

bool merge_body(ModuleBody& body) {
    Ref dataclasses = Ref::steal(PyImport_ImportModule("dataclasses"));
    if (!dataclasses || !intern_all()) return false;

    Ref boxcode = body.import_sibling("boxcode");
    if (!boxcode || !(g.boxcode = quaymark::boxcode::import_capi())) return false;
    PyObject* module = body.module();
    if (!bind_boxcode(module, boxcode.get()) || !body.add("boxcode", std::move(boxcode)))
        return false;

    if (!g.merge_result.define(body, merge_result_def)) return false;
    if (!body.add_function(merge_owner_serial_def) || !body.add_function(pair_fragments_def))
        return false;
    Ref center = body.add_function(center_def);
    return center && g.center.global(module, "_center", center.get()) &&
           body.add_function(order_fragment_def);
}

ModuleFrame merge_module(
    "quaymark.merge",
    "Fragment merging: re-joining an owner code and a serial that the detector reported as\n"
    "two separate fragments.\n\n"
    "merge_owner_serial joins the two texts into a validated ISO 6346 number, computes a\n"
    "missing check digit, or refuses (ok False) rather than invent a plausible number;\n"
    "pair_fragments pairs the owner-code and serial fragments of one image by box-centre\n"
    "distance, and order_fragment puts a pair into reading order.",
    merge_body, {"boxcode"});

}  // namespace

PyMODINIT_FUNC PyInit_merge() {
    return merge_module.create();
}
