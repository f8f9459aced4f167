// boxcode's C API: what the package's other modules call directly while boxcode's own functions
// are in place, and the binding services of the package (its one function type). boxcode puts
// it in a capsule, `quaymark.boxcode.__capi__`; every other module of the package fetches it
// while its body runs, after importing boxcode, as modules of the host fetch the C API of its
// datetime module.
#pragma once

#include "../binding/ref.hpp"
#include "../binding/shared.hpp"

#include <cstddef>

namespace quaymark::boxcode {

using binding::Ref;

// The layout of Capi: a library of the package refuses a boxcode of another layout.
inline constexpr unsigned kCapiVersion = 1;
inline constexpr const char* kCapsuleName = "quaymark.boxcode.__capi__";

// What Capi::repair_plain answers in place of a number of substitutions (0 and up).
enum RepairPlain : int {
    kRepairAmbiguous = -1,  // several readings: the -1 of repair's (None, -1)
    kRepairNotFound = -2,   // no reading: the -2 of repair's (None, -2)
    kRepairDeclined = -3,   // the rules cannot be applied to bytes: the host must be asked
    kRepairFailed = -4,     // the host's error is set
};

struct Capi {
    unsigned version;
    std::size_t size;
    const binding::Shared* binding;

    // The objects boxcode's body made, kept by boxcode for the process: a late-bound name that
    // finds one of these may take the direct path below instead of calling it.
    PyObject* module;
    PyObject* normalize_fn;
    PyObject* is_valid_fn;
    PyObject* compute_check_digit_fn;
    PyObject* repair_fn;
    PyObject* is_valid_owner_code_fn;
    PyObject* is_valid_size_type_fn;
    PyObject* re_serial;

    // What those functions do (truth answers: 1, 0, or -1 with the host's error set).
    Ref (*normalize)(PyObject* code) noexcept;
    int (*is_valid)(PyObject* code) noexcept;
    Ref (*compute_check_digit)(PyObject* code10) noexcept;
    // `repair(code)`, with its declared defaults.
    Ref (*repair)(PyObject* code) noexcept;
    int (*is_valid_size_type)(PyObject* code, PyObject* strict) noexcept;
    Ref (*is_valid_owner_code)(PyObject* code, PyObject* registry) noexcept;
    // A registry as the rules consult it (through its own methods where it has them): its
    // truth, and `registry.is_registered(code)`, the answer as the registry gives it.
    int (*registry_truth)(PyObject* registry) noexcept;
    Ref (*registry_answer)(PyObject* registry, PyObject* code) noexcept;
    // `repair(text)` of 11 ASCII capitals and digits (a text that is its own normal form), on
    // bytes: the substitutions made, with the reading in `out` (0: the text is valid as it
    // stands), or a RepairPlain code (declined when CONFUSION_PAIRS is replaced or holds entries
    // that are not plain characters).
    int (*repair_plain)(const unsigned char* text, unsigned char* out) noexcept;
};

// boxcode's C API, fetched from the loaded boxcode and checked against this build; it installs
// the package's shared binding services in the calling library. Null with ImportError set.
inline const Capi* import_capi() noexcept {
    const auto* capi = static_cast<const Capi*>(PyCapsule_Import(kCapsuleName, 0));
    if (!capi) return nullptr;
    if (capi->version != kCapiVersion || capi->size < sizeof(Capi)) {
        PyErr_SetString(PyExc_ImportError,
                        "quaymark.boxcode is of another build than this module; reinstall "
                        "the package");
        return nullptr;
    }
    binding::use_shared(*capi->binding);
    return capi;
}

}  // namespace quaymark::boxcode
