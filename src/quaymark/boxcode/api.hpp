// The container-code rules as host operations on host objects: what the `boxcode` functions do,
// and what `fusion` and `merge` call directly while `boxcode`'s own functions are in place.
#pragma once

#include "../binding/ref.hpp"

namespace quaymark::boxcode::api {

// Prepares what the operations below need from the loaded `boxcode` module (its letter table,
// the separator pattern for the host's own errors). Call once from a module body.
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

}  // namespace quaymark::boxcode::api
