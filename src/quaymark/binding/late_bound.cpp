// Late-bound names, methods and class attributes.
#include "late_bound.hpp"

namespace quaymark::binding {

bool LateBound::global(PyObject* module, const char* name, PyObject* original) noexcept {
    name_ = intern(name).release();
    original_ = Ref::borrow(original).release();
    return name_ && namespace_.watch(PyModule_GetDict(module));
}

// `holder` must already be bound, since its original is read here, and must outlive this object,
// which keeps only its address.
bool LateBound::member(const LateBound& holder, const char* name, PyObject* original) noexcept {
    holder_ = &holder;
    name_ = intern(name).release();
    original_ = Ref::borrow(original).release();
    return name_ && PyModule_Check(holder.original()) &&
           namespace_.watch(PyModule_GetDict(holder.original()));
}

// One value is remembered per object, under the stamp of `where`. A stamp of 0 never counts as a
// match, so `seen_` starting at 0 cannot pass for a hit.
Ref LateBound::lookup(const DictStamp& where, bool builtins) const noexcept {
    const std::uint64_t stamp = where.now();
    if (stamp != 0 && stamp == seen_) return Ref::borrow(value_);
    PyObject* value = PyDict_GetItemWithError(where.dict(), name_);
    if (value) {
        // The stamp stored is the one read before the lookup: if the dict changes while a key is
        // compared, the next call sees another stamp and looks again.
        seen_ = stamp;
        value_ = value;
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) return {};
    if (!builtins) return {};
    // A builtin is returned without being remembered, because the stamp covers the module's
    // namespace only and would not reveal a change in the builtins.
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name_);
    if (value) return Ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return {};
}

Ref LateBound::find_afresh() const noexcept {
    if (!holder_) return lookup(namespace_, true);
    Ref holder = holder_->find();
    if (!holder) return {};
    // `namespace_` belongs to the holder's original, so it answers only while the holder still
    // finds that very object.
    if (holder.get() == holder_->original()) {
        if (Ref found = lookup(namespace_, false)) return found;
        if (PyErr_Occurred()) return {};
    }
    // Not in the sibling's namespace, or the holder was replaced: the host's attribute lookup
    // (a module's own __getattr__, and the host's AttributeError).
    return Ref::steal(PyObject_GetAttr(holder.get(), name_));
}

bool ClassAttribute::init(const char* name) noexcept {
    name_ = intern(name).release();
    return name_ != nullptr;
}

PyObject* ClassAttribute::in(PyTypeObject* type) const noexcept {
    // A null `found_` is a valid hit too: it records that the class has nothing under the name.
    // Only the last class is remembered, so alternating between two classes repeats the lookup
    // each time.
    if (type == type_ && stamp_ != 0 && type_stamp(type) == stamp_) return found_;
    PyObject* found = _PyType_Lookup(type, name_);
    // The lookup gives the class a version tag when it has none.
    type_ = type;
    stamp_ = type_stamp(type);
    found_ = found;
    return found;
}

bool LateMethod::init(const char* name, PyObject* original) noexcept {
    original_ = Ref::borrow(original).release();
    return attr_.init(name);
}

int LateMethod::finds_original(PyObject* obj) const noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    // A class with its own `__getattr__` or `__getattribute__` has another `tp_getattro`, so its
    // objects take the host's path.
    if (type->tp_getattro != PyObject_GenericGetAttr || attr_.in(type) != original_) return 0;
    // A function in the class is no data descriptor: an instance attribute would hide it.
    PyObject* dict = instance_dict(obj);
    if (!dict) return 1;
    if (PyDict_GetItemWithError(dict, attr_.name())) return 0;
    return PyErr_Occurred() ? -1 : 1;
}

Ref LateMethod::call_method(PyObject* obj, std::initializer_list<PyObject*> args) const noexcept {
    PyObject* stack[8];
    const std::size_t n = args.size() + 1;
    // `n` counts `obj` as well: seven arguments fill the eight slots, and an eighth is refused.
    if (n > std::size(stack)) {
        PyErr_SetString(PyExc_SystemError, "too many arguments");
        return {};
    }
    stack[0] = obj;
    std::size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    return Ref::steal(PyObject_VectorcallMethod(attr_.name(), stack, n, nullptr));
}

Ref instance_attribute(PyObject* obj, const ClassAttribute& attr) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    // With nothing in the class, no property or other descriptor can take precedence over the
    // instance dict. A missing key falls through to the host, which raises its AttributeError.
    if (type->tp_getattro == PyObject_GenericGetAttr && !attr.in(type)) {
        if (PyObject* dict = instance_dict(obj)) {
            if (PyObject* value = PyDict_GetItemWithError(dict, attr.name()))
                return Ref::borrow(value);
            if (PyErr_Occurred()) return {};
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, attr.name()));
}

}  // namespace quaymark::binding
