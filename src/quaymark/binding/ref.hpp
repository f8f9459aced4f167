// Owning references to host objects: ownership shows in the types, and reference counts are
// touched here and nowhere outside the binding layer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace quaymark::binding {

// An owned (strong) reference. `steal` adopts a new reference, `borrow` takes a new one on a
// borrowed pointer; the destructor releases it on every path, error paths included.
class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over: to the host as a function's result, or to a container that
    // steals it.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A reference kept for the life of the process: module tables, interned names, the classes and
// functions a module body made. Never released, so that a borrowed pointer taken from it stays
// good in every call.
class Kept {
  public:
    // Takes over `r`; false when it is null (the host's error is set).
    bool set(Ref r) noexcept {
        p_ = r.release();
        return p_ != nullptr;
    }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

inline Ref new_bool(bool v) noexcept {
    return Ref::borrow(v ? Py_True : Py_False);
}
inline Ref none() noexcept {
    return Ref::borrow(Py_None);
}

// Interned text made at import; null with the error set if the host is out of memory.
inline Ref intern(const char* s) noexcept {
    return Ref::steal(PyUnicode_InternFromString(s));
}

// A text a module body interns, and where it keeps it.
struct Interned {
    Kept* slot;
    const char* text;
};

// Interns each of `names` into its slot, in a table beside the state that holds them; false
// with the host's error set.
inline bool intern_names(std::initializer_list<Interned> names) noexcept {
    for (const Interned& n : names) {
        if (!n.slot->set(intern(n.text))) return false;
    }
    return true;
}

// The tuple of `items` (owned references, taken over); null when one of them is null (its error
// is then set) or the tuple cannot be made.
template <class... R>
Ref tuple_of(R&&... items) noexcept {
    if (!(... && static_cast<bool>(items))) return {};
    Ref t = Ref::steal(PyTuple_New(sizeof...(R)));
    if (!t) return {};
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(t.get(), i++, Ref(std::forward<R>(items)).release()), ...);
    return t;
}

}  // namespace quaymark::binding
