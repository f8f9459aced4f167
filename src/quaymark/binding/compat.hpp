// What differs between the interpreter versions the package supports (3.10 to 3.13), and the
// few places that read the interpreter's own structures, in one file: the rest of the tree reads
// as if there were one interpreter.
#pragma once

#include "fast_path.hpp"
#include "ref.hpp"
#include "signals.hpp"

#include <cstdint>
#include <span>

namespace quaymark::binding {

// Readies a str of the legacy representation (3.10, 3.11; every str is ready from 3.12 on).
// False with the host's error set.
inline bool ready(PyObject* str) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(str) == 0;
#else
    (void)str;
    return true;
#endif
}

// Whether a str is ready without making it so (reading its data is safe).
inline bool is_ready(PyObject* str) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(str);
#else
    (void)str;
    return true;
#endif
}

// A stamp of one dict's contents, for caches of what was found in it: while the stamp is the
// same, nothing in the dict has changed, so a value found there is still there (and alive). A
// stamp of 0 is never trusted. Before 3.12 it is the dict's version tag, which the interpreter
// changes with every change of any dict; from 3.12 on (where that tag is deprecated) a counter
// that the package's dict watcher advances.
class DictStamp {
  public:
    // Starts watching `dict`, kept alive for the process. False with the host's error set.
    bool watch(PyObject* dict) noexcept;
    PyObject* dict() const noexcept { return dict_; }

    std::uint64_t now() const noexcept {
#if PY_VERSION_HEX < 0x030C0000
        return reinterpret_cast<PyDictObject*>(dict_)->ma_version_tag;
#else
        return counter_ ? *counter_ : 0;
#endif
    }

  private:
    PyObject* dict_ = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    const std::uint64_t* counter_ = nullptr;
#endif
};

// Which interpreter asks for a module. From 3.13 an isolated subinterpreter that imports a
// single-phase module has the main interpreter run the entry point for it, on a thread state
// made for the occasion that holds no Python frame (every import the main interpreter makes
// itself runs through the frames of its import system); an error raised there reaches the
// subinterpreter as an object of the main interpreter's, which 3.13.0 then frees with the
// wrong allocator.
enum class Importer { main, other, main_for_other };

inline Importer importer() noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return Importer::other;
#if PY_VERSION_HEX >= 0x030D0000
    if (!Ref::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(PyThreadState_Get()))))
        return Importer::main_for_other;
#endif
    return Importer::main;
}

// What an entry point run for another interpreter gives back (from 3.13): the definition of a
// module whose making, which the host performs in that interpreter, fails there with the
// ImportError of any other interpreter. Null before 3.13, where this never runs.
PyObject* refusing_definition(PyModuleDef& def) noexcept;

// Starts watching `dict` for the package (3.12 on): the counter its DictStamp reads. Null when
// it cannot be watched (with the host's error set if that was an error). Part of boxcode's
// shared services: the package has one watcher.
const std::uint64_t* watch_dict(PyObject* dict) noexcept;

// The version tag of a type while it is valid, else 0: any change to the class or to one of its
// bases invalidates it (3.10 and 3.11 clear a flag, later versions set the tag to 0). Tags are
// never reused, so a tag names one state of one type.
inline unsigned type_stamp(PyTypeObject* t) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// `getattr(obj, name)` where a missing attribute is an answer, as `hasattr` and `getattr` with a
// default see it: 1 with `out` set, 0 when the lookup raised AttributeError (cleared), -1 with
// any other error of the host set.
inline int optional_attribute(PyObject* obj, PyObject* name, Ref& out) noexcept {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int got = PyObject_GetOptionalAttr(obj, name, &found);
#else
    const int got = _PyObject_LookupAttr(obj, name, &found);
#endif
    out = Ref::steal(found);
    return got;
}

// The instance dict of `obj` (borrowed), or null when it has none; never an error. From 3.11
// on, an instance that keeps its attributes inline gets its dict made here (should that fail,
// the interpreter reports no dict, and the caller's general path meets the failure itself).
inline PyObject* instance_dict(PyObject* obj) noexcept {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// Calls `f(key)` for every element of an exact set by reading its table in place, so that no
// code runs meanwhile and nothing can change the set. Answers when every element is an exact,
// ready str and `f` kept returning true; declines (no error) as soon as an element is anything
// else or `f` returns false: the caller then walks the set with the host's iterator. Fails
// (the host's exception set) for a pending signal in a large set.
template <class F>
Fast scan_str_set(PyObject* set, F&& f) {
    const auto* so = reinterpret_cast<PySetObject*>(set);
    Py_ssize_t strings = 0;
    for (Py_ssize_t i = 0; i <= so->mask; ++i) {
        if (signal_due(static_cast<std::size_t>(i) << 4) && PyErr_CheckSignals() < 0)
            return Fast::failed;
        PyObject* key = so->table[i].key;
        // Removed elements leave a dummy behind, which is no str.
        if (!key || !PyUnicode_CheckExact(key)) continue;
        if (!is_ready(key)) return Fast::declined;
        ++strings;
        if (!f(key)) return Fast::declined;
    }
    return strings == so->used ? Fast::answered : Fast::declined;
}

// The most fields a record (record.hpp) has: what its tables and the instance template hold.
inline constexpr std::size_t kMaxFields = 12;

// New instances of a class whose fields are set without running `__init__`, as fast as the
// interpreter's instance layout allows: on 3.10 by copying a prepared instance dict of the
// class's shared-key layout and filling its values in place; from 3.11, where instances keep
// their attributes in values of their own, by writing those values where setting the fields
// one by one would (the places learnt once, on a probe instance).
class InstanceTemplate {
  public:
    // Prepares for `cls` and its field names (kept alive by the caller). False with the host's
    // error set; a layout other than the expected one is no error: `make` then declines.
    bool prepare(PyTypeObject* cls, std::span<PyObject* const> names) noexcept;

    // A new instance whose fields hold `values` (borrowed, in field order): answered with
    // `out` set, declined (the caller sets the fields itself), or failed with the host's error.
    Fast make(std::span<PyObject* const> values, Ref& out) const noexcept {
#if PY_VERSION_HEX < 0x030B0000
        if (template_dict_) {
            Ref obj = Ref::steal(cls_->tp_alloc(cls_, 0));
            Ref copy = Ref::steal(obj ? PyDict_Copy(template_dict_) : nullptr);
            if (!copy) return Fast::failed;
            auto* dict = reinterpret_cast<PyDictObject*>(copy.get());
            bool track = false;
            for (std::size_t i = 0; i < values.size(); ++i) {
                Ref old = Ref::steal(dict->ma_values[i]);
                dict->ma_values[i] = Ref::borrow(values[i]).release();
                track = track || PyObject_IS_GC(values[i]);
            }
            if (track && !PyObject_GC_IsTracked(copy.get())) PyObject_GC_Track(copy.get());
            *_PyObject_GetDictPtr(obj.get()) = copy.release();
            out = std::move(obj);
            return Fast::answered;
        }
#endif
        return make_without_template(values, out);
    }

  private:
    Fast make_without_template(std::span<PyObject* const> values, Ref& out) const noexcept;

    PyTypeObject* cls_ = nullptr;
    std::span<PyObject* const> names_;
#if PY_VERSION_HEX < 0x030B0000
    PyObject* template_dict_ = nullptr;  // kept for the process
#else
    bool learnt_ = false;                  // the places below hold
    unsigned char slot_[kMaxFields] = {};  // where each field's value goes
    std::size_t slots_needed_ = 0;
#endif
};

}  // namespace quaymark::binding
