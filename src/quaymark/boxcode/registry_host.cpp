// Host-facing owner-code registry: construction, file loading and queries on the caller's set
// `codes`, read anew by every query, and the consultation of a registry by the other rules.
#include "../binding/compat.hpp"
#include "../binding/late_bound.hpp"
#include "../binding/module.hpp"
#include "../binding/protocols.hpp"
#include "../binding/python_code.hpp"
#include "../binding/signals.hpp"
#include "../binding/text.hpp"
#include "host.hpp"
#include "registry.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quaymark::boxcode::host {
namespace {

using binding::Fast;
using binding::HostUnicode;
using binding::visit_text;

// Whether the truth of `registry` is its class's own: the length of its codes.
bool own_truth(PyObject* registry) noexcept {
    PyTypeObject* t = Py_TYPE(registry);
    return g_state.len_attr.in(t) == g_state.own_len.get() && !g_state.bool_attr.in(t);
}

// `self.codes`.
Ref codes_of(PyObject* self) noexcept {
    return binding::instance_attribute(self, g_state.codes);
}

// `self.codes` (borrowed) when reading it runs no code of the caller's: straight from the
// instance dict. Declined when it cannot be read so.
Fast plain_codes(PyObject* self, PyObject*& codes) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr || g_state.codes.in(t)) return Fast::declined;
    PyObject* dict = binding::instance_dict(self);
    if (!dict) return Fast::declined;
    codes = PyDict_GetItemWithError(dict, g_state.codes.name());
    if (codes) return Fast::answered;
    return PyErr_Occurred() ? Fast::failed : Fast::declined;
}

// `key in codes`.
int contains(PyObject* codes, PyObject* key) noexcept {
    if (PyAnySet_CheckExact(codes)) return PySet_Contains(codes, key);
    return PySequence_Contains(codes, key);
}

// `normalize(code) in self.codes`, the class's own `is_registered`.
int lookup(PyObject* self, PyObject* code) noexcept {
    Ref key = normalize(code);
    if (!key) return -1;
    Ref codes = codes_of(self);
    if (!codes) return -1;
    return contains(codes.get(), key.get());
}

// Whether a normalised text has the shape of an owner code.
bool owner_code_shape(PyObject* norm) noexcept {
    return visit_text(norm, [](auto s) { return has_owner_code_shape(s); });
}

// `is_valid_owner_code`'s answer for the normalised owner code `norm`, when the registry's
// truth and `is_registered` are its class's own and its codes are a host set that can be read
// without running code: the set is then read once.
Fast plain_answer(PyObject* registry, PyObject* norm, bool& answer) noexcept {
    if (!own_truth(registry)) return Fast::declined;
    const int own = g_state.is_registered.finds_original(registry);
    if (own <= 0) return own < 0 ? Fast::failed : Fast::declined;
    PyObject* codes = nullptr;
    const Fast read = plain_codes(registry, codes);
    if (read != Fast::answered) return read;
    if (!PyAnySet_CheckExact(codes)) return Fast::declined;
    if (PySet_GET_SIZE(codes) == 0) {  // an empty registry checks the format only
        answer = true;
        return Fast::answered;
    }
    Ref held = Ref::borrow(codes);
    const int found = PySet_Contains(held.get(), norm);
    if (found < 0) return Fast::failed;
    answer = found != 0;
    return Fast::answered;
}

// `line.split("#", 1)[0].strip()` of a line that is not an exact str, the first line's
// byte-order mark removed first, by the host's own operations.
Ref entry_of_generic_line(PyObject* line, bool first) noexcept {
    Ref text = Ref::borrow(line);
    if (first) {
        PyObject* args[] = {line, g_state.bom.get()};
        const int t = binding::truth_of(
            Ref::steal(PyObject_VectorcallMethod(g_state.startswith.get(), args, 2, nullptr)));
        if (t < 0) return {};
        if (t) {
            Ref rest = Ref::steal(PySlice_New(g_state.one.get(), nullptr, nullptr));
            if (!rest) return {};
            text = Ref::steal(PyObject_GetItem(line, rest.get()));
            if (!text) return {};
        }
    }
    PyObject* split_args[] = {text.get(), g_state.hash.get(), g_state.one.get()};
    Ref parts = Ref::steal(PyObject_VectorcallMethod(g_state.split.get(), split_args, 3, nullptr));
    if (!parts) return {};
    Ref head = Ref::steal(PySequence_GetItem(parts.get(), 0));
    if (!head) return {};
    return Ref::steal(PyObject_CallMethodNoArgs(head.get(), g_state.strip.get()));
}

// Adds what the normalised entry `norm` registers to the set `codes`; false on error.
bool register_entry(PyObject* codes, PyObject* norm) noexcept {
    const Entry kind = visit_text(norm, [](auto s) { return classify_entry(s); });
    if (kind == Entry::owner_code) return PySet_Add(codes, norm) == 0;
    if (kind == Entry::owner_letters) {
        char buf[4];
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(norm);  // three ASCII capitals
        for (int i = 0; i < 3; ++i) buf[i] = static_cast<char>(p[i]);
        for (char category : kCategories) {
            buf[3] = category;
            Ref code = binding::make_ascii(buf, 4);
            if (!code || PySet_Add(codes, code.get()) < 0) return false;
        }
    }
    return true;
}

// Where the entries of a registry file go: into the list that the class is called with, or,
// when that call would be the module's own constructor and no code of the caller's can see the
// lines meanwhile, straight into the set that the constructor would fill from them.
struct Sink {
    PyObject* kept;   // list, or null
    PyObject* codes;  // set, or null
};

// Registers an ASCII entry (`n` code points at `p`) as the constructor would after normalising
// it, without making a str of the entry.
bool register_ascii_entry(PyObject* codes, const Py_UCS1* p, std::size_t n) noexcept {
    Py_UCS1 buf[4];
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (is_separator<HostUnicode>(p[i])) continue;
        if (k == 4) return true;  // longer than any entry that registers something
        buf[k++] = p[i] >= 'a' && p[i] <= 'z' ? static_cast<Py_UCS1>(p[i] - 32) : p[i];
    }
    const Entry kind = classify_entry(binding::Text1(buf, k));
    if (kind == Entry::none) return true;
    char code[4] = {static_cast<char>(buf[0]), static_cast<char>(buf[1]), static_cast<char>(buf[2]),
                    static_cast<char>(buf[3])};
    for (char category : kCategories) {
        if (kind == Entry::owner_letters) code[3] = category;
        Ref text = binding::make_ascii(code, 4);
        if (!text || PySet_Add(codes, text.get()) < 0) return false;
        if (kind == Entry::owner_code) break;
    }
    return true;
}

// Hands the entry `span` of the exact str `line` to the sink; false on error.
bool take_entry(const Sink& sink, PyObject* line, Span span) noexcept {
    const auto begin = static_cast<Py_ssize_t>(span.begin);
    const auto end = static_cast<Py_ssize_t>(span.end);
    if (sink.codes && PyUnicode_IS_ASCII(line))
        return register_ascii_entry(sink.codes, PyUnicode_1BYTE_DATA(line) + begin,
                                    span.end - span.begin);
    Ref entry = Ref::steal(PyUnicode_Substring(line, begin, end));
    if (!entry) return false;
    if (sink.kept) return PyList_Append(sink.kept, entry.get()) == 0;
    Ref norm = normalize(entry.get());
    return norm && register_entry(sink.codes, norm.get());
}

// Reads the lines of `handle` and hands each entry to the sink, in file order; false on error.
bool read_entries(PyObject* handle, const Sink& sink) noexcept {
    Ref lines = Ref::steal(PyObject_GetIter(handle));
    if (!lines) return false;
    bool first = true;
    binding::SignalCheck signals(16384);
    while (Ref line = Ref::steal(PyIter_Next(lines.get()))) {
        if (!signals.step()) return false;
        PyObject* s = line.get();
        const bool was_first = first;
        first = false;
        if (PyUnicode_CheckExact(s)) {
            if (!binding::ready(s)) return false;
            const Span span = visit_text(
                s, [was_first](auto text) { return entry_of_line<HostUnicode>(text, was_first); });
            if (!span.empty() && !take_entry(sink, s, span)) return false;
            continue;
        }
        // Only a file object of the caller's yields other lines, and then the lines are kept.
        Ref entry = entry_of_generic_line(s, was_first);
        if (!entry) return false;
        const int keep = PyObject_IsTrue(entry.get());
        if (keep < 0 || (keep && PyList_Append(sink.kept, entry.get()) < 0)) return false;
    }
    return !PyErr_Occurred();
}

// Whether `cls(lines)` would be the module's own construction, with nothing of the caller's
// able to run while the lines of `handle` are read: the class itself, made by `type`, with its
// own `__init__` and object's `__new__`, and a host text file.
bool builds_itself(PyObject* cls, PyObject* handle) noexcept {
    if (cls != g_state.registry_class.get() || !Py_IS_TYPE(cls, &PyType_Type) ||
        reinterpret_cast<PyObject*>(Py_TYPE(handle)) != g_state.text_file.get())
        return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    return t->tp_new == PyBaseObject_Type.tp_new &&
           g_state.init_attr.in(t) == g_state.own_init.get();
}

// Whether the exact str `code` is 4 characters long and begins with the exact str `prefix`.
bool is_code_with_prefix(PyObject* code, PyObject* prefix) noexcept {
    if (PyUnicode_GET_LENGTH(code) != 4) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    if (n > 4) return false;
    if (PyUnicode_IS_ASCII(code) && PyUnicode_IS_ASCII(prefix))
        return std::memcmp(PyUnicode_1BYTE_DATA(code), PyUnicode_1BYTE_DATA(prefix),
                           static_cast<std::size_t>(n)) == 0;
    return visit_text(code, [prefix](auto c) {
        return visit_text(prefix, [c](auto p) { return starts_with(c, p); });
    });
}

// One element of `codes` in `prefixes_allowing`, by the host's own operations (an element that
// is not an exact str, or a position that is not an exact int): adds `code[position]` to
// `result` when the element is 4 long, begins with `prefix` and `len(prefix) == position`.
bool add_generic(PyObject* result, PyObject* code, PyObject* position, PyObject* prefix,
                 PyObject* prefix_length) noexcept {
    const Py_ssize_t n = PyObject_Length(code);
    if (n < 0) return false;
    if (n != 4) return true;
    PyObject* args[] = {code, prefix};
    Ref starts = Ref::steal(PyObject_VectorcallMethod(g_state.startswith.get(), args, 2, nullptr));
    if (!starts) return false;
    int t = PyObject_IsTrue(starts.get());
    if (t <= 0) return t == 0;
    Ref differs = Ref::steal(PyObject_RichCompare(prefix_length, position, Py_NE));
    if (!differs) return false;
    t = PyObject_IsTrue(differs.get());
    if (t != 0) return t > 0;
    Ref ch = Ref::steal(PyObject_GetItem(code, position));
    return ch && PySet_Add(result, ch.get()) == 0;
}

// `prefixes_allowing` over a set whose elements are all exact strs, read in place (no code of
// the caller's can run meanwhile, so nothing can change it): answered with the characters added
// to `result`; declined when some element is not an exact str or the answer is the host's
// IndexError (the caller then walks the set with the host's iterator, which meets every element
// in the same order and fails where the host fails).
Fast prefixes_of_str_set(PyObject* set, PyObject* prefix, bool position_matches, PyObject* result) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    const bool ascii_prefix = PyUnicode_IS_ASCII(prefix);
    const Py_UCS1* p = ascii_prefix ? PyUnicode_1BYTE_DATA(prefix) : nullptr;
    std::uint64_t ascii_found[2] = {0, 0};
    std::vector<Py_UCS4> others;
    // A 4-character ASCII code begins with an ASCII prefix of at most 4 when their first n bytes
    // agree: one masked comparison of a word.
    std::uint32_t prefix_word = 0, prefix_mask = 0;
    if (ascii_prefix && n <= 4) {
        unsigned char bytes[4] = {}, mask[4] = {};
        for (Py_ssize_t j = 0; j < n; ++j) {
            bytes[j] = p[j];
            mask[j] = 0xFF;
        }
        std::memcpy(&prefix_word, bytes, 4);
        std::memcpy(&prefix_mask, mask, 4);
    }
    const Fast scanned = binding::scan_str_set(set, [&](PyObject* key) {
        if (!position_matches || PyUnicode_GET_LENGTH(key) != 4 || n > 4) return true;
        if (ascii_prefix && PyUnicode_IS_ASCII(key)) {
            std::uint32_t k;
            std::memcpy(&k, PyUnicode_1BYTE_DATA(key), 4);
            if (((k ^ prefix_word) & prefix_mask) != 0) return true;
        } else if (!is_code_with_prefix(key, prefix)) {
            return true;
        }
        if (n == 4) return false;  // code[4]: the host's IndexError
        const Py_UCS4 c = PyUnicode_READ_CHAR(key, n);
        if (c < 128)
            ascii_found[c >> 6] |= std::uint64_t{1} << (c & 63);
        else
            others.push_back(c);
        return true;
    });
    if (scanned != Fast::answered) return scanned;
    for (Py_UCS4 c = 0; c < 128; ++c) {
        if (!(ascii_found[c >> 6] >> (c & 63) & 1)) continue;
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch || PySet_Add(result, ch.get()) < 0) return Fast::failed;
    }
    for (Py_UCS4 c : others) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch || PySet_Add(result, ch.get()) < 0) return Fast::failed;
    }
    return Fast::answered;
}

// from_file's `with` block, run by the interpreter, so that entering and leaving the file, and
// what an error inside does, are the interpreter's; the two steps inside are below. A `with`
// that swallows an error leaves the entries read until then.
binding::PythonFunction g_from_file{"from_file", R"(
def from_file(open, path, cls, start, read):
    with open(path, encoding="utf-8") as handle:
        kept = start(cls, handle)
        read(handle, kept)
    return kept
)"};

// start(cls, handle): where the entries go, a set when `cls(lines)` would be the module's own
// construction (builds_itself), else the list of lines that `cls` is called with.
PyObject* entries_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "start(cls, handle)");
        return nullptr;
    }
    return builds_itself(args[0], args[1]) ? PySet_New(nullptr) : PyList_New(0);
}

// read(handle, kept): the entries of the file into what start gave.
PyObject* entries_read(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    const bool set = nargs == 2 && PySet_CheckExact(args[1]) &&
                     reinterpret_cast<PyObject*>(Py_TYPE(args[0])) == g_state.text_file.get();
    if (!set && !(nargs == 2 && PyList_CheckExact(args[1]))) {
        PyErr_SetString(PyExc_TypeError, "read(handle, kept)");
        return nullptr;
    }
    const Sink sink = set ? Sink{nullptr, args[1]} : Sink{args[1], nullptr};
    return read_entries(args[0], sink) ? binding::none().release() : nullptr;
}

PyMethodDef entries_start_def = {
    "start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries_start)),
    METH_FASTCALL, nullptr};
PyMethodDef entries_read_def = {
    "read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries_read)),
    METH_FASTCALL, nullptr};

}  // namespace

namespace detail {

bool init_registry(PyObject* boxcode_module) noexcept {
    Ref cls = Ref::steal(PyObject_GetAttrString(boxcode_module, "OwnerCodeRegistry"));
    if (!cls) return false;
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_TypeError, "OwnerCodeRegistry is not a class");
        return false;
    }
    auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
    Ref is_registered_name = binding::intern("is_registered");
    if (!is_registered_name || !g_state.len_attr.init("__len__") ||
        !g_state.bool_attr.init("__bool__") || !g_state.codes.init("codes") ||
        !g_state.init_attr.init("__init__"))
        return false;
    PyObject* is_registered = _PyType_Lookup(t, is_registered_name.get());
    PyObject* len = g_state.len_attr.in(t);
    if (!is_registered || !len) {
        PyErr_SetString(PyExc_TypeError, "OwnerCodeRegistry lacks its methods");
        return false;
    }
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) return false;
    State& g = g_state;
    return g.is_registered.init("is_registered", is_registered) &&
           g.own_len.set(Ref::borrow(len)) && g.own_init.set(Ref::borrow(g.init_attr.in(t))) &&
           g.text_file.set(Ref::steal(PyObject_GetAttrString(io.get(), "TextIOWrapper"))) &&
           g.bom.set(Ref::steal(PyUnicode_FromOrdinal(kByteOrderMark))) &&
           g.entries_start.set(Ref::steal(PyCFunction_New(&entries_start_def, nullptr))) &&
           g.entries_read.set(Ref::steal(PyCFunction_New(&entries_read_def, nullptr))) &&
           g.open.global(boxcode_module, "open", nullptr) && g.registry_class.set(std::move(cls));
}

}  // namespace detail

int registry_truth(PyObject* registry) noexcept {
    if (registry == Py_None) return 0;
    if (!own_truth(registry)) return PyObject_IsTrue(registry);
    Ref codes = codes_of(registry);
    if (!codes) return -1;
    if (PyAnySet_CheckExact(codes.get())) return PySet_GET_SIZE(codes.get()) != 0;
    const Py_ssize_t n = PyObject_Length(codes.get());
    return n < 0 ? -1 : n != 0;
}

Ref registry_answer(PyObject* registry, PyObject* code) noexcept {
    return g_state.is_registered.call(registry, [&] { return registry_lookup(registry, code); },
                                      {code});
}

Ref owner_code_answer(PyObject* code, PyObject* registry) noexcept {
    Ref norm = normalize(code);
    if (!norm) return {};
    if (!owner_code_shape(norm.get())) return binding::new_bool(false);
    if (registry == Py_None) return binding::new_bool(true);
    bool answer;
    switch (plain_answer(registry, norm.get(), answer)) {
        case Fast::answered:
            return binding::new_bool(answer);
        case Fast::failed:
            return {};
        case Fast::declined:
            break;
    }
    const int consult = registry_truth(registry);
    if (consult <= 0) return consult < 0 ? Ref() : binding::new_bool(true);
    return registry_answer(registry, norm.get());
}

Ref registry_init(PyObject* self, PyObject* codes) noexcept {
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set || PyObject_SetAttr(self, g_state.codes.name(), set.get()) < 0) return {};
    Ref entries = Ref::steal(PyObject_GetIter(codes));
    if (!entries) return {};
    binding::SignalCheck signals(16384);
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        if (!signals.step()) return {};
        Ref norm = normalize(entry.get());
        if (!norm || !register_entry(set.get(), norm.get())) return {};
    }
    if (PyErr_Occurred()) return {};
    return binding::none();
}

Ref registry_from_file(PyObject* cls, PyObject* path) noexcept {
    Ref open = g_state.open.find();
    PyObject* f = g_from_file.get();
    if (!open || !f) return {};
    Ref kept = binding::call(
        f, {open.get(), path, cls, g_state.entries_start.get(), g_state.entries_read.get()});
    if (!kept) return {};
    if (PyList_CheckExact(kept.get())) return Ref::steal(PyObject_CallOneArg(cls, kept.get()));
    // What `cls(lines)` makes: object's new instance, its `codes` the set of the entries.
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return {};
    Ref registry = Ref::steal(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty.get(), nullptr));
    if (!registry || PyObject_SetAttr(registry.get(), g_state.codes.name(), kept.get()) < 0)
        return {};
    return registry;
}

Ref registry_len(PyObject* self) noexcept {
    Ref codes = codes_of(self);
    if (!codes) return {};
    const Py_ssize_t n = PyObject_Length(codes.get());
    return n < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(n));
}

Ref registry_contains(PyObject* self, PyObject* code) noexcept {
    return registry_answer(self, code);
}

Ref registry_lookup(PyObject* self, PyObject* code) noexcept {
    const int found = lookup(self, code);
    return found < 0 ? Ref() : binding::new_bool(found);
}

Ref registry_prefixes_allowing(PyObject* self, PyObject* position, PyObject* prefix) noexcept {
    Ref norm = normalize(prefix);
    if (!norm) return {};
    Ref result = Ref::steal(PySet_New(nullptr));
    Ref codes = codes_of(self);
    if (!result || !codes) return {};
    PyObject* p = norm.get();
    const Py_ssize_t prefix_length = PyUnicode_GET_LENGTH(p);

    // An exact int position is compared here; any other goes through the host's `!=`.
    int matches = -1;  // whether len(prefix) == position, when position is an exact int
    if (PyLong_CheckExact(position)) {
        int overflow = 0;
        const long long pos = PyLong_AsLongLongAndOverflow(position, &overflow);
        matches = !overflow && pos == prefix_length;
    }
    if (matches >= 0 && PyAnySet_CheckExact(codes.get())) {
        Fast done;
        try {
            done = prefixes_of_str_set(codes.get(), p, matches > 0, result.get());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return {};
        }
        if (done == Fast::failed) return {};
        if (done == Fast::answered) return result;
    }
    Ref prefix_length_obj;

    Ref it = Ref::steal(PyObject_GetIter(codes.get()));
    if (!it) return {};
    binding::SignalCheck signals(32768);
    while (Ref code = Ref::steal(PyIter_Next(it.get()))) {
        if (!signals.step()) return {};
        PyObject* c = code.get();
        if (PyUnicode_CheckExact(c) && matches >= 0) {
            if (!binding::ready(c)) return {};
            if (!matches || !is_code_with_prefix(c, p)) continue;
            // code[4] past a 4-character code: the interpreter's own IndexError.
            Ref ch = prefix_length >= 4
                         ? Ref::steal(PySequence_GetItem(c, prefix_length))
                         : Ref::steal(PyUnicode_FromOrdinal(PyUnicode_READ_CHAR(c, prefix_length)));
            if (!ch || PySet_Add(result.get(), ch.get()) < 0) return {};
            continue;
        }
        if (!prefix_length_obj &&
            !(prefix_length_obj = Ref::steal(PyLong_FromSsize_t(prefix_length))))
            return {};
        if (!add_generic(result.get(), c, position, p, prefix_length_obj.get())) return {};
    }
    if (PyErr_Occurred()) return {};
    return result;
}

}  // namespace quaymark::boxcode::host
