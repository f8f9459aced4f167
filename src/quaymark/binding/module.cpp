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

Ref GlobalName::get() const noexcept {
    PyObject* value = PyDict_GetItemWithError(dict_, name_);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name_);
    if (value) return Ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return {};
}

Ref get_attr(PyObject* obj, PyObject* name, PyObject* module) noexcept {
    if (obj == module) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

}  // namespace quaymark::binding
