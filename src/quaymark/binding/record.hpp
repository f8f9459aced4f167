// Frozen records and plain classes, made at import with the host's own `type` and
// `dataclasses.dataclass(frozen=True)`, so that fields, replace/asdict, equality, hashing, the
// repr, the frozen-instance error and pickling are all the host's.
#pragma once

#include "compat.hpp"
#include "module.hpp"

#include <initializer_list>
#include <span>

namespace quaymark::binding {

struct RecordField {
    const char* name;
    const char* annotation;
    Default value = {};  // its default; fields with one come last
};

// One declaration per record: its name, documentation, fields and members.
struct RecordDef {
    const char* name;
    const char* doc;
    std::span<const RecordField> fields;
    std::span<const FunctionDef* const> members = {};  // methods and properties
};

// A frozen dataclass and a fast way for C++ to make its instances.
class Record {
  public:
    // Defines the class of `def` in the module being built. False with the host's error set.
    bool define(ModuleBody& body, const RecordDef& def) noexcept;

    // New instance from `values` (borrowed, one per field, in field order), equal in every
    // respect to one made by calling the class; its `__init__` is not called.
    Ref make(std::initializer_list<PyObject*> values) const noexcept;

    PyObject* cls() const noexcept { return cls_; }
    PyObject* field_name(std::size_t i) const noexcept { return names_[i]; }

  private:
    PyObject* cls_ = nullptr;  // kept for the process
    PyObject* names_[kMaxFields] = {};
    std::size_t nfields_ = 0;
    InstanceTemplate template_;
};

// A plain class `name` of the module being built, made with `type(name, (), namespace)`; its
// namespace holds `members`, each bound as its FunctionDef says, and `__module__`,
// `__qualname__` and `__doc__`. Null with the host's error set.
Ref make_class(ModuleBody& body, const char* name, const char* doc,
               std::span<const FunctionDef* const> members) noexcept;

}  // namespace quaymark::binding
