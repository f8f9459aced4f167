// Frozen records and plain classes made with the host's own machinery.
#include "record.hpp"

namespace quaymark::binding {
namespace {

// A member as its class body would bind it: the function itself, or a classmethod or property
// made of it.
Ref bound_member(ModuleBody& body, const FunctionDef& def) noexcept {
    // Without the shared services installed, make_function sets SystemError and returns null; the
    // empty Ref then ends the whole class definition.
    Ref fn = make_function(def, body.module());
    if (!fn) return {};
    switch (def.binding) {
        case Binding::class_method:
            return Ref::steal(PyClassMethod_New(fn.get()));
        case Binding::property:
            // Calling `property` with one argument sets only the getter, so the attribute has no
            // setter or deleter.
            return Ref::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get()));
        case Binding::function:
        case Binding::method:
        default:
            return fn;
    }
}

// The namespace of a class: its members plus `__module__`, `__qualname__` and `__doc__`.
Ref class_namespace(ModuleBody& body, const char* name, const char* doc,
                    std::span<const FunctionDef* const> members) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return {};
    for (const FunctionDef* def : members) {
        Ref member = bound_member(body, *def);
        // The dict takes its own reference, so `member` may release its one at the end of each
        // pass. Of two members with one name, the later wins.
        if (!member || PyDict_SetItemString(ns.get(), def->name, member.get()) < 0) return {};
    }
    Ref module_name = Ref::steal(PyObject_GetAttrString(body.module(), "__name__"));
    Ref qualname = Ref::steal(PyUnicode_FromString(name));
    Ref docstr = doc ? Ref::steal(PyUnicode_FromString(doc)) : none();
    if (!module_name || !qualname || !docstr) return {};
    // Written after the members, so these three replace any member of the same name. Pickle finds
    // a class by its module and qualified name.
    if (PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", docstr.get()) < 0)
        return {};
    return ns;
}

Ref new_type(const char* name, PyObject* ns) noexcept {
    // The `()` in the format is the empty tuple of bases, which makes `object` the base. `type`
    // copies the namespace, so it must be complete before this call.
    return Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", name, ns));
}

}  // namespace

Ref make_class(ModuleBody& body, const char* name, const char* doc,
               std::span<const FunctionDef* const> members) noexcept {
    Ref ns = class_namespace(body, name, doc, members);
    if (!ns) return {};
    return new_type(name, ns.get());
}

bool Record::define(ModuleBody& body, const RecordDef& def) noexcept {
    // `names_` has kMaxFields slots and is indexed by field below; exactly kMaxFields fields still
    // fit.
    if (def.fields.size() > kMaxFields) {
        PyErr_SetString(PyExc_SystemError, "too many fields");
        return false;
    }
    Ref ns = class_namespace(body, def.name, def.doc, def.members);
    Ref annotations = Ref::steal(PyDict_New());
    if (!ns || !annotations) return false;
    // `dataclass` takes its fields in the order of the annotations dict, so inserting them in
    // `def.fields` order keeps the class's field order in step with `names_`.
    for (const RecordField& field : def.fields) {
        Ref ann = Ref::steal(PyUnicode_FromString(field.annotation));
        if (!ann || PyDict_SetItemString(annotations.get(), field.name, ann.get()) < 0)
            return false;
        // A default is a class attribute of that name, as in a class body.
        if (field.value.given()) {
            Ref value = field.value.make();
            if (!value || PyDict_SetItemString(ns.get(), field.name, value.get()) < 0) return false;
        }
    }
    if (PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) return false;

    Ref cls = new_type(def.name, ns.get());
    Ref dataclasses = Ref::steal(PyImport_ImportModule("dataclasses"));
    if (!cls || !dataclasses) return false;
    Ref dataclass = Ref::steal(PyObject_GetAttrString(dataclasses.get(), "dataclass"));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "frozen", Py_True));
    Ref args = Ref::steal(PyTuple_Pack(1, cls.get()));
    if (!dataclass || !kwargs || !args) return false;
    // This is `dataclass(cls, frozen=True)`; without `slots` it adds its methods to the class it
    // was given and returns that same class.
    Ref made = Ref::steal(PyObject_Call(dataclass.get(), args.get(), kwargs.get()));
    if (!made) return false;

    for (std::size_t i = 0; i < def.fields.size(); ++i) {
        // The released reference is never dropped, so field_name can hand out a borrowed pointer
        // at any later time.
        if (!(names_[i] = intern(def.fields[i].name).release())) return false;
    }
    nfields_ = def.fields.size();
    // The copy takes a second reference: one stays in `cls_` for the process, the other is still
    // in `made` for `body.add`.
    cls_ = Ref(made).release();
    // Needs the finished class and the filled names, and sees only the first `nfields_` slots:
    // with two fields, `names_[0]` and `names_[1]`.
    if (!template_.prepare(reinterpret_cast<PyTypeObject*>(cls_),
                           std::span<PyObject* const>(names_, nfields_)))
        return false;
    return body.add(def.name, std::move(made));
}

Ref Record::make(std::initializer_list<PyObject*> values) const noexcept {
    Ref obj;
    const std::span<PyObject* const> fields(values.begin(), values.size());
    switch (template_.make(fields, obj)) {
        case Fast::answered:
            return obj;
        case Fast::failed:
            return {};
        case Fast::declined:
            // Declined is not an error: the instance is built the general way below.
            break;
    }
    static PyObject* const no_args = PyTuple_New(0);
    if (!no_args) return {};
    // `object.__new__` gives a bare instance without running `__init__`, so each field has to be
    // set below.
    obj = Ref::steal(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls_), no_args, nullptr));
    if (!obj) return {};
    // Values pair with names by position: the second value goes to `names_[1]`. There must be no
    // more values than fields.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The generic setter writes the instance dict directly, past the frozen __setattr__.
        if (PyObject_GenericSetAttr(obj.get(), names_[i], fields[i]) < 0) return {};
    }
    return obj;
}

}  // namespace quaymark::binding
