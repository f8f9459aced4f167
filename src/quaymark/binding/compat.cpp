// The version-specific parts of the binding layer: dict stamps and instance templates.
#include "compat.hpp"

#include "shared.hpp"

namespace quaymark::binding {

bool DictStamp::watch(PyObject* dict) noexcept {
    dict_ = Ref::borrow(dict).release();
#if PY_VERSION_HEX >= 0x030C0000
    counter_ = shared().watch_dict(dict);
    if (!counter_ && PyErr_Occurred()) return false;
#endif
    return true;
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// The dicts the package watches, each with the counter its stamp reads. Few are watched (the
// modules' namespaces, boxcode's CONFUSION_PAIRS), and each is kept alive by the DictStamp that
// asked for it, so an entry never outlives its dict.
struct Watched {
    PyObject* dict;
    std::uint64_t counter;
};
Watched g_watched[16];
std::size_t g_nwatched = 0;
int g_watcher = -1;

// Called before every change of a watched dict: the next lookup is made afresh.
int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    for (std::size_t i = 0; i < g_nwatched; ++i) {
        if (g_watched[i].dict == dict) {
            ++g_watched[i].counter;
            break;
        }
    }
    return 0;
}

}  // namespace

const std::uint64_t* watch_dict(PyObject* dict) noexcept {
    for (std::size_t i = 0; i < g_nwatched; ++i) {
        if (g_watched[i].dict == dict) return &g_watched[i].counter;
    }
    if (g_nwatched == std::size(g_watched)) return nullptr;
    if (g_watcher < 0 && (g_watcher = PyDict_AddWatcher(on_dict_event)) < 0) return nullptr;
    if (PyDict_Watch(g_watcher, dict) < 0) return nullptr;
    g_watched[g_nwatched] = {dict, 1};
    return &g_watched[g_nwatched++].counter;
}
#else
const std::uint64_t* watch_dict(PyObject*) noexcept {
    return nullptr;
}
#endif

#if PY_VERSION_HEX >= 0x030D0000
namespace {

// Run by the host in the interpreter that imports the module, so that its error is that
// interpreter's own.
PyObject* refuse_to_create(PyObject*, PyModuleDef* def) noexcept {
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be imported in a subinterpreter: the module exists once per "
                 "process, in the main interpreter",
                 def->m_name);
    return nullptr;
}

}  // namespace
#endif

PyObject* refusing_definition(PyModuleDef& def) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(refuse_to_create)},
        {0, nullptr},
    };
    def.m_slots = slots;
    return PyModuleDef_Init(&def);
#else
    (void)def;
    return nullptr;
#endif
}

#if PY_VERSION_HEX < 0x030B0000
namespace {

// The instance dict of `obj` as a dict of the split layout that 3.10 gives instances of one
// class: the keys shared by the class, per instance only the values, in the order the keys
// were first set. Null when it is anything else.
PyDictObject* split_dict(PyObject* obj, Py_ssize_t fields) noexcept {
    PyObject* dict = instance_dict(obj);
    if (!dict || !PyDict_CheckExact(dict)) return nullptr;
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    return d->ma_values && d->ma_used == fields ? d : nullptr;
}

}  // namespace
#else
namespace {

// The attribute values an instance keeps of its own (3.11 on) while it has no dict: one slot
// per key the class shares among its instances, the count of attributes set, and the order
// they were set in, as the interpreter lays them out.
//   3.11: a pointer to the values four words before the object, its dict pointer three before;
//   3.12: one tagged word three before the object, the values or the dict;
//   both: the values preceded by a prefix whose last byte is its size and whose byte before is
//   the count, the order growing downwards from there. `capacity` is then the room for order
//   bytes, which is not less than the slots; there is a slot for every key the class had when
//   the instance was made, and so for every field.
//   3.13: the values after the object's fixed part: capacity, count, embedded and valid bytes,
//   the slots, then the order.
struct OwnValues {
    PyObject** slots = nullptr;
    std::size_t capacity = 0;
    std::uint8_t* count = nullptr;
    std::uint8_t* order = nullptr;  // order[k] for the k-th attribute set (downwards before 3.13)
    bool downwards = false;

    void set_order(std::size_t k, std::uint8_t slot) const noexcept {
        if (downwards)
            *(order - k) = slot;
        else
            order[k] = slot;
    }
    std::uint8_t order_at(std::size_t k) const noexcept {
        return downwards ? *(order - k) : order[k];
    }
};

bool own_values(PyObject* obj, OwnValues& out) noexcept {
    PyTypeObject* t = Py_TYPE(obj);
    if (!PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT)) return false;
    auto* words = reinterpret_cast<std::uintptr_t*>(obj);
#if PY_VERSION_HEX < 0x030D0000
#if PY_VERSION_HEX < 0x030C0000
    if (words[-3] != 0 || words[-4] == 0) return false;  // a dict, or no values
    auto* values = reinterpret_cast<std::uint8_t*>(words[-4]);
#else
    if (!(words[-3] & 1)) return false;  // a dict
    auto* values = reinterpret_cast<std::uint8_t*>(words[-3] + 1);
#endif
    const std::uint8_t prefix = values[-1];
    if (prefix < 2) return false;
    out.slots = reinterpret_cast<PyObject**>(values);
    out.capacity = static_cast<std::size_t>(prefix) - 2;
    out.count = values - 2;
    out.order = values - 3;
    out.downwards = true;
    return true;
#else
    if (!PyType_HasFeature(t, Py_TPFLAGS_INLINE_VALUES) || words[-3] != 0) return false;
    auto* values = reinterpret_cast<std::uint8_t*>(obj) + t->tp_basicsize;
    const std::uint8_t capacity = values[0];
    if (!values[3]) return false;  // no longer valid: the instance has a dict
    out.slots = reinterpret_cast<PyObject**>(values + 8);
    out.capacity = capacity;
    out.count = values + 1;
    out.order = values + 8 + sizeof(PyObject*) * capacity;
    out.downwards = false;
    return true;
#endif
}

}  // namespace
#endif

// Setting the fields one by one through the generic setter looks each name up in the class and
// in the dict; copying a prepared dict of the right layout and filling its values in place gives
// the very same dict for a fraction of that. The layout is verified here, once, on a probe
// instance whose fields hold marker objects: where it does not hold, `make` declines.
bool InstanceTemplate::prepare(PyTypeObject* cls, std::span<PyObject* const> names) noexcept {
    cls_ = cls;
    names_ = names;
#if PY_VERSION_HEX < 0x030B0000
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    Ref probe = Ref::steal(PyBaseObject_Type.tp_new(cls, no_args.get(), nullptr));
    if (!probe) return false;
    Ref marks[kMaxFields];
    if (names.size() > std::size(marks)) return true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        marks[i] = Ref::steal(PyBaseObject_Type.tp_new(&PyBaseObject_Type, no_args.get(), nullptr));
        if (!marks[i] || PyObject_GenericSetAttr(probe.get(), names[i], marks[i].get()) < 0)
            return false;
    }
    const auto n = static_cast<Py_ssize_t>(names.size());
    PyDictObject* dict = split_dict(probe.get(), n);
    if (!dict) return true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (dict->ma_values[i] != marks[i].get()) return true;
    }
    // The probe's dict becomes the template: its values all None, the markers released.
    for (std::size_t i = 0; i < names.size(); ++i) {
        Ref old = Ref::steal(dict->ma_values[i]);
        dict->ma_values[i] = Ref::borrow(Py_None).release();
    }
    template_dict_ = Ref::borrow(reinterpret_cast<PyObject*>(dict)).release();
#else
    if (names.size() > kMaxFields) return true;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    Ref probe = Ref::steal(PyBaseObject_Type.tp_new(cls, no_args.get(), nullptr));
    Ref fresh = Ref::steal(probe ? PyBaseObject_Type.tp_new(cls, no_args.get(), nullptr) : nullptr);
    if (!fresh) return false;
    Ref marks[kMaxFields];
    for (std::size_t i = 0; i < names.size(); ++i) {
        marks[i] = Ref::steal(PyBaseObject_Type.tp_new(&PyBaseObject_Type, no_args.get(), nullptr));
        if (!marks[i] || PyObject_GenericSetAttr(probe.get(), names[i], marks[i].get()) < 0)
            return false;
    }
    // A new instance has its values and no attribute set; the probe has each field in a slot
    // of its own, recorded in the order they were set.
    OwnValues set, empty;
    if (!own_values(probe.get(), set) || !own_values(fresh.get(), empty) || *empty.count != 0 ||
        *set.count != names.size() || set.capacity > std::size_t{1} << 8)
        return true;
    // The fields are keys of the class, so their slots come before any slot the instance may
    // lack: each search ends at its marker before it could leave the values.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t s = 0;
        while (s < set.capacity && set.slots[s] != marks[i].get()) ++s;
        if (s == set.capacity || set.order_at(i) != s) return true;
        slot_[i] = static_cast<unsigned char>(s);
        if (s >= slots_needed_) slots_needed_ = s + 1;
    }
    for (std::size_t s = 0; s < slots_needed_; ++s)
        if (s >= empty.capacity || empty.slots[s]) return true;
    learnt_ = true;
#endif
    return true;
}

Fast InstanceTemplate::make_without_template(std::span<PyObject* const> values,
                                             Ref& out) const noexcept {
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the instance dict is a plain dict behind tp_dictoffset: a fresh one filled in
    // field order is what `__init__` would leave, but for the key sharing.
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref obj =
        Ref::steal(no_args ? PyBaseObject_Type.tp_new(cls_, no_args.get(), nullptr) : nullptr);
    if (!obj) return Fast::failed;
    PyObject** slot = _PyObject_GetDictPtr(obj.get());
    if (!slot || *slot) return Fast::declined;
    Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(values.size())));
    if (!dict) return Fast::failed;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (PyDict_SetItem(dict.get(), names_[i], values[i]) < 0) return Fast::failed;
    }
    *slot = dict.release();
    out = std::move(obj);
    return Fast::answered;
#else
    if (!learnt_) return Fast::declined;
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 the allocator itself lays out the instance's own values, and object.__new__
    // adds nothing for a concrete class called without arguments.
    Ref obj = Ref::steal(cls_->tp_alloc(cls_, 0));
#else
    // object.__new__, which lays out the instance's own values (the allocator does not).
    static PyObject* const no_args = PyTuple_New(0);
    if (!no_args) return Fast::failed;
    Ref obj = Ref::steal(PyBaseObject_Type.tp_new(cls_, no_args, nullptr));
#endif
    if (!obj) return Fast::failed;
    OwnValues own;
    // (From 3.13 an instance's capacity is what the class's keys had left when it was made.)
    if (own_values(obj.get(), own) && *own.count == 0 && own.capacity >= slots_needed_ &&
        own.capacity >= values.size()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            own.slots[slot_[i]] = Ref::borrow(values[i]).release();
            own.set_order(i, slot_[i]);
        }
        *own.count = static_cast<std::uint8_t>(values.size());
    } else {
        // Not laid out as learnt: the fields one by one, as the generic setter writes them.
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (PyObject_GenericSetAttr(obj.get(), names_[i], values[i]) < 0) return Fast::failed;
        }
    }
    out = std::move(obj);
    return Fast::answered;
#endif
}

}  // namespace quaymark::binding
