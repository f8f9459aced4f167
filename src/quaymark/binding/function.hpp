// The project's function object: every public callable of the three modules is one of these.
//
// It is called through vectorcall at about the cost of a builtin, binds its arguments the way a
// Python `def` does (same TypeError texts), and looks like a Python function to `inspect`,
// `help()`, `typing.get_type_hints` and pickle: it carries `__annotations__`, `__defaults__`,
// `__signature__`, binds as a method in a class and works under `classmethod`.
#pragma once

#include "ref.hpp"

namespace quaymark::binding {

inline constexpr int kMaxParams = 8;

struct Param {
    const char* name;
    const char* annotation;  // declared kind as text; nullptr when nothing is declared
};

// The typed implementation. `args` holds exactly `nparams` borrowed references, defaults
// already filled in; it returns a new reference, or null with an exception set.
using Impl = PyObject* (*)(PyObject* const* args) noexcept;

struct FunctionDef {
    const char* name;
    const char* qualname;  // nullptr: same as name
    const char* doc;       // nullptr: no documentation text
    const Param* params;
    int nparams;
    const char* returns;  // declared result kind; nullptr when nothing is declared
    Impl impl;
};

// New reference to a function object for `def`, owned by `module` (its `__module__` and
// `__globals__`). `defaults` is a tuple for the last parameters, or null for none; it is
// borrowed. `def` must outlive the function (a static).
PyObject* make_function(const FunctionDef& def, PyObject* module,
                        PyObject* defaults = nullptr) noexcept;

// Whether `obj` is a function object made from `def`.
bool is_function_of(PyObject* obj, const FunctionDef& def) noexcept;

// Binds vectorcall arguments to the parameters of `def` as a Python `def` would, into `out`
// (borrowed references). Returns false with the host's TypeError set on a malformed call.
bool bind_arguments(const FunctionDef& def, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept;

}  // namespace quaymark::binding
