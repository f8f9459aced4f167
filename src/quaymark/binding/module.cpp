// The module frame and the late-bound names of the three modules.
#include "module.hpp"

#include <string>

namespace quaymark::binding {

bool ModuleBody::add(const char* name, PyObject* value) noexcept {
    if (!value) return false;
    const int rc = PyModule_AddObject(module_, name, value);
    if (rc < 0) Py_DECREF(value);
    return rc == 0;
}

PyObject* ModuleBody::add_function(const FunctionDef& def, PyObject* defaults) noexcept {
    PyObject* f = make_function(def, module_, defaults);
    if (!add(def.name, f)) return nullptr;
    return f;
}

PyObject* ModuleBody::import_sibling(const char* name) noexcept {
    const char* own = PyModule_GetName(module_);
    if (!own) return nullptr;
    std::string full(own);
    const auto dot = full.rfind('.');
    full = (dot == std::string::npos ? std::string() : full.substr(0, dot + 1)) + name;
    return PyImport_ImportModule(full.c_str());
}

PyObject* create_module(PyModuleDef* def, bool (*body)(ModuleBody&)) noexcept {
    Ref module = Ref::steal(PyModule_Create(def));
    if (!module) return nullptr;
    // The module is visible in sys.modules while its body runs, as a Python module is (the
    // host's dataclasses resolve string annotations through it); a failed body takes it out.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* name = PyModule_GetNameObject(module.get());
    if (!name) return nullptr;
    Ref name_ref = Ref::steal(name);
    if (PyDict_SetItem(modules, name, module.get()) < 0) return nullptr;
    ModuleBody builder(module.get());
    if (!body(builder)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_DelItem(modules, name) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    return module.release();
}

bool GlobalName::init(PyObject* module, const char* name) noexcept {
    dict_ = PyModule_GetDict(module);
    name_ = PyUnicode_InternFromString(name);
    return name_ != nullptr;
}

#if PY_VERSION_HEX < 0x030C0000
// A dict's version tag changes with every change of the dict, and no two states of any dicts
// share one: a value found at a version is still the value while the version is the same.
// (3.12 deprecates the tag; there every lookup is made afresh.)
std::uint64_t version_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

Ref GlobalName::get() const noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (value_ && version_ == version_of(dict_)) return Ref::borrow(value_);
#endif
    PyObject* value = PyDict_GetItemWithError(dict_, name_);
#if PY_VERSION_HEX < 0x030C0000
    if (value) {
        version_ = version_of(dict_);
        value_ = value;
    }
#endif
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name_);
    if (value) return Ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return {};
}

Ref get_attr(PyObject* obj, PyObject* name, PyObject* module) noexcept {
    if (obj == module) {
        PyObject* dict = PyModule_GetDict(module);
#if PY_VERSION_HEX < 0x030C0000
        // The last values found, by name. An entry holds its dict and name, so that neither
        // address can stand for another object while it is kept; the value is borrowed, as in
        // GlobalName.
        struct Found {
            PyObject* dict;
            PyObject* name;
            std::uint64_t version;
            PyObject* value;
        };
        static Found found[32];
        Found& f = found[(reinterpret_cast<std::uintptr_t>(name) >> 4) % 32];
        if (f.name == name && f.dict == dict && f.version == version_of(dict))
            return Ref::borrow(f.value);
#endif
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value) {
            Ref found_value = Ref::borrow(value);
#if PY_VERSION_HEX < 0x030C0000
            const Found old = f;
            f = {Py_NewRef(dict), Py_NewRef(name), version_of(dict), value};
            Py_XDECREF(old.dict);
            Py_XDECREF(old.name);
#endif
            return found_value;
        }
        if (PyErr_Occurred()) return {};
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

}  // namespace quaymark::binding
