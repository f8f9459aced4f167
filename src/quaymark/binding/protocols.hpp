// The host's protocols as Python code meets them: calling, truth, length, items, unpacking a pair
// and walking a sequence. Exact lists, tuples and strs are read directly; every other value
// (subclasses included) through its own methods, so that its hooks and errors are the host's.
#pragma once

#include "compat.hpp"
#include "python_code.hpp"
#include "ref.hpp"
#include "signals.hpp"

#include <initializer_list>

namespace quaymark::binding {

// `type(value).__name__`; null with the host's error set.
inline Ref type_name(PyObject* value) noexcept {
    return Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
}

// Raises the host's TypeError "expected <kind>, got <type name>" and returns false.
inline bool kind_error(const char* kind, PyObject* got) noexcept {
    Ref name = type_name(got);
    if (name) PyErr_Format(PyExc_TypeError, "expected %s, got %S", kind, name.get());
    return false;
}

// `f(*args)`, positionally: what `f` returns, or null with its error set.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args) noexcept {
    return Ref::steal(PyObject_Vectorcall(f, args.begin(), args.size(), nullptr));
}

// The truth of what a host operation answered: 1, 0, or -1 when the operation failed (null) or
// the truth test raised.
inline int truth_of(const Ref& answer) noexcept {
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// The truth of `a == b`.
inline int equals(PyObject* a, PyObject* b) noexcept {
    return truth_of(Ref::steal(PyObject_RichCompare(a, b, Py_EQ)));
}

// `bool(value)`: 1, 0, or -1 with the host's error set.
inline int truth(PyObject* value) noexcept {
    if (value == Py_None) return 0;
    if (PyList_CheckExact(value)) return PyList_GET_SIZE(value) != 0;
    return PyObject_IsTrue(value);
}

// `len(value)`: -1 with the host's error set.
inline Py_ssize_t length(PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) return ready(value) ? PyUnicode_GET_LENGTH(value) : -1;
    return PyObject_Length(value);
}

// `seq[i]` for a small index: null with the host's error set.
inline Ref item(PyObject* seq, Py_ssize_t i) noexcept {
    if (PyList_CheckExact(seq) && i < PyList_GET_SIZE(seq))
        return Ref::borrow(PyList_GET_ITEM(seq, i));
    if (PyTuple_CheckExact(seq) && i < PyTuple_GET_SIZE(seq))
        return Ref::borrow(PyTuple_GET_ITEM(seq, i));
    // Anything else, an index past the end included, is the interpreter's own `seq[i]`.
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    if (!index) return {};
    return Ref::steal(PyObject_GetItem(seq, index.get()));
}

namespace detail {
// `a, b = value` and `a, b, c, d = value` as the interpreter performs them, the items returned
// as a tuple.
inline constexpr const char* kUnpackSource =
    "def unpack_2(value):\n"
    "    a, b = value\n"
    "    return a, b\n"
    "def unpack_4(value):\n"
    "    a, b, c, d = value\n"
    "    return a, b, c, d\n";
inline PythonFunction unpack_2{"unpack_2", kUnpackSource};
inline PythonFunction unpack_4{"unpack_4", kUnpackSource};

// The interpreter's unpacking, out of line: the exact tuples and lists of unpack stay short.
[[gnu::noinline, gnu::cold]] inline bool unpack_by_interpreter(PyObject* value, Ref* out,
                                                               Py_ssize_t n) noexcept {
    PyObject* f = n == 2 ? unpack_2.get() : n == 4 ? unpack_4.get() : nullptr;
    if (!f) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unpacking of that many items");
        return false;
    }
    Ref items = call(f, {value});
    if (!items) return false;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(items.get(), i));
    return true;
}
}  // namespace detail

// `out[0], ..., out[n - 1] = value` for n of 2 or 4: a tuple or list of n items read directly
// (a subclass too, such as a named tuple, while it iterates as its base does: then nothing of
// its own would run); everything else, a wrong count included, unpacked by the interpreter
// itself. False with the host's error set.
inline bool unpack(PyObject* value, Ref* out, Py_ssize_t n) noexcept {
    PyTypeObject* const type = Py_TYPE(value);
    const bool tuple =
        type == &PyTuple_Type || (PyTuple_Check(value) && type->tp_iter == PyTuple_Type.tp_iter);
    if (tuple || type == &PyList_Type ||
        (PyList_Check(value) && type->tp_iter == PyList_Type.tp_iter)) {
        const Py_ssize_t size = tuple ? PyTuple_GET_SIZE(value) : PyList_GET_SIZE(value);
        if (size == n) {
            for (Py_ssize_t i = 0; i < n; ++i)
                out[i] =
                    Ref::borrow(tuple ? PyTuple_GET_ITEM(value, i) : PyList_GET_ITEM(value, i));
            return true;
        }
    }
    return detail::unpack_by_interpreter(value, out, n);
}

// `a, b = value`.
inline bool unpack_pair(PyObject* value, Ref& a, Ref& b) noexcept {
    Ref both[2];
    if (!unpack(value, both, 2)) return false;
    a = std::move(both[0]);
    b = std::move(both[1]);
    return true;
}

// `for item in seq`: exact lists and tuples by index, re-reading a list's length at every step
// as the list iterator does (so a list changed by a callback meanwhile is walked as Python
// would walk it), everything else by the host's iterator. A long walk stops for a pending
// signal.
class Walk {
  public:
    explicit Walk(PyObject* seq) noexcept
        : seq_(seq),
          mode_(PyList_CheckExact(seq)    ? Mode::list
                : PyTuple_CheckExact(seq) ? Mode::tuple
                                          : Mode::iterator) {}

    // 1 with `out` set, 0 at the end, -1 with the host's error set.
    int next(Ref& out) noexcept {
        if (!signals_.step()) return -1;
        switch (mode_) {
            case Mode::list:
                if (i_ >= PyList_GET_SIZE(seq_)) return 0;
                out = Ref::borrow(PyList_GET_ITEM(seq_, i_++));
                return 1;
            case Mode::tuple:
                if (i_ >= PyTuple_GET_SIZE(seq_)) return 0;
                out = Ref::borrow(PyTuple_GET_ITEM(seq_, i_++));
                return 1;
            case Mode::iterator:
            default:
                if (!it_) {
                    it_ = Ref::steal(PyObject_GetIter(seq_));
                    if (!it_) return -1;
                }
                out = Ref::steal(PyIter_Next(it_.get()));
                if (out) return 1;
                return PyErr_Occurred() ? -1 : 0;
        }
    }

  private:
    enum class Mode { list, tuple, iterator };

    PyObject* seq_;  // borrowed: the caller holds it
    Mode mode_;
    Py_ssize_t i_ = 0;
    Ref it_;
    // Each step takes tens of nanoseconds, more where the caller's code runs.
    SignalCheck signals_{16384};
};

}  // namespace quaymark::binding
