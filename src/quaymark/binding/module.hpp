// The module frame: one entry point per module runs its body in order, defining the attributes
// in that order; a failing step fails the import and leaves nothing half-built.
#pragma once

#include "function.hpp"
#include "ref.hpp"

namespace quaymark::binding {

class ModuleBody {
  public:
    explicit ModuleBody(PyObject* module) noexcept : module_(module) {}
    PyObject* module() const noexcept { return module_; }

    // Binds `name` to `value` (may be null after a failed call: false). False on error.
    bool add(const char* name, Ref value) noexcept;
    // Makes a function of this module and binds it under its name; the function, or null.
    Ref add_function(const FunctionDef& def) noexcept;
    // Imports `name` relative to this module's package ("boxcode" from "quaymark.fusion").
    Ref import_sibling(const char* name) noexcept;

  private:
    PyObject* module_;  // borrowed: the module being built
};

// The definition of a single-phase module `name` (the last component of its dotted name).
inline PyModuleDef module_def(const char* name, const char* doc) noexcept {
    PyModuleDef def = {
        PyModuleDef_HEAD_INIT, name, doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    return def;
}

// Creates the module of `def` (single-phase: once per process) and runs `body` on it. New
// reference, or null with the body's error set and the module released.
PyObject* create_module(PyModuleDef* def, bool (*body)(ModuleBody&)) noexcept;

// `f(*args)`, positionally.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args) noexcept {
    return Ref::steal(PyObject_Vectorcall(f, args.begin(), args.size(), nullptr));
}

}  // namespace quaymark::binding
