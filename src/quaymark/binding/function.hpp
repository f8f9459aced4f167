// The project's function object: every public callable of the package is one of these, and each
// is declared once, by a FunctionDef.
//
// It is called through vectorcall at about the cost of a builtin, binds its arguments the way a
// Python `def` does (same TypeError texts), and looks like a Python function to `inspect`,
// `help()`, `typing.get_type_hints` and pickle: it carries `__annotations__`, `__defaults__`,
// `__kwdefaults__`, `__signature__`, binds as a method in a class and works under `classmethod`.
//
// One type serves the whole package: boxcode defines it, and the other modules make their
// functions through the handle boxcode exports (see shared.hpp).
#pragma once

#include "ref.hpp"

#include <span>

namespace quaymark::binding {

inline constexpr std::size_t kMaxParams = 8;

// A parameter's default value, made into a host value when the function is made.
class Default {
  public:
    enum class Kind : unsigned char { absent, none, boolean, integer, real, text };

    constexpr Default() noexcept = default;
    static constexpr Default none() noexcept { return Default(Kind::none); }
    static constexpr Default boolean(bool v) noexcept {
        Default d(Kind::boolean);
        d.integer_ = v;
        return d;
    }
    static constexpr Default integer(long v) noexcept {
        Default d(Kind::integer);
        d.integer_ = v;
        return d;
    }
    // The double nearest to the literal, as the host reads `0.3`.
    static constexpr Default real(double v) noexcept {
        Default d(Kind::real);
        d.real_ = v;
        return d;
    }
    static constexpr Default text(const char* v) noexcept {
        Default d(Kind::text);
        d.text_ = v;
        return d;
    }

    constexpr bool given() const noexcept { return kind_ != Kind::absent; }

    // The host value; null with the host's error set.
    Ref make() const noexcept {
        switch (kind_) {
            case Kind::none:
                return binding::none();
            case Kind::boolean:
                return new_bool(integer_ != 0);
            case Kind::integer:
                return Ref::steal(PyLong_FromLong(integer_));
            case Kind::real:
                return Ref::steal(PyFloat_FromDouble(real_));
            case Kind::text:
                return Ref::steal(PyUnicode_FromString(text_));
            case Kind::absent:
            default:
                PyErr_SetString(PyExc_SystemError, "a parameter without a default");
                return {};
        }
    }

  private:
    constexpr explicit Default(Kind kind) noexcept : kind_(kind) {}
    Kind kind_ = Kind::absent;
    long integer_ = 0;
    double real_ = 0.0;
    const char* text_ = nullptr;
};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // declared kind as text; nullptr when nothing is declared
    Default value = {};  // its default; among positional parameters, those with one come last
    // Passed by name only, as a parameter after `*` in a Python `def`; keyword-only parameters
    // come after all the others, with or without a default in any order.
    bool keyword_only = false;
};

// The typed implementation. `args` holds exactly one borrowed reference per parameter, defaults
// already filled in; it returns a new reference, or null with an exception set. It may throw
// std::bad_alloc: the function object's call turns that into the host's MemoryError.
using Impl = PyObject* (*)(PyObject* const* args);

// How a function is bound where it is defined: at module level, or in a class body as a plain
// method, a class method or a property getter.
enum class Binding : unsigned char { function, method, class_method, property };

// One declaration per callable: its name, documentation, parameters with their declared kinds
// and defaults, its declared result and its implementation.
struct FunctionDef {
    const char* name;
    const char* qualname;  // nullptr: same as name
    const char* doc;       // nullptr: no documentation text
    std::span<const Param> params;
    const char* returns;  // declared result kind; nullptr when nothing is declared
    Impl impl;
    Binding binding = Binding::function;
};

// A function object for `def`, owned by `module` (its `__module__` and `__globals__`), made by
// the package's one function type. `def` must outlive the function (a static). Null with the
// host's error set.
Ref make_function(const FunctionDef& def, PyObject* module) noexcept;

// The package's one function type.
PyTypeObject* function_type() noexcept;
// Whether `obj` is the function `module`'s body made from its declaration `name` (shared.hpp).
bool made_by(PyObject* obj, PyObject* module, const char* name) noexcept;

// Binds vectorcall arguments to the parameters of `def` as a Python `def` would, into `out`
// (borrowed references); `fill` holds each parameter's default, null for none. False with the
// host's TypeError set on a malformed call.
bool bind_arguments(const FunctionDef& def, PyObject* const* fill, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept;

}  // namespace quaymark::binding
