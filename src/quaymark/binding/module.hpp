// The module frame: one entry point per module runs its body in order, defining the attributes
// in that order; a failing step fails the import and leaves nothing half-built.
#pragma once

#include "function.hpp"
#include "ref.hpp"

#include <cstdint>

namespace quaymark::binding {

class ModuleBody {
public:
    explicit ModuleBody(PyObject* module) noexcept : module_(module) {}
    PyObject* module() const noexcept { return module_; }

    // Binds `name` to `value` (stolen, may be null after a failed call). False on error.
    bool add(const char* name, PyObject* value) noexcept;
    // Makes a function of this module and binds it under its name. Borrowed, or null.
    PyObject* add_function(const FunctionDef& def, PyObject* defaults = nullptr) noexcept;
    // Imports `name` relative to this module's package ("boxcode" from "quaymark.fusion").
    // New reference, or null.
    PyObject* import_sibling(const char* name) noexcept;

private:
    PyObject* module_;  // borrowed: the module being built
};

// The definition of a single-phase module `name` (the last component of its dotted name).
inline PyModuleDef module_def(const char* name, const char* doc) noexcept {
    PyModuleDef def = {PyModuleDef_HEAD_INIT, name, doc, -1,
                       nullptr,               nullptr, nullptr, nullptr, nullptr};
    return def;
}

// Creates the module of `def` (single-phase: once per process) and runs `body` on it. New
// reference, or null with the body's error set and the module released.
PyObject* create_module(PyModuleDef* def, bool (*body)(ModuleBody&)) noexcept;

// New reference to the tuple of `values` (borrowed), for function defaults.
template <class... T>
PyObject* defaults(T... values) noexcept {
    return PyTuple_Pack(sizeof...(T), values...);
}

// A name looked up at call time in a module's namespace, as Python code finds a global:
// monkeypatching the module attribute is honoured.
class GlobalName {
public:
    bool init(PyObject* module, const char* name) noexcept;
    // New reference to the current value, or null with the host's NameError.
    Ref get() const noexcept;
    PyObject* name() const noexcept { return name_; }

private:
    PyObject* dict_ = nullptr;  // borrowed: module namespaces live for the process
    PyObject* name_ = nullptr;  // owned, interned, kept for the process
#if PY_VERSION_HEX < 0x030C0000
    // The value found at the namespace's version `version_` (borrowed: while the version holds,
    // the namespace holds the value).
    mutable std::uint64_t version_ = 0;
    mutable PyObject* value_ = nullptr;
#endif
};

// New reference to `getattr(obj, name)`; a plain dict lookup when `obj` is `module`.
Ref get_attr(PyObject* obj, PyObject* name, PyObject* module) noexcept;

// New reference: `f(*args)`.
inline PyObject* call(PyObject* f, std::initializer_list<PyObject*> args) noexcept {
    return PyObject_Vectorcall(f, args.begin(), args.size(), nullptr);
}

}  // namespace quaymark::binding
