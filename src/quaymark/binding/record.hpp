// Frozen records and plain classes, made at import with the host's own `type` and
// `dataclasses.dataclass(frozen=True)`, so that fields, replace/asdict, equality, hashing, the
// repr, the frozen-instance error and pickling are all the host's.
#pragma once

#include "module.hpp"

namespace quaymark::binding {

inline constexpr int kMaxFields = 8;

struct RecordField {
    const char* name;
    const char* annotation;
};

// A frozen dataclass and a fast way for C++ to make its instances.
class Record {
public:
    // Defines the class `name` in the module being built. `members` (borrowed dict or null)
    // adds methods and properties; `field_defaults` (borrowed tuple or null) gives defaults for
    // the last fields. False on error.
    bool define(ModuleBody& body, const char* name, const char* doc, const RecordField* fields,
                int nfields, PyObject* members, PyObject* field_defaults) noexcept;

    // New instance from `values` (borrowed, one per field, in field order), equal in every
    // respect to one made by calling the class; its `__init__` is not called.
    PyObject* make(std::initializer_list<PyObject*> values) const noexcept;

    PyObject* cls() const noexcept { return cls_; }

private:
    PyObject* cls_ = nullptr;  // owned for the process
    PyObject* names_[kMaxFields] = {};
    int nfields_ = 0;
#if PY_VERSION_HEX < 0x030B0000
    // An instance dict with the class's shared keys, every field set to None, that `make`
    // copies: null when the dicts of this class do not have that layout.
    PyObject* template_dict_ = nullptr;
    bool prepare_template() noexcept;
#endif
};

// New reference to a plain class `name` of the module, made with `type(name, (), members)`.
// `members` is borrowed; `__module__`, `__qualname__` and `__doc__` are set here.
PyObject* make_class(ModuleBody& body, const char* name, const char* doc,
                     PyObject* members) noexcept;

}  // namespace quaymark::binding
