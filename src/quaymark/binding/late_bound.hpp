// Late binding: the names that Python code of these modules would look up each time it runs (a
// module's globals, the members of a sibling module, the methods of a caller's object), so that
// a monkeypatch is honoured at the very next call, while an unpatched name costs little more
// than a direct C++ call.
//
// Every late-bound call of the package goes through one primitive: look the name up, take the
// direct C++ path when it finds the very object the module body bound to it (the original),
// otherwise call what it found, with positional arguments.
#pragma once

#include "compat.hpp"
#include "protocols.hpp"
#include "ref.hpp"

#include <initializer_list>
#include <utility>

namespace quaymark::binding {

class LateBound {
  public:
    // `name` as a global of `module`: its namespace, then the builtins, as a function of the
    // module finds it. False with the host's error set.
    bool global(PyObject* module, const char* name, PyObject* original) noexcept;
    // `holder.name`, where `holder` is itself late-bound (a sibling module held in a global):
    // read from the sibling's namespace while the holder finds its original, else by the host's
    // attribute lookup on whatever the holder finds.
    bool member(const LateBound& holder, const char* name, PyObject* original) noexcept;

    // What the name finds now; null with the host's NameError or AttributeError set.
    Ref find() const noexcept {
        // While the namespaces are unchanged, what was found is still there.
        if (!holder_) {
            if (cached(namespace_)) return Ref::borrow(value_);
        } else if (holder_->cached(holder_->namespace_) && holder_->value_ == holder_->original_ &&
                   cached(namespace_)) {
            return Ref::borrow(value_);
        }
        return find_afresh();
    }
    PyObject* original() const noexcept { return original_; }
    PyObject* name() const noexcept { return name_; }

    // `name(*args)`: `direct()` (a Ref) when the name finds its original.
    template <class Direct>
    Ref call(Direct&& direct, std::initializer_list<PyObject*> args) const {
        Ref f = find();
        if (!f) return {};
        if (f.get() == original_) return std::forward<Direct>(direct)();
        return binding::call(f.get(), args);
    }

    // `bool(name(*args))`: `direct()` (1, 0 or -1) when the name finds its original.
    template <class Direct>
    int test(Direct&& direct, std::initializer_list<PyObject*> args) const {
        Ref f = find();
        if (!f) return -1;
        if (f.get() == original_) return std::forward<Direct>(direct)();
        return truth_of(binding::call(f.get(), args));
    }

  private:
    bool cached(const DictStamp& where) const noexcept {
        const std::uint64_t stamp = where.now();
        return stamp != 0 && stamp == seen_;
    }
    Ref find_afresh() const noexcept;
    // The lookup in a namespace whose stamp says whether the last value found is still there.
    Ref lookup(const DictStamp& where, bool builtins) const noexcept;

    PyObject* name_ = nullptr;      // interned, kept for the process
    PyObject* original_ = nullptr;  // kept for the process
    const LateBound* holder_ = nullptr;
    DictStamp namespace_;  // the module's namespace; for a member, the holder's original's
    mutable std::uint64_t seen_ = 0;
    mutable PyObject* value_ = nullptr;  // found at stamp `seen_` (borrowed: the dict holds it)
};

// What a class finds under a name (its own dict, then its bases'), remembered under the
// class's version tag so that a repeated lookup costs one comparison.
class ClassAttribute {
  public:
    bool init(const char* name) noexcept;
    PyObject* name() const noexcept { return name_; }
    // Borrowed: what `type` finds under the name, or null; never an error.
    PyObject* in(PyTypeObject* type) const noexcept;

  private:
    PyObject* name_ = nullptr;  // interned, kept for the process
    mutable PyTypeObject* type_ = nullptr;
    mutable unsigned stamp_ = 0;
    mutable PyObject* found_ = nullptr;  // borrowed: the class holds it while the tag is valid
};

// A method of an object given at call time, `obj.name(*args)`, and the function its class was
// made with (the original): the direct path stands in for the call while `obj.name` finds that
// function, through the class's plain attribute lookup and not hidden by an instance attribute.
class LateMethod {
  public:
    bool init(const char* name, PyObject* original) noexcept;
    PyObject* name() const noexcept { return attr_.name(); }

    // Whether `obj.name` finds the original: 1, 0, or -1 with the host's error set (a key of
    // the instance dict whose comparison raised).
    int finds_original(PyObject* obj) const noexcept;

    // `obj.name(*args)`: `direct()` (a Ref) when it finds the original.
    template <class Direct>
    Ref call(PyObject* obj, Direct&& direct, std::initializer_list<PyObject*> args) const {
        const int own = finds_original(obj);
        if (own < 0) return {};
        if (own) return std::forward<Direct>(direct)();
        return call_method(obj, args);
    }

  private:
    // `obj.name(*args)` through the host.
    Ref call_method(PyObject* obj, std::initializer_list<PyObject*> args) const noexcept;

    ClassAttribute attr_;
    PyObject* original_ = nullptr;  // kept for the process
};

// `obj.name` for an attribute kept in instance dicts: read straight from the instance dict when
// the class defines nothing under that name and looks attributes up the plain way (what the
// host would do then), through the host otherwise. Null with the host's error set.
Ref instance_attribute(PyObject* obj, const ClassAttribute& attr) noexcept;

}  // namespace quaymark::binding
