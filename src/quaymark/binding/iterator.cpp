// Iterators whose steps are C++.
#include "iterator.hpp"

#include <new>
#include <utility>

namespace quaymark::binding {
namespace {

struct IteratorObject {
    PyObject_HEAD Steps* steps;  // owned; null once the iteration has ended
    bool running;
};

IteratorObject* as_iterator(PyObject* o) noexcept {
    return reinterpret_cast<IteratorObject*>(o);
}

// Ends the iteration: the steps, and the references they hold, go. Their release may run code
// of the caller's (a finaliser), so an error being reported is kept aside meanwhile.
void finish(IteratorObject* it) noexcept {
    Steps* steps = std::exchange(it->steps, nullptr);
    if (!steps) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    delete steps;
    PyErr_Restore(type, value, traceback);
}

PyObject* iterator_next(PyObject* self) noexcept {
    IteratorObject* it = as_iterator(self);
    if (!it->steps) return nullptr;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    it->running = true;
    Ref out;
    int more;
    try {
        more = it->steps->next(out);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        more = -1;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        more = -1;
    }
    it->running = false;
    if (more > 0) return out.release();
    // At the end, and after an error as a generator that raised, nothing more comes.
    finish(it);
    return nullptr;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    const Steps* steps = as_iterator(self)->steps;
    return steps ? steps->traverse(visit, arg) : 0;
}

int iterator_clear(PyObject* self) noexcept {
    IteratorObject* it = as_iterator(self);
    // Steps that are running are in use by the call below them on the stack.
    if (!it->running) finish(it);
    return 0;
}

void iterator_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    finish(as_iterator(self));
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

bool IteratorType::define(const char* name, const char* doc) noexcept {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
        {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        name,
        static_cast<int>(sizeof(IteratorObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return type_ != nullptr;
}

Ref IteratorType::make(std::unique_ptr<Steps> steps) const noexcept {
    IteratorObject* it = PyObject_GC_New(IteratorObject, type_);
    if (!it) return {};
    it->steps = steps.release();
    it->running = false;
    PyObject_GC_Track(it);
    return Ref::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace quaymark::binding
