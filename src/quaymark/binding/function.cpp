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
    PyObject* defaults;     // strong, tuple of the positional parameters' defaults, or null
    PyObject* kwdefaults;   // strong, dict of the keyword-only ones' defaults, or null; private
    PyObject* annotations;  // strong, dict
    PyObject* signature;    // strong, made on first access, or null
    PyObject* dict;         // strong, instance attributes, or null
    // A call of positional arguments alone: with exactly `exact` of them (the parameter count,
    // or -1 where some are keyword-only) they are the implementation's arguments as they stand;
    // with `required` or more but fewer than `below`, the first slots of `filled` are theirs
    // and the rest hold the defaults (borrowed from `defaults` and `kwdefaults`; null for
    // none). `below` is 0 where such a call always needs binding.
    Py_ssize_t exact;
    Py_ssize_t required;
    Py_ssize_t below;
    PyObject* filled[kMaxParams];
};

FunctionObject* as_function(PyObject* o) {
    return reinterpret_cast<FunctionObject*>(o);
}

const char* qualname_of(const FunctionDef& def) {
    return def.qualname ? def.qualname : def.name;
}

// How many parameters come before the keyword-only ones.
int positional_count(const FunctionDef& def) {
    auto n = static_cast<int>(def.params.size());
    while (n > 0 && def.params[n - 1].keyword_only) --n;
    return n;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists the parameters in [begin, end)
// that the call left without a value.
std::string list_names(const FunctionDef& def, PyObject* const* fill, PyObject** out, int begin,
                       int end) {
    std::string names[kMaxParams];
    int count = 0;
    for (int i = begin; i < end; ++i) {
        if (!out[i] && !fill[i]) names[count++] = std::string("'") + def.params[i].name + "'";
    }
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += (count == 2) ? " and " : (i == count - 1 ? ", and " : ", ");
        text += names[i];
    }
    return text;
}

int count_missing(PyObject* const* fill, PyObject** out, int begin, int end) {
    int missing = 0;
    for (int i = begin; i < end; ++i) missing += !out[i] && !fill[i];
    return missing;
}

// The host's TypeError for the parameters in [begin, end) that have neither a value nor a
// default, of the given kind ("positional" or "keyword-only"); false if there are none.
bool report_missing(const FunctionDef& def, PyObject* const* fill, PyObject** out, int begin,
                    int end, const char* kind) {
    const int missing = count_missing(fill, out, begin, end);
    if (!missing) return false;
    try {
        const std::string names = list_names(def, fill, out, begin, end);
        PyErr_Format(PyExc_TypeError, "%s() missing %d required %s argument%s: %s",
                     qualname_of(def), missing, kind, missing == 1 ? "" : "s", names.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return true;
}

}  // namespace

bool bind_arguments(const FunctionDef& def, PyObject* const* fill, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept {
    const int n = static_cast<int>(def.params.size());
    const int positional = positional_count(def);
    const char* qualname = qualname_of(def);
    for (int i = 0; i < n; ++i) out[i] = i < nargs && i < positional ? args[i] : nullptr;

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

    if (nargs > positional) {
        int ndefaults = 0;
        for (int i = 0; i < positional; ++i) ndefaults += fill[i] != nullptr;
        int kwonly_given = 0;
        for (int i = positional; i < n; ++i) kwonly_given += out[i] != nullptr;
        try {
            std::string sig = ndefaults ? "from " + std::to_string(positional - ndefaults) +
                                              " to " + std::to_string(positional)
                                        : std::to_string(positional);
            const bool plural = ndefaults ? true : positional != 1;
            std::string kwonly;
            if (kwonly_given) {
                kwonly = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" +
                         (kwonly_given != 1 ? "s" : "") + ")";
            }
            PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given",
                         qualname, sig.c_str(), plural ? "s" : "", nargs, kwonly.c_str(),
                         nargs == 1 && !kwonly_given ? "was" : "were");
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return false;
    }

    if (report_missing(def, fill, out, 0, positional, "positional")) return false;
    if (report_missing(def, fill, out, positional, n, "keyword-only")) return false;
    for (int i = 0; i < n; ++i) {
        if (!out[i]) out[i] = fill[i];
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
    if (!kwnames) {
        if (nargs == f->exact) return run(def, args);
        // Positional arguments and the defaults of the rest: no binding needed. The defaults
        // are copied as a block, the arguments over them.
        if (nargs < f->below && nargs >= f->required) {
            PyObject* filled[kMaxParams];
            std::memcpy(filled, f->filled, sizeof filled);
            for (Py_ssize_t i = 0; i < nargs; ++i) filled[i] = args[i];
            return run(def, filled);
        }
    }
    PyObject* bound[kMaxParams];
    if (!bind_arguments(def, f->filled, args, nargs, kwnames, bound)) return nullptr;
    return run(def, bound);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    // The filled-in defaults are borrowed from these: a call from here on binds afresh, and
    // finds every parameter required.
    f->below = 0;
    for (PyObject*& slot : f->filled) slot = nullptr;
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection set off by the releases below cannot traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    FunctionObject* f = as_function(self);
    // function_clear leaves these two, so they are released here.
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
    // Access through the class passes no instance and yields the function itself, unbound.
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

PyObject* get_module(PyObject* self, void*) {
    // Read from the module on each access, so a changed module __name__ shows up here.
    return PyObject_GetAttrString(as_function(self)->module, "__name__");
}

PyObject* get_globals(PyObject* self, void*) {
    // PyModule_GetDict returns a borrowed reference, while a getter must return a new one.
    return Py_NewRef(PyModule_GetDict(as_function(self)->module));
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

// A copy: the function's own dict lends the defaults to its calls, so it must not change.
PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = as_function(self)->kwdefaults;
    return kwdefaults ? PyDict_Copy(kwdefaults) : Py_NewRef(Py_None);
}

PyObject* get_dict(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Created on demand, so functions that never get attributes carry no dict.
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
    Ref kwonly_kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "KEYWORD_ONLY"));
    if (!kind || !kwonly_kind) return nullptr;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    const auto nparams = static_cast<Py_ssize_t>(def.params.size());
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        Ref kwargs = Ref::steal(PyDict_New());
        Ref name = Ref::steal(PyUnicode_FromString(def.params[i].name));
        if (!kwargs || !name) return nullptr;
        if (f->filled[i] && PyDict_SetItemString(kwargs.get(), "default", f->filled[i]) < 0)
            return nullptr;
        if (def.params[i].annotation) {
            Ref ann = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
            if (!ann || PyDict_SetItemString(kwargs.get(), "annotation", ann.get()) < 0)
                return nullptr;
        }
        PyObject* its_kind = def.params[i].keyword_only ? kwonly_kind.get() : kind.get();
        Ref args = Ref::steal(PyTuple_Pack(2, name.get(), its_kind));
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
    // The result is kept for later accesses. A failed build leaves the field null, so the next
    // access tries again.
    if (!f->signature && !(f->signature = build_signature(f))) return nullptr;
    return Py_NewRef(f->signature);
}

// Pickles by reference: the host looks the qualified name up in `__module__`.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string result, unlike a tuple, tells pickle to treat the object as a global of that name.
    return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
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

// Fields not assigned below stay zero. With no tp_new, Python code cannot instantiate the type, so
// instances come from make_function.
PyTypeObject function_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quaymark.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    // Ordinary tp_call calls are routed through the same vectorcall pointer, giving one binding
    // path for both protocols.
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // Py_TPFLAGS_BASETYPE is absent, so the type cannot be subclassed and the exact type test in
    // is_function_of is enough.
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

// `__defaults__` (the defaults of the last positional parameters, in order) and the dict of
// the keyword-only parameters' defaults, each null for none, and each parameter's default in
// `fill` (borrowed from those two, null for none). A positional parameter after a keyword-only
// one, or one without a default after one with a default, is an error of the declaration, as
// in Python.
bool make_defaults(const FunctionDef& def, PyObject** defaults_out, PyObject** kwdefaults_out,
                   PyObject** fill) {
    const auto n = static_cast<std::size_t>(def.params.size());
    const auto positional = static_cast<std::size_t>(positional_count(def));
    std::size_t first = positional;
    while (first > 0 && def.params[first - 1].value.given()) --first;
    for (std::size_t i = 0; i < positional; ++i) {
        if (def.params[i].keyword_only) {
            PyErr_Format(PyExc_SystemError, "%s: a positional parameter follows a keyword-only one",
                         def.name);
            return false;
        }
        if (i < first && def.params[i].value.given()) {
            PyErr_Format(PyExc_SystemError, "%s: a parameter without a default follows one with",
                         def.name);
            return false;
        }
    }
    *defaults_out = *kwdefaults_out = nullptr;
    for (std::size_t i = 0; i < kMaxParams; ++i) fill[i] = nullptr;
    Ref defaults;
    if (first < positional) {
        defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional - first)));
        if (!defaults) return false;
        for (std::size_t i = first; i < positional; ++i) {
            Ref value = def.params[i].value.make();
            if (!value) return false;
            fill[i] = value.get();
            PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i - first), value.release());
        }
    }
    Ref kwdefaults;
    for (std::size_t i = positional; i < n; ++i) {
        if (!def.params[i].value.given()) continue;
        if (!kwdefaults && !(kwdefaults = Ref::steal(PyDict_New()))) return false;
        Ref value = def.params[i].value.make();
        if (!value || PyDict_SetItemString(kwdefaults.get(), def.params[i].name, value.get()) < 0)
            return false;
        fill[i] = value.get();  // the dict holds it
    }
    *defaults_out = defaults.release();
    *kwdefaults_out = kwdefaults.release();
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
    PyObject* kwdefaults = nullptr;
    PyObject* fill[kMaxParams];
    if (!make_defaults(def, &defaults, &kwdefaults, fill)) return nullptr;
    Ref held_defaults = Ref::steal(defaults);
    Ref held_kwdefaults = Ref::steal(kwdefaults);
    FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->module = Ref::borrow(module).release();
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = PyUnicode_InternFromString(qualname_of(def));
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : none().release();
    f->defaults = held_defaults.release();
    f->kwdefaults = held_kwdefaults.release();
    f->annotations = make_annotations(def);
    f->signature = nullptr;
    f->dict = nullptr;
    const auto nparams = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t positional = positional_count(def);
    f->required = positional - (f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0);
    bool keywords_defaulted = true;  // every keyword-only parameter has a default
    for (Py_ssize_t i = positional; i < nparams; ++i) keywords_defaulted &= fill[i] != nullptr;
    f->exact = positional == nparams ? nparams : -1;
    f->below = positional == nparams ? nparams : keywords_defaulted ? positional + 1 : 0;
    std::memcpy(f->filled, fill, sizeof f->filled);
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
