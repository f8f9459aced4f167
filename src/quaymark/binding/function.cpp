// The package's function object type: vectorcall, Python-style argument binding, introspection.
// Linked into boxcode only; the other modules reach it through boxcode's capsule.
#include "function.hpp"

#include "compat.hpp"
#include "shared.hpp"

#include <cstring>
#include <new>
#include <string>

namespace quaymark::binding {
namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* module;       // strong
    PyObject* name;         // strong, str
    PyObject* qualname;     // strong, str
    PyObject* doc;          // strong, str or None
    PyObject* defaults;     // strong, tuple, or null for none
    PyObject* annotations;  // strong, dict
    PyObject* signature;    // strong, made on first access, or null
    PyObject* dict;         // strong, instance attributes, or null
    // The arguments of a call that passes only the parameters without a default: those slots
    // are filled by the call, the rest hold the defaults (borrowed from `defaults`).
    Py_ssize_t required;
    PyObject* filled[kMaxParams];
};

FunctionObject* as_function(PyObject* o) {
    return reinterpret_cast<FunctionObject*>(o);
}

const char* qualname_of(const FunctionDef& def) {
    return def.qualname ? def.qualname : def.name;
}

Py_ssize_t defaults_count(PyObject* defaults) {
    return defaults ? PyTuple_GET_SIZE(defaults) : 0;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing arguments.
std::string list_names(const FunctionDef& def, PyObject** out, int end) {
    std::string names[kMaxParams];
    int count = 0;
    for (int i = 0; i < end; ++i) {
        if (!out[i]) names[count++] = std::string("'") + def.params[i].name + "'";
    }
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += (count == 2) ? " and " : (i == count - 1 ? ", and " : ", ");
        text += names[i];
    }
    return text;
}

int count_missing(PyObject** out, int end) {
    int missing = 0;
    for (int i = 0; i < end; ++i) missing += out[i] == nullptr;
    return missing;
}

}  // namespace

bool bind_arguments(const FunctionDef& def, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept {
    const int n = static_cast<int>(def.params.size());
    const char* qualname = qualname_of(def);
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;

    // Keywords first, then the positional count, then what is missing: the host's own order.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, def.params[i].name) == 0) found = i;
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname,
                         key);
            return false;
        }
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname,
                         key);
            return false;
        }
        out[found] = args[nargs + k];
    }

    const Py_ssize_t ndefaults = defaults_count(defaults);
    try {
        if (nargs > n) {
            std::string sig = ndefaults ? std::to_string(n - ndefaults) + " to " + std::to_string(n)
                                        : std::to_string(n);
            if (ndefaults) sig = "from " + sig;
            const bool plural = ndefaults ? true : n != 1;
            PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
                         qualname, sig.c_str(), plural ? "s" : "", nargs,
                         nargs == 1 ? "was" : "were");
            return false;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }

    const int required = n - static_cast<int>(ndefaults);
    if (const int missing = count_missing(out, required)) {
        try {
            const std::string names = list_names(def, out, required);
            PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s",
                         qualname, missing, missing == 1 ? "" : "s", names.c_str());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return false;
    }
    for (int i = required; i < n; ++i) {
        if (!out[i]) out[i] = PyTuple_GET_ITEM(defaults, i - required);
    }
    return true;
}

namespace {

// The implementation, with what it may throw turned into the host's errors.
PyObject* run(const FunctionDef& def, PyObject* const* args) noexcept {
    try {
        return def.impl(args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return nullptr;
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(self);
    const FunctionDef& def = *f->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const auto nparams = static_cast<Py_ssize_t>(def.params.size());
    if (!kwnames) {
        if (nargs == nparams) return run(def, args);
        // Positional arguments and the defaults of the rest: no binding needed. The defaults
        // are copied as a block, the arguments over them.
        if (nargs < nparams && nargs >= f->required) {
            PyObject* filled[kMaxParams];
            std::memcpy(filled, f->filled, sizeof filled);
            for (Py_ssize_t i = 0; i < nargs; ++i) filled[i] = args[i];
            return run(def, filled);
        }
    }
    PyObject* bound[kMaxParams];
    if (!bind_arguments(def, f->defaults, args, nargs, kwnames, bound)) return nullptr;
    return run(def, bound);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    // The filled-in defaults are borrowed from the tuple: a call from here on binds afresh.
    f->required = static_cast<Py_ssize_t>(f->def->params.size());
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// A function in a class binds as a method, like a Python function (the host skips the bound
// method altogether for method calls, thanks to Py_TPFLAGS_METHOD_DESCRIPTOR).
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}
PyObject* get_doc(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->doc);
}
PyObject* get_annotations(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->annotations);
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyObject* get_module(PyObject* self, void*) {
    return PyObject_GetAttrString(as_function(self)->module, "__name__");
}

PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(PyModule_GetDict(as_function(self)->module));
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

PyObject* get_dict(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}

// inspect.Signature for the declared parameters, built on first access (it imports inspect).
PyObject* build_signature(FunctionObject* f) {
    const FunctionDef& def = *f->def;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter || !signature) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    const auto nparams = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t first_default = nparams - defaults_count(f->defaults);
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        Ref kwargs = Ref::steal(PyDict_New());
        Ref name = Ref::steal(PyUnicode_FromString(def.params[i].name));
        if (!kwargs || !name) return nullptr;
        if (i >= first_default &&
            PyDict_SetItemString(kwargs.get(), "default",
                                 PyTuple_GET_ITEM(f->defaults, i - first_default)) < 0)
            return nullptr;
        if (def.params[i].annotation) {
            Ref ann = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
            if (!ann || PyDict_SetItemString(kwargs.get(), "annotation", ann.get()) < 0)
                return nullptr;
        }
        Ref args = Ref::steal(PyTuple_Pack(2, name.get(), kind.get()));
        if (!args) return nullptr;
        Ref p = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (def.returns) {
        Ref ret = Ref::steal(PyUnicode_FromString(def.returns));
        if (!ret || PyDict_SetItemString(kwargs.get(), "return_annotation", ret.get()) < 0)
            return nullptr;
    }
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args) return nullptr;
    return PyObject_Call(signature.get(), args.get(), kwargs.get());
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->signature && !(f->signature = build_signature(f))) return nullptr;
    return Py_NewRef(f->signature);
}

// Pickles by reference: the host looks the qualified name up in `__module__`.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quaymark.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function of a quaymark extension module.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

PyObject* make_annotations(const FunctionDef& def) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (const Param& p : def.params) {
        if (!p.annotation) continue;
        Ref ann = Ref::steal(PyUnicode_FromString(p.annotation));
        if (!ann || PyDict_SetItemString(annotations.get(), p.name, ann.get()) < 0) return nullptr;
    }
    if (def.returns) {
        Ref ret = Ref::steal(PyUnicode_FromString(def.returns));
        if (!ret || PyDict_SetItemString(annotations.get(), "return", ret.get()) < 0)
            return nullptr;
    }
    return annotations.release();
}

// `__defaults__`: the defaults of the last parameters, in order, or null for none. A parameter
// without a default after one with a default is an error of the declaration, as in Python.
bool make_defaults(const FunctionDef& def, PyObject** out) {
    std::size_t first = def.params.size();
    while (first > 0 && def.params[first - 1].value.given()) --first;
    for (std::size_t i = 0; i < first; ++i) {
        if (def.params[i].value.given()) {
            PyErr_Format(PyExc_SystemError, "%s: a parameter without a default follows one with",
                         def.name);
            return false;
        }
    }
    *out = nullptr;
    if (first == def.params.size()) return true;
    Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.params.size() - first)));
    if (!defaults) return false;
    for (std::size_t i = first; i < def.params.size(); ++i) {
        Ref value = def.params[i].value.make();
        if (!value) return false;
        PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i - first), value.release());
    }
    *out = defaults.release();
    return true;
}

PyObject* make_function_here(const FunctionDef& def, PyObject* module) noexcept {
    if (!(function_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&function_type) < 0)
        return nullptr;
    if (def.params.size() > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return nullptr;
    }
    PyObject* defaults = nullptr;
    if (!make_defaults(def, &defaults)) return nullptr;
    Ref held_defaults = Ref::steal(defaults);
    FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->module = Ref::borrow(module).release();
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = PyUnicode_InternFromString(qualname_of(def));
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : none().release();
    f->defaults = held_defaults.release();
    f->annotations = make_annotations(def);
    f->signature = nullptr;
    f->dict = nullptr;
    const auto nparams = static_cast<Py_ssize_t>(def.params.size());
    f->required = nparams - defaults_count(f->defaults);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(kMaxParams); ++i)
        f->filled[i] = i >= f->required && i < nparams
                           ? PyTuple_GET_ITEM(f->defaults, i - f->required)
                           : nullptr;
    PyObject_GC_Track(f);
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->doc || !f->annotations) return nullptr;
    return result.release();
}

bool made_by_here(PyObject* obj, PyObject* module, const char* name) noexcept {
    return Py_TYPE(obj) == &function_type && as_function(obj)->module == module &&
           std::strcmp(as_function(obj)->def->name, name) == 0;
}

const Shared kShared = {&function_type, make_function_here, watch_dict, made_by_here};

}  // namespace

const Shared& provide_shared() noexcept {
    return kShared;
}

}  // namespace quaymark::binding
