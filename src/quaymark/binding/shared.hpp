// What the package's modules share at run time: one function type and one change notification
// for dicts. boxcode provides them; the other modules take boxcode's through its C API capsule
// while their bodies run, so that each exists once per process however many libraries link the
// binding layer.
#pragma once

#include "function.hpp"

#include <cstdint>

namespace quaymark::binding {

struct Shared {
    PyTypeObject* function_type;
    // New reference to a function object for `def`, or null with the host's error set.
    PyObject* (*make_function)(const FunctionDef& def, PyObject* module) noexcept;
    // The change counter of `dict` (see DictStamp in compat.hpp), or null when it cannot be
    // watched; the dict is then read afresh at every lookup.
    const std::uint64_t* (*watch_dict)(PyObject* dict) noexcept;
    // Whether `obj` is the function that `module`'s body made from its declaration `name`: what a
    // sibling's attribute must be for its direct path, whatever the attribute held when a module
    // that calls it was imported.
    bool (*made_by)(PyObject* obj, PyObject* module, const char* name) noexcept;
};

// The services this library uses: installed once, from boxcode's own (in boxcode) or from its
// capsule (elsewhere), before any function is made.
void use_shared(const Shared& shared) noexcept;
const Shared& shared() noexcept;
bool has_shared() noexcept;

// boxcode's own services (linked into boxcode only).
const Shared& provide_shared() noexcept;

}  // namespace quaymark::binding
