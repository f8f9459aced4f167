// Owning reference to a host object: ownership shows in the type, never in comments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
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
    // Hands the reference to the caller ("new reference").
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// New reference to a bool.
inline PyObject* new_bool(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }

// Interned text made at import; null with the error set if the host is out of memory.
inline PyObject* intern(const char* s) noexcept { return PyUnicode_InternFromString(s); }

}  // namespace quaymark::binding
