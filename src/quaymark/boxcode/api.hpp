// The container-code rules as host operations on host objects: what the `boxcode` functions do,
// and what `fusion` and `merge` call directly while `boxcode`'s own functions are in place.
#pragma once

#include "../binding/ref.hpp"

namespace quaymark::boxcode::api {

// Prepares what the operations below need from the loaded `boxcode` module (its letter table,
// the separator pattern for the host's own errors, the `OwnerCodeRegistry` class and its own
// methods). Call from a module body once `boxcode` is loaded; what is taken is taken from the
// first call, so a later call cannot mistake a patched method for the class's own.
bool init(PyObject* boxcode_module) noexcept;

// New reference: `normalize(code)`. Returns `code` itself when it is an exact str that is
// already normal.
PyObject* normalize(PyObject* code) noexcept;

// `is_valid(code)`: 1, 0, or -1 with the host's error set.
int is_valid(PyObject* code) noexcept;

// Whether an exact str that is already normalised is a valid number (no error possible).
bool is_valid_normalized(PyObject* str) noexcept;

// New reference: `compute_check_digit(code10)`, or null with the host's error set.
PyObject* compute_check_digit(PyObject* code10) noexcept;

// ---- owner codes and the registry (registry_api.cpp) ----
//
// A registry is consulted through the object: `registry.is_registered(code)` and its truth are
// what the host finds on it, so that a subclass's or an instance's own methods are honoured.
// The direct path is taken only for an instance of exactly `OwnerCodeRegistry` whose methods are
// still the class's own.

// `is_valid_owner_code(code, registry)`: 1, 0, or -1 with the host's error set.
int is_valid_owner_code(PyObject* code, PyObject* registry) noexcept;

// Truth of `registry.is_registered(code)`: 1, 0, or -1 with the host's error set.
int registry_is_registered(PyObject* registry, PyObject* code) noexcept;

// The host's truth test of `registry` (a registry's truth is its length): 1, 0 or -1.
int registry_truth(PyObject* registry) noexcept;

// New reference: what `is_valid_owner_code(code, registry)` returns (the registry's own answer
// as it gave it, when it is consulted), or null.
PyObject* owner_code_answer(PyObject* code, PyObject* registry) noexcept;

// The methods of `OwnerCodeRegistry`, on `self` (any instance, subclasses included). Each
// returns a new reference, or null with the host's error set.
PyObject* registry_init(PyObject* self, PyObject* codes) noexcept;     // None
PyObject* registry_from_file(PyObject* cls, PyObject* path) noexcept;  // cls(lines)
PyObject* registry_len(PyObject* self) noexcept;                       // int
PyObject* registry_contains(PyObject* self, PyObject* code) noexcept;  // is_registered's
PyObject* registry_lookup(PyObject* self, PyObject* code) noexcept;    // bool
PyObject* registry_prefixes_allowing(PyObject* self, PyObject* position,
                                     PyObject* prefix) noexcept;  // set of 1-character str

// ---- confusable repair and size-type codes (api.cpp) ----

// New reference: `repair(code, max_substitutions, confusion)`, the pair (str or None, int), or
// null with the host's error set.
PyObject* repair(PyObject* code, PyObject* max_substitutions, PyObject* confusion) noexcept;

// `is_valid_size_type(code, strict)`, `strict` taken by its truth: 1, 0, or -1.
int is_valid_size_type(PyObject* code, PyObject* strict) noexcept;

// New reference: `describe_size_type(code)`, a str or None, or null with the host's error set.
PyObject* describe_size_type(PyObject* code) noexcept;

namespace detail {
bool init_registry(PyObject* boxcode_module) noexcept;
}  // namespace detail

}  // namespace quaymark::boxcode::api
