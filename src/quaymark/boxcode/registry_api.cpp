// Host-facing owner-code registry: construction, file loading and queries on the caller's set
// `codes`, read anew by every query, and the late-bound consultation of a registry by others.
#include "api.hpp"

#include "../binding/module.hpp"
#include "../binding/text.hpp"
#include "registry.hpp"

#include <cstdint>
#include <vector>

namespace quaymark::boxcode::api {
namespace {

using binding::HostUnicode;
using binding::Ref;
using binding::visit_text;

// Taken once, when `boxcode` is loaded.
PyObject* g_class = nullptr;          // OwnerCodeRegistry
PyObject* g_is_registered = nullptr;  // its own `is_registered` function object
PyObject* g_len = nullptr;            // its own `__len__` function object
PyObject* g_init = nullptr;           // its own `__init__` function object
PyObject* g_text_file = nullptr;      // io.TextIOWrapper
PyObject* g_init_name = nullptr;      // "__init__"
PyObject* g_codes_name = nullptr;     // "codes"
PyObject* g_is_registered_name = nullptr;
PyObject* g_len_name = nullptr;   // "__len__"
PyObject* g_bool_name = nullptr;  // "__bool__"
PyObject* g_startswith_name = nullptr;
PyObject* g_split_name = nullptr;
PyObject* g_strip_name = nullptr;
PyObject* g_enter_name = nullptr;
PyObject* g_exit_name = nullptr;
PyObject* g_bom = nullptr;          // "\ufeff"
PyObject* g_hash = nullptr;         // "#"
PyObject* g_one = nullptr;          // 1
PyObject* g_encoding_kw = nullptr;  // ("encoding",)
PyObject* g_utf8 = nullptr;         // "utf-8"
binding::GlobalName g_open;         // `open`, found as the module's code would find it

unsigned int g_pristine_tag = 0;  // a version tag of the class under which it was pristine

// The type's version tag while it is valid, else 0. A change to the class (or to a base)
// invalidates it: 3.10 and 3.11 clear a flag, later versions set the tag to 0.
unsigned int current_version_tag(PyTypeObject* t) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// Whether `t` is exactly `OwnerCodeRegistry` as the module made it: plain attribute lookup, its
// own `__len__` and `is_registered`, no `__bool__` and no class attribute `codes`. The answer
// is remembered under the type's version tag, which every change to the class invalidates.
bool pristine(PyTypeObject* t) noexcept {
    if (reinterpret_cast<PyObject*>(t) != g_class) return false;
    if (g_pristine_tag && current_version_tag(t) == g_pristine_tag) return true;
    const bool own = t->tp_getattro == PyObject_GenericGetAttr &&
                     !_PyType_Lookup(t, g_codes_name) && !_PyType_Lookup(t, g_bool_name) &&
                     _PyType_Lookup(t, g_len_name) == g_len &&
                     _PyType_Lookup(t, g_is_registered_name) == g_is_registered;
    // The lookups assign a tag when the class has none.
    if (own) g_pristine_tag = current_version_tag(t);
    return own;
}

// The instance dict of `obj` (borrowed) when its class is pristine; else null with no error set
// (the caller then asks the host).
PyObject* plain_dict(PyObject* obj) noexcept {
    if (!pristine(Py_TYPE(obj))) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot || !*slot) {
        PyErr_Clear();
        return nullptr;
    }
    return *slot;
}

// New reference to `self.codes`, or null with the host's error.
Ref codes_of(PyObject* self) noexcept {
    if (PyObject* dict = plain_dict(self)) {
        if (PyObject* codes = PyDict_GetItemWithError(dict, g_codes_name))
            return Ref::borrow(codes);
        PyErr_Clear();
    }
    return Ref::steal(PyObject_GetAttr(self, g_codes_name));
}

// Whether `obj.is_registered` is the class's own: a pristine class and no instance attribute
// of that name.
bool has_own_is_registered(PyObject* obj) noexcept {
    PyObject* dict = plain_dict(obj);
    if (!dict) return false;
    if (PyDict_GetItemWithError(dict, g_is_registered_name)) return false;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// `key in codes`: 1, 0 or -1.
int contains(PyObject* codes, PyObject* key) noexcept {
    if (PyAnySet_CheckExact(codes)) return PySet_Contains(codes, key);
    return PySequence_Contains(codes, key);
}

// `normalize(code) in self.codes`, the class's own `is_registered`: 1, 0 or -1.
int lookup(PyObject* self, PyObject* code) noexcept {
    Ref key = Ref::steal(normalize(code));
    if (!key) return -1;
    Ref codes = codes_of(self);
    if (!codes) return -1;
    return contains(codes.get(), key.get());
}

// Whether the direct path may stand in for `registry.is_registered(code)`: the method is the
// class's own, and `code` is one whose normalisation runs no code of the caller's.
bool direct_is_registered(PyObject* registry, PyObject* code) noexcept {
    return (code == Py_None || PyUnicode_CheckExact(code)) && has_own_is_registered(registry);
}

// New reference: `registry.is_registered(code)`.
PyObject* query(PyObject* registry, PyObject* code) noexcept {
    if (direct_is_registered(registry, code)) {
        const int found = lookup(registry, code);
        return found < 0 ? nullptr : binding::new_bool(found);
    }
    PyObject* args[] = {registry, code};
    return PyObject_VectorcallMethod(g_is_registered_name, args, 2, nullptr);
}

// A normalised owner code, checked in a local buffer when the text is ASCII: 1 (the shape of
// an owner code; `*norm` then holds the normalised str), 0, or -1.
int owner_code_shape(PyObject* code, Ref* norm) noexcept {
    *norm = Ref::steal(normalize(code));
    if (!*norm) return -1;
    return visit_text(norm->get(), [](auto s) { return has_owner_code_shape(s) ? 1 : 0; });
}

// The truth and the registry consultation of `is_valid_owner_code`, after the shape passed:
// 1 when the registry is to be asked, 0 when the answer is true without it, -1 on error.
int must_consult(PyObject* registry) noexcept {
    if (registry == Py_None) return 0;
    return registry_truth(registry);
}

// `is_valid_owner_code`'s answer for the normalised owner code `norm` from a registry whose
// truth and `is_registered` are the class's own and whose `codes` is a host set, read once:
// 1 or 0, -1 on error, or -2 when the registry must be consulted through the host.
int plain_answer(PyObject* registry, PyObject* norm) noexcept {
    if (!pristine(Py_TYPE(registry))) return -2;
    PyObject** slot = _PyObject_GetDictPtr(registry);
    if (!slot || !*slot) {
        PyErr_Clear();
        return -2;
    }
    Ref dict = Ref::borrow(*slot);
    PyObject* codes = PyDict_GetItemWithError(dict.get(), g_codes_name);
    if (!codes || !PyAnySet_CheckExact(codes) ||
        PyDict_GetItemWithError(dict.get(), g_is_registered_name) || PyErr_Occurred()) {
        PyErr_Clear();
        return -2;
    }
    if (PySet_GET_SIZE(codes) == 0) return 1;  // an empty registry checks the format only
    Ref held = Ref::borrow(codes);
    return PySet_Contains(held.get(), norm);
}

// `line.split("#", 1)[0].strip()` of a line that is not an exact str, the first line's
// byte-order mark removed first, by the host's own operations. New reference.
PyObject* entry_of_generic_line(PyObject* line, bool first) noexcept {
    Ref text = Ref::borrow(line);
    if (first) {
        PyObject* args[] = {line, g_bom};
        Ref starts = Ref::steal(PyObject_VectorcallMethod(g_startswith_name, args, 2, nullptr));
        const int t = starts ? PyObject_IsTrue(starts.get()) : -1;
        if (t < 0) return nullptr;
        if (t) {
            Ref rest = Ref::steal(PySlice_New(g_one, nullptr, nullptr));
            if (!rest) return nullptr;
            text = Ref::steal(PyObject_GetItem(line, rest.get()));
            if (!text) return nullptr;
        }
    }
    PyObject* split_args[] = {text.get(), g_hash, g_one};
    Ref parts = Ref::steal(PyObject_VectorcallMethod(g_split_name, split_args, 3, nullptr));
    if (!parts) return nullptr;
    Ref head = Ref::steal(PySequence_GetItem(parts.get(), 0));
    if (!head) return nullptr;
    return PyObject_CallMethodNoArgs(head.get(), g_strip_name);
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
            Ref code = Ref::steal(binding::make_ascii(buf, 4));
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
        Ref text = Ref::steal(binding::make_ascii(code, 4));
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
    Ref norm = Ref::steal(normalize(entry.get()));
    return norm && register_entry(sink.codes, norm.get());
}

// Reads the lines of `handle` and hands each entry to the sink, in file order; false on error.
bool read_entries(PyObject* handle, const Sink& sink) noexcept {
    Ref lines = Ref::steal(PyObject_GetIter(handle));
    if (!lines) return false;
    bool first = true;
    while (Ref line = Ref::steal(PyIter_Next(lines.get()))) {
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
        Ref entry = Ref::steal(entry_of_generic_line(s, was_first));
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
    if (cls != g_class || !Py_IS_TYPE(cls, &PyType_Type) ||
        reinterpret_cast<PyObject*>(Py_TYPE(handle)) != g_text_file)
        return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    return t->tp_new == PyBaseObject_Type.tp_new && _PyType_Lookup(t, g_init_name) == g_init;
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
    Ref starts = Ref::steal(PyObject_VectorcallMethod(g_startswith_name, args, 2, nullptr));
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

// `prefixes_allowing` over a set whose elements are all exact str, reading its table in place
// (no code of the caller's can run meanwhile, so nothing can change it): 1 with the answer added
// to `result`, 0 when some element is not an exact str or the answer is the host's IndexError
// (the caller then walks the set with the host's iterator, which meets every element in the
// same order and fails where the host fails), -1 on error.
int prefixes_of_str_set(PyObject* set, PyObject* prefix, bool position_matches,
                        PyObject* result) noexcept {
    const auto* so = reinterpret_cast<PySetObject*>(set);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    const bool ascii_prefix = PyUnicode_IS_ASCII(prefix);
    const Py_UCS1* p = ascii_prefix ? PyUnicode_1BYTE_DATA(prefix) : nullptr;
    // Dummies of removed elements sit in the table too; counting the exact str elements against
    // the set's size tells whether every element is one.
    Py_ssize_t strings = 0;
    std::uint64_t ascii_found[2] = {0, 0};
    std::vector<Py_UCS4> others;
    for (Py_ssize_t i = 0; i <= so->mask; ++i) {
        PyObject* key = so->table[i].key;
        if (!key || !PyUnicode_CheckExact(key)) continue;
#if PY_VERSION_HEX < 0x030C0000
        if (!PyUnicode_IS_READY(key)) return 0;
#endif
        ++strings;
        if (!position_matches || PyUnicode_GET_LENGTH(key) != 4 || n > 4) continue;
        if (ascii_prefix && PyUnicode_IS_ASCII(key)) {
            const Py_UCS1* k = PyUnicode_1BYTE_DATA(key);
            bool same = true;
            for (Py_ssize_t j = 0; j < n; ++j) same &= k[j] == p[j];
            if (!same) continue;
        } else if (!is_code_with_prefix(key, prefix)) {
            continue;
        }
        if (n == 4) return 0;  // code[4]
        const Py_UCS4 c = PyUnicode_READ_CHAR(key, n);
        if (c < 128)
            ascii_found[c >> 6] |= std::uint64_t{1} << (c & 63);
        else
            others.push_back(c);
    }
    if (strings != so->used) return 0;
    for (Py_UCS4 c = 0; c < 128; ++c) {
        if (!(ascii_found[c >> 6] >> (c & 63) & 1)) continue;
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch || PySet_Add(result, ch.get()) < 0) return -1;
    }
    for (Py_UCS4 c : others) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch || PySet_Add(result, ch.get()) < 0) return -1;
    }
    return 1;
}

}  // namespace

namespace detail {

bool init_registry(PyObject* boxcode_module) noexcept {
    if (g_class) return true;
    struct {
        PyObject** slot;
        const char* text;
    } names[] = {
        {&g_codes_name, "codes"},
        {&g_is_registered_name, "is_registered"},
        {&g_len_name, "__len__"},
        {&g_bool_name, "__bool__"},
        {&g_startswith_name, "startswith"},
        {&g_split_name, "split"},
        {&g_strip_name, "strip"},
        {&g_enter_name, "__enter__"},
        {&g_exit_name, "__exit__"},
        {&g_init_name, "__init__"},
        {&g_hash, "#"},
        {&g_utf8, "utf-8"},
    };
    for (auto& n : names)
        if (!*n.slot && !(*n.slot = binding::intern(n.text))) return false;
    if (!g_bom && !(g_bom = PyUnicode_FromOrdinal(kByteOrderMark))) return false;
    if (!g_one && !(g_one = PyLong_FromLong(1))) return false;
    if (!g_encoding_kw && !(g_encoding_kw = Py_BuildValue("(s)", "encoding"))) return false;
    if (!g_open.init(boxcode_module, "open")) return false;

    Ref cls = Ref::steal(PyObject_GetAttrString(boxcode_module, "OwnerCodeRegistry"));
    if (!cls) return false;
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_TypeError, "OwnerCodeRegistry is not a class");
        return false;
    }
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.get());
    PyObject* is_registered = _PyType_Lookup(t, g_is_registered_name);
    PyObject* len = _PyType_Lookup(t, g_len_name);
    if (!is_registered || !len) {
        PyErr_SetString(PyExc_TypeError, "OwnerCodeRegistry lacks its methods");
        return false;
    }
    PyObject* init = _PyType_Lookup(t, g_init_name);
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) return false;
    Ref text_file = Ref::steal(PyObject_GetAttrString(io.get(), "TextIOWrapper"));
    if (!text_file) return false;
    g_text_file = text_file.release();
    g_is_registered = Py_NewRef(is_registered);
    g_len = Py_NewRef(len);
    g_init = Py_XNewRef(init);
    g_class = cls.release();
    return true;
}

}  // namespace detail

int registry_truth(PyObject* registry) noexcept {
    if (registry == Py_None) return 0;
    if (pristine(Py_TYPE(registry))) {
        Ref codes = codes_of(registry);
        if (!codes) return -1;
        if (PyAnySet_CheckExact(codes.get())) return PySet_GET_SIZE(codes.get()) != 0;
        const Py_ssize_t n = PyObject_Length(codes.get());
        return n < 0 ? -1 : n != 0;
    }
    return PyObject_IsTrue(registry);
}

int registry_is_registered(PyObject* registry, PyObject* code) noexcept {
    if (direct_is_registered(registry, code)) return lookup(registry, code);
    PyObject* args[] = {registry, code};
    Ref answer = Ref::steal(PyObject_VectorcallMethod(g_is_registered_name, args, 2, nullptr));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

int is_valid_owner_code(PyObject* code, PyObject* registry) noexcept {
    Ref norm;
    const int shape = owner_code_shape(code, &norm);
    if (shape <= 0) return shape;
    if (registry == Py_None) return 1;
    if (const int answer = plain_answer(registry, norm.get()); answer != -2) return answer;
    const int consult = must_consult(registry);
    if (consult <= 0) return consult < 0 ? -1 : 1;
    return registry_is_registered(registry, norm.get());
}

PyObject* owner_code_answer(PyObject* code, PyObject* registry) noexcept {
    Ref norm;
    const int shape = owner_code_shape(code, &norm);
    if (shape <= 0) return shape < 0 ? nullptr : binding::new_bool(false);
    if (registry == Py_None) return binding::new_bool(true);
    if (const int answer = plain_answer(registry, norm.get()); answer != -2)
        return answer < 0 ? nullptr : binding::new_bool(answer);
    const int consult = must_consult(registry);
    if (consult <= 0) return consult < 0 ? nullptr : binding::new_bool(true);
    return query(registry, norm.get());
}

PyObject* registry_init(PyObject* self, PyObject* codes) noexcept {
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set || PyObject_SetAttr(self, g_codes_name, set.get()) < 0) return nullptr;
    Ref entries = Ref::steal(PyObject_GetIter(codes));
    if (!entries) return nullptr;
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        Ref norm = Ref::steal(normalize(entry.get()));
        if (!norm || !register_entry(set.get(), norm.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* registry_from_file(PyObject* cls, PyObject* path) noexcept {
    Ref open = g_open.get();
    if (!open) return nullptr;
    PyObject* args[] = {path, g_utf8};
    Ref file = Ref::steal(PyObject_Vectorcall(open.get(), args, 1, g_encoding_kw));
    if (!file) return nullptr;
    // with open(path, encoding="utf-8") as handle: ...
    Ref handle = Ref::steal(PyObject_CallMethodNoArgs(file.get(), g_enter_name));
    if (!handle) return nullptr;
    const bool direct = builds_itself(cls, handle.get());
    Ref kept = Ref::steal(direct ? PySet_New(nullptr) : PyList_New(0));
    if (!kept) return nullptr;
    const Sink sink = direct ? Sink{nullptr, kept.get()} : Sink{kept.get(), nullptr};
    if (!read_entries(handle.get(), sink)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        Ref exc_type = Ref::steal(type), exc = Ref::steal(value), exc_tb = Ref::steal(tb);
        PyObject* exit_args[] = {file.get(), type, value, tb ? tb : Py_None};
        Ref suppress = Ref::steal(PyObject_VectorcallMethod(g_exit_name, exit_args, 4, nullptr));
        if (!suppress) {
            // An error in closing takes the place of the first, which becomes its context.
            PyObject *t2, *v2, *tb2;
            PyErr_Fetch(&t2, &v2, &tb2);
            PyErr_NormalizeException(&t2, &v2, &tb2);
            PyException_SetContext(v2, exc.release());
            PyErr_Restore(t2, v2, tb2);
            return nullptr;
        }
        const int t = PyObject_IsTrue(suppress.get());
        if (t < 0) return nullptr;
        if (!t) {
            PyErr_Restore(exc_type.release(), exc.release(), exc_tb.release());
            return nullptr;
        }
    } else {
        PyObject* exit_args[] = {file.get(), Py_None, Py_None, Py_None};
        Ref closed = Ref::steal(PyObject_VectorcallMethod(g_exit_name, exit_args, 4, nullptr));
        if (!closed) return nullptr;
    }
    if (!direct) return PyObject_CallOneArg(cls, kept.get());
    // What `cls(lines)` makes: object's new instance, its `codes` the set of the entries.
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref registry = Ref::steal(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty.get(), nullptr));
    if (!registry || PyObject_SetAttr(registry.get(), g_codes_name, kept.get()) < 0) return nullptr;
    return registry.release();
}

PyObject* registry_len(PyObject* self) noexcept {
    Ref codes = codes_of(self);
    if (!codes) return nullptr;
    const Py_ssize_t n = PyObject_Length(codes.get());
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* registry_contains(PyObject* self, PyObject* code) noexcept {
    return query(self, code);
}

PyObject* registry_lookup(PyObject* self, PyObject* code) noexcept {
    const int found = lookup(self, code);
    return found < 0 ? nullptr : binding::new_bool(found);
}

PyObject* registry_prefixes_allowing(PyObject* self, PyObject* position,
                                     PyObject* prefix) noexcept {
    Ref norm = Ref::steal(normalize(prefix));
    if (!norm) return nullptr;
    Ref result = Ref::steal(PySet_New(nullptr));
    Ref codes = codes_of(self);
    if (!result || !codes) return nullptr;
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
        const int done = prefixes_of_str_set(codes.get(), p, matches > 0, result.get());
        if (done < 0) return nullptr;
        if (done) return result.release();
    }
    Ref prefix_length_obj;

    Ref it = Ref::steal(PyObject_GetIter(codes.get()));
    if (!it) return nullptr;
    while (Ref code = Ref::steal(PyIter_Next(it.get()))) {
        PyObject* c = code.get();
        if (PyUnicode_CheckExact(c) && matches >= 0) {
            if (!binding::ready(c)) return nullptr;
            if (!matches || !is_code_with_prefix(c, p)) continue;
            if (prefix_length >= 4) {
                PyErr_SetString(PyExc_IndexError, "string index out of range");
                return nullptr;
            }
            Ref ch = Ref::steal(PyUnicode_FromOrdinal(PyUnicode_READ_CHAR(c, prefix_length)));
            if (!ch || PySet_Add(result.get(), ch.get()) < 0) return nullptr;
            continue;
        }
        if (!prefix_length_obj &&
            !(prefix_length_obj = Ref::steal(PyLong_FromSsize_t(prefix_length))))
            return nullptr;
        if (!add_generic(result.get(), c, position, p, prefix_length_obj.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

}  // namespace quaymark::boxcode::api
