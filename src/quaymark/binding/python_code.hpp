// Operations that the interpreter itself performs, written as Python code and compiled once: a
// general path hands a value of an unexpected kind to them, so that what happens to it, errors
// included, is what Python code meets on the running version.
#pragma once

#include "ref.hpp"

namespace quaymark::binding {

// The function `name` that the Python `source` defines, compiled on first use in a namespace of
// its own, whose builtins are those of the `builtins` module as they are then.
class PythonFunction {
  public:
    constexpr PythonFunction(const char* name, const char* source) noexcept
        : name_(name), source_(source) {}

    // Borrowed (kept for the process); null with the host's error set.
    PyObject* get() noexcept {
        if (!fn_) fn_ = compile();
        return fn_;
    }

  private:
    // A new reference, or null.
    [[gnu::noinline, gnu::cold]] PyObject* compile() const noexcept {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return nullptr;
        Ref own = Ref::steal(PyDict_Copy(PyModule_GetDict(builtins.get())));
        Ref globals = Ref::steal(PyDict_New());
        if (!own || !globals || PyDict_SetItemString(globals.get(), "__builtins__", own.get()) < 0)
            return nullptr;
        Ref code = Ref::steal(Py_CompileString(source_, "<quaymark>", Py_file_input));
        if (!code) return nullptr;
        Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
        if (!done) return nullptr;
        PyObject* f = PyDict_GetItemString(globals.get(), name_);  // borrowed
        if (!f) PyErr_Format(PyExc_SystemError, "%s is not defined", name_);
        return Ref::borrow(f).release();
    }

    const char* name_;
    const char* source_;
    PyObject* fn_ = nullptr;  // kept for the process
};

}  // namespace quaymark::binding
