// Frozen records and plain classes made with the host's own machinery.
#include "record.hpp"

namespace quaymark::binding {
namespace {

// The namespace of a class: its members plus `__module__`, `__qualname__` and `__doc__`.
Ref class_namespace(ModuleBody& body, const char* name, const char* doc, PyObject* members) {
    Ref ns = Ref::steal(members ? PyDict_Copy(members) : PyDict_New());
    if (!ns) return {};
    Ref module_name = Ref::steal(PyObject_GetAttrString(body.module(), "__name__"));
    Ref qualname = Ref::steal(PyUnicode_FromString(name));
    Ref docstr = doc ? Ref::steal(PyUnicode_FromString(doc)) : Ref::borrow(Py_None);
    if (!module_name || !qualname || !docstr) return {};
    if (PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", docstr.get()) < 0)
        return {};
    return ns;
}

Ref new_type(const char* name, PyObject* ns) {
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                            name, ns));
}

}  // namespace

PyObject* make_class(ModuleBody& body, const char* name, const char* doc,
                     PyObject* members) noexcept {
    Ref ns = class_namespace(body, name, doc, members);
    if (!ns) return nullptr;
    return new_type(name, ns.get()).release();
}

bool Record::define(ModuleBody& body, const char* name, const char* doc,
                    const RecordField* fields, int nfields, PyObject* members,
                    PyObject* field_defaults) noexcept {
    if (nfields > kMaxFields) {
        PyErr_SetString(PyExc_SystemError, "too many fields");
        return false;
    }
    Ref ns = class_namespace(body, name, doc, members);
    Ref annotations = Ref::steal(PyDict_New());
    if (!ns || !annotations) return false;
    const Py_ssize_t ndefaults = field_defaults ? PyTuple_GET_SIZE(field_defaults) : 0;
    for (int i = 0; i < nfields; ++i) {
        Ref ann = Ref::steal(PyUnicode_FromString(fields[i].annotation));
        if (!ann || PyDict_SetItemString(annotations.get(), fields[i].name, ann.get()) < 0)
            return false;
        const Py_ssize_t d = i - (nfields - ndefaults);
        if (d >= 0 &&
            PyDict_SetItemString(ns.get(), fields[i].name, PyTuple_GET_ITEM(field_defaults, d)) <
                0)
            return false;
    }
    if (PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) return false;

    Ref cls = new_type(name, ns.get());
    Ref dataclasses = Ref::steal(PyImport_ImportModule("dataclasses"));
    if (!cls || !dataclasses) return false;
    Ref dataclass = Ref::steal(PyObject_GetAttrString(dataclasses.get(), "dataclass"));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "frozen", Py_True));
    Ref args = Ref::steal(PyTuple_Pack(1, cls.get()));
    if (!dataclass || !kwargs || !args) return false;
    Ref made = Ref::steal(PyObject_Call(dataclass.get(), args.get(), kwargs.get()));
    if (!made) return false;

    for (int i = 0; i < nfields; ++i) {
        if (!(names_[i] = PyUnicode_InternFromString(fields[i].name))) return false;
    }
    nfields_ = nfields;
    cls_ = Py_NewRef(made.get());
#if PY_VERSION_HEX < 0x030B0000
    if (!prepare_template()) return false;
#endif
    return body.add(name, made.release());
}

#if PY_VERSION_HEX < 0x030B0000
// On 3.10 an instance keeps its fields in a dict whose keys are shared by the class (a split
// table: the keys once, per instance only the values, in the order the keys were first set).
// Setting the fields one by one through the generic setter looks each name up in the class and
// in the dict; copying a prepared dict of that layout and filling its values in place gives the
// very same dict for a fraction of that. The layout is verified here, once: where it does not
// hold, `make` takes the generic setter.
bool Record::prepare_template() noexcept {
    static PyObject* const no_args = PyTuple_New(0);
    if (!no_args) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls_);
    Ref probe = Ref::steal(PyBaseObject_Type.tp_new(type, no_args, nullptr));
    if (!probe) return false;
    Ref marks[kMaxFields];
    for (int i = 0; i < nfields_; ++i) {
        marks[i] = Ref::steal(PyBaseObject_Type.tp_new(&PyBaseObject_Type, no_args, nullptr));
        if (!marks[i] || PyObject_GenericSetAttr(probe.get(), names_[i], marks[i].get()) < 0)
            return false;
    }
    PyObject** slot = _PyObject_GetDictPtr(probe.get());
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) return true;
    auto* dict = reinterpret_cast<PyDictObject*>(*slot);
    if (!dict->ma_values || dict->ma_used != nfields_) return true;
    for (int i = 0; i < nfields_; ++i) {
        if (dict->ma_values[i] != marks[i].get()) return true;
    }
    for (int i = 0; i < nfields_; ++i) {
        dict->ma_values[i] = Py_NewRef(Py_None);
        Py_DECREF(marks[i].get());
    }
    template_dict_ = Py_NewRef(*slot);
    return true;
}
#endif

PyObject* Record::make(std::initializer_list<PyObject*> values) const noexcept {
#if PY_VERSION_HEX < 0x030B0000
    if (template_dict_) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls_);
        Ref obj = Ref::steal(type->tp_alloc(type, 0));
        if (!obj) return nullptr;
        PyObject* copy = PyDict_Copy(template_dict_);
        if (!copy) return nullptr;
        auto* dict = reinterpret_cast<PyDictObject*>(copy);
        bool track = false;
        int i = 0;
        for (PyObject* value : values) {
            PyObject* old = dict->ma_values[i];
            dict->ma_values[i++] = Py_NewRef(value);
            Py_DECREF(old);
            track = track || PyObject_IS_GC(value);
        }
        if (track && !PyObject_GC_IsTracked(copy)) PyObject_GC_Track(copy);
        *_PyObject_GetDictPtr(obj.get()) = copy;
        return obj.release();
    }
#endif
    static PyObject* const no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    Ref obj = Ref::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls_),
                                                  no_args, nullptr));
    if (!obj) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the instance dict is a plain dict behind tp_dictoffset: fill a fresh one in
    // field order and hand it over, as `__init__` would leave it but for the key sharing.
    PyObject** dictptr = _PyObject_GetDictPtr(obj.get());
    if (dictptr && !*dictptr) {
        Ref dict = Ref::steal(_PyDict_NewPresized(nfields_));
        if (!dict) return nullptr;
        int i = 0;
        for (PyObject* value : values) {
            if (PyDict_SetItem(dict.get(), names_[i++], value) < 0) return nullptr;
        }
        *dictptr = dict.release();
        return obj.release();
    }
#endif
    int i = 0;
    for (PyObject* value : values) {
        // The generic setter writes the instance dict directly, past the frozen __setattr__.
        if (PyObject_GenericSetAttr(obj.get(), names_[i++], value) < 0) return nullptr;
    }
    return obj.release();
}

}  // namespace quaymark::binding
