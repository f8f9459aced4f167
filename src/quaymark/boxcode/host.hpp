// The container-code rules as host operations on host objects: what boxcode's functions do,
// and, through boxcode's C API (capi.hpp), what the other modules call directly while boxcode's
// own functions are in place.
//
// ASCII fast paths allocate nothing when nothing changes; other characters follow the host's
// Unicode rules; values of unexpected kinds go to the host itself, so that its own errors come
// out. Truth answers are 1, 0, or -1 with the host's error set.
#pragma once

#include "../binding/compat.hpp"
#include "../binding/function.hpp"
#include "../binding/late_bound.hpp"
#include "../binding/ref.hpp"
#include "capi.hpp"

#include <cstdint>

namespace quaymark::boxcode::host {

using binding::Kept;
using binding::Ref;

// What repair finds in boxcode's own CONFUSION_PAIRS for each ASCII character, kept while that
// dict is unchanged: the substitute, kNone, or kOther for one the code-point search cannot take.
struct AsciiSubstitutes {
    static constexpr std::int32_t kNone = -1;
    static constexpr std::int32_t kOther = -2;
    std::uint64_t stamp = 0;  // the dict's stamp when the table was made
    bool exact_keys = false;  // every key an exact str: nothing of the caller's runs
    std::int32_t of[128];
};

// What the operations keep for the process, taken by init() when boxcode is loaded.
struct State {
    // ---- the rules (rules_host.cpp) ----
    Kept letter_values;                  // `LETTER_VALUE` of the module, for the general path
    Kept separators_sub;                 // `re.compile(r"[\s\-]").sub`, for the host's own errors
    Kept empty;                          // ""
    Kept zero;                           // 0
    Kept one;                            // 1
    Kept digits[10];                     // 0 to 9, the check digits
    Kept ambiguous;                      // (None, -1)
    Kept no_reading;                     // (None, -2)
    binding::LateBound confusion;        // `CONFUSION_PAIRS`, found as the module's code would
    binding::DictStamp confusion_stamp;  // of boxcode's own CONFUSION_PAIRS
    AsciiSubstitutes ascii_substitutes;

    // ---- the registry (registry_host.cpp) ----
    Kept registry_class;  // OwnerCodeRegistry
    Kept own_len;         // its own `__len__` function object
    Kept own_init;        // its own `__init__` function object
    Kept text_file;       // io.TextIOWrapper
    // The registry as the other rules consult it: `registry.is_registered(code)` and its truth
    // take the direct path while they find the class's own methods.
    binding::LateMethod is_registered;
    binding::ClassAttribute len_attr;   // "__len__"
    binding::ClassAttribute bool_attr;  // "__bool__"
    binding::ClassAttribute codes;      // "codes", an instance attribute
    binding::ClassAttribute init_attr;  // "__init__"
    Kept bom;                           // "\ufeff"
    Kept hash;                          // "#"
    Kept entries_start;                 // from_file's two steps inside its `with` block
    Kept entries_read;
    binding::LateBound open;  // `open`, found as the module's code would find it

    // Method names of the general paths, interned once so that no call makes a name object.
    Kept strip;
    Kept upper;
    Kept startswith;
    Kept split;
};
extern State g_state;

// Prepares what the operations below need from the `boxcode` module being built (its letter
// table, CONFUSION_PAIRS, the OwnerCodeRegistry class and its own methods). Called once by the
// module body, after those are defined.
bool init(PyObject* boxcode_module) noexcept;

// `normalize(code)`; `code` itself when it is an exact str that is already normal.
Ref normalize(PyObject* code) noexcept;

// `is_valid(code)`.
int is_valid(PyObject* code) noexcept;

// Whether an exact str that is already normalised is a valid number (no error possible).
bool is_valid_normalized(PyObject* str) noexcept;

// `compute_check_digit(code10)`.
Ref compute_check_digit(PyObject* code10) noexcept;

// `repair(code, max_substitutions, confusion)`: the pair (str or None, int).
Ref repair(PyObject* code, PyObject* max_substitutions, PyObject* confusion) noexcept;

// `repair(text)` of 11 ASCII capitals and digits, on bytes (capi.hpp says what it answers).
int repair_plain(const unsigned char* text, unsigned char* out) noexcept;

// `is_valid_size_type(code, strict)`, `strict` taken by its truth.
int is_valid_size_type(PyObject* code, PyObject* strict) noexcept;

// `describe_size_type(code)`: a str or None.
Ref describe_size_type(PyObject* code) noexcept;

// ---- owner codes and the registry (registry_host.cpp) ----
//
// A registry is consulted through the object: `registry.is_registered(code)` and its truth are
// what the host finds on it, so that a subclass's or an instance's own methods are honoured;
// the direct path stands in only while those find the class's own methods.

// The registry's truth (its length, unless its class says otherwise).
int registry_truth(PyObject* registry) noexcept;

// `registry.is_registered(code)`, the answer as the registry gives it.
Ref registry_answer(PyObject* registry, PyObject* code) noexcept;

// What `is_valid_owner_code(code, registry)` returns (the registry's own answer as it gave it,
// when it is consulted).
Ref owner_code_answer(PyObject* code, PyObject* registry) noexcept;

// The registry's methods, on `self` (any instance, subclasses included).
Ref registry_init(PyObject* self, PyObject* codes) noexcept;     // None
Ref registry_from_file(PyObject* cls, PyObject* path) noexcept;  // cls(lines)
Ref registry_len(PyObject* self) noexcept;                       // int
Ref registry_contains(PyObject* self, PyObject* code) noexcept;  // is_registered's answer
Ref registry_lookup(PyObject* self, PyObject* code) noexcept;    // bool
Ref registry_prefixes_allowing(PyObject* self, PyObject* position,
                               PyObject* prefix) noexcept;  // set of 1-character str

namespace detail {
bool init_registry(PyObject* boxcode_module) noexcept;
}  // namespace detail

}  // namespace quaymark::boxcode::host
