// The module frame of the package's modules.
#include "module.hpp"

#include "compat.hpp"

#include <new>
#include <string>

namespace quaymark::binding {

bool ModuleBody::add(const char* name, Ref value) noexcept {
    if (!value) return false;
    return PyModule_AddObjectRef(module_, name, value.get()) == 0;
}

Ref ModuleBody::add_function(const FunctionDef& def) noexcept {
    Ref f = make_function(def, module_);
    if (!f || PyModule_AddObjectRef(module_, def.name, f.get()) < 0) return {};
    return f;
}

Ref ModuleBody::import_sibling(const char* name) noexcept {
    const char* own = PyModule_GetName(module_);
    if (!own) return {};
    try {
        std::string full(own);
        const auto dot = full.rfind('.');
        full = (dot == std::string::npos ? std::string() : full.substr(0, dot + 1)) + name;
        return Ref::steal(PyImport_ImportModule(full.c_str()));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
}

PyObject* ModuleFrame::create() noexcept {
    // Every module object, table and cache of the package belongs to the main interpreter;
    // another interpreter would share them under a lock of its own.
    const Importer importer = binding::importer();
    if (importer == Importer::main_for_other) return refusing_definition(refusal_);
    if (importer == Importer::other) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in a subinterpreter: the module exists once per "
                     "process, in the main interpreter",
                     def_.m_name);
        return nullptr;
    }
    if (made_) {
        ModuleBody again(made_.get());
        for (const char* sibling : siblings_) {
            if (sibling && !again.import_sibling(sibling)) return nullptr;
        }
        if (revive_ && !revive_(made_.get())) return nullptr;
        return Ref::borrow(made_.get()).release();
    }
    Ref module = Ref::steal(PyModule_Create(&def_));
    if (!module) return nullptr;
    // The module is visible in sys.modules while its body runs, as a Python module is (the
    // host's dataclasses resolve string annotations through it); a failed body takes it out.
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!name || PyDict_SetItem(modules, name.get(), module.get()) < 0) return nullptr;
    ModuleBody builder(module.get());
    bool built = false;
    try {
        built = body_(builder);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    if (!built) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_DelItem(modules, name.get()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    made_.set(Ref(module));
    return module.release();
}

}  // namespace quaymark::binding
