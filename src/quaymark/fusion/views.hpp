// Reading the caller's views as Python code reads them: exact lists, tuples and floats directly,
// every other value (subclasses included, which pass the kind tests) through the host's own
// protocols, so that their hooks and errors are the host's.
#pragma once

#include "../binding/ref.hpp"

#include <cmath>

namespace quaymark::fusion::host {

using binding::Ref;

// Raises the host's TypeError "expected <kind>, got <type name>" and returns false.
inline bool kind_error(const char* kind, PyObject* got) noexcept {
    Ref name =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__name__"));
    if (name) PyErr_Format(PyExc_TypeError, "expected %s, got %S", kind, name.get());
    return false;
}

// `view is None or isinstance(view, list)`, else the kind error.
inline bool expect_view(PyObject* view) noexcept {
    return view == Py_None || PyList_Check(view) || kind_error("list", view);
}
inline bool expect_tuple(PyObject* v) noexcept {
    return PyTuple_Check(v) || kind_error("tuple", v);
}
inline bool expect_str(PyObject* v) noexcept {
    return PyUnicode_Check(v) || kind_error("str", v);
}

// `bool(view)`: 1, 0 or -1.
inline int truth(PyObject* view) noexcept {
    if (view == Py_None) return 0;
    if (PyList_CheckExact(view)) return PyList_GET_SIZE(view) != 0;
    return PyObject_IsTrue(view);
}

// `seq[0]`: new reference, or null with the host's error.
inline Ref first_item(PyObject* seq) noexcept {
    if (PyList_CheckExact(seq)) {
        if (PyList_GET_SIZE(seq) > 0) return Ref::borrow(PyList_GET_ITEM(seq, 0));
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return {};
    }
    if (PyTuple_CheckExact(seq)) {
        if (PyTuple_GET_SIZE(seq) > 0) return Ref::borrow(PyTuple_GET_ITEM(seq, 0));
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return {};
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    return Ref::steal(PyObject_GetItem(seq, zero.get()));
}

inline bool unpack_count_error(Py_ssize_t got) noexcept {
    if (got < 2)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
    else
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
}

// `a, b = value`, as the host unpacks it: exact tuples and lists by their items, everything
// else by iteration.
inline bool unpack(PyObject* value, Ref& a, Ref& b) noexcept {
    if (PyTuple_CheckExact(value)) {
        if (PyTuple_GET_SIZE(value) != 2) return unpack_count_error(PyTuple_GET_SIZE(value));
        a = Ref::borrow(PyTuple_GET_ITEM(value, 0));
        b = Ref::borrow(PyTuple_GET_ITEM(value, 1));
        return true;
    }
    if (PyList_CheckExact(value)) {
        if (PyList_GET_SIZE(value) != 2) return unpack_count_error(PyList_GET_SIZE(value));
        a = Ref::borrow(PyList_GET_ITEM(value, 0));
        b = Ref::borrow(PyList_GET_ITEM(value, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    a = Ref::steal(PyIter_Next(it.get()));
    if (!a) return !PyErr_Occurred() && unpack_count_error(0);
    b = Ref::steal(PyIter_Next(it.get()));
    if (!b) return !PyErr_Occurred() && unpack_count_error(1);
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) return unpack_count_error(3);
    return !PyErr_Occurred();
}

// `for item in seq`, re-reading a list's length at every step as the list iterator does, so a
// list changed by a callback meanwhile is walked as Python would walk it.
class Walk {
  public:
    // Exact lists and tuples by index, everything else by the host's iterator.
    static Walk over(PyObject* seq) noexcept {
        if (PyList_CheckExact(seq)) return Walk(seq, Mode::list);
        if (PyTuple_CheckExact(seq)) return Walk(seq, Mode::tuple);
        return Walk(seq, Mode::iterator);
    }

    // 1 with `out` set, 0 at the end, -1 with the host's error.
    int next(Ref& out) noexcept {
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
    Walk(PyObject* seq, Mode mode) noexcept : seq_(seq), mode_(mode) {}

    PyObject* seq_;  // borrowed: the caller holds it
    Mode mode_;
    Py_ssize_t i_ = 0;
    Ref it_;
};

// `len(text)`: -1 with the host's error.
inline Py_ssize_t length(PyObject* text) noexcept {
    if (PyUnicode_CheckExact(text)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text) < 0) return -1;
#endif
        return PyUnicode_GET_LENGTH(text);
    }
    return PyObject_Length(text);
}

// `float` conversion of a number as the host's C API does it (`__float__`, then `__index__`):
// false with the host's error (a text is "must be real number, not str").
inline bool as_double(PyObject* v, double& out) noexcept {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    out = PyFloat_AsDouble(v);
    return !(out == -1.0 && PyErr_Occurred());
}

// `math.exp(x)` of a double: its overflow is the host's OverflowError "math range error".
inline bool exp_of(double x, double& out) noexcept {
    out = std::exp(x);
    if (std::isinf(out) && std::isfinite(x)) {
        PyErr_SetString(PyExc_OverflowError, "math range error");
        return false;
    }
    return true;
}

// `math.exp(x)` of a host value.
inline bool exp_of(PyObject* x, double& out) noexcept {
    double v;
    return as_double(x, v) && exp_of(v, out);
}

// `math.exp(min(lp, 0.0))`: the host's `min` keeps `lp` unless `0.0 < lp`.
inline bool capped_exp(PyObject* lp, double& out) noexcept {
    if (PyFloat_CheckExact(lp)) {
        const double x = PyFloat_AS_DOUBLE(lp);
        return exp_of(0.0 < x ? 0.0 : x, out);
    }
    Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    if (!zero) return false;
    const int above = PyObject_RichCompareBool(zero.get(), lp, Py_LT);
    if (above < 0) return false;
    return exp_of(above ? zero.get() : lp, out);
}

// A number as stage 1 keeps it: a double, or the host value an operation gave when that was
// not exactly a float.
struct Number {
    double value = 0.0;
    Ref obj;

    // New reference to the host value.
    Ref get() const noexcept { return obj ? obj : Ref::steal(PyFloat_FromDouble(value)); }
    // Takes a host result (new reference, or null: false).
    bool set(PyObject* result) noexcept {
        if (!result) return false;
        if (PyFloat_CheckExact(result)) {
            value = PyFloat_AS_DOUBLE(result);
            obj = Ref();
            Py_DECREF(result);
        } else {
            obj = Ref::steal(result);
        }
        return true;
    }
};

// `lp - best` for a float `best`: exact floats, ints and bools by the host's own float
// arithmetic (an int converted to a double first), everything else by the host.
inline bool minus(PyObject* lp, double best, Number& out) noexcept {
    if (PyFloat_CheckExact(lp)) {
        out.value = PyFloat_AS_DOUBLE(lp) - best;
        out.obj = Ref();
        return true;
    }
    if (PyLong_CheckExact(lp) || PyBool_Check(lp)) {
        const double v = PyLong_AsDouble(lp);
        if (v == -1.0 && PyErr_Occurred()) return false;
        out.value = v - best;
        out.obj = Ref();
        return true;
    }
    Ref b = Ref::steal(PyFloat_FromDouble(best));
    return b && out.set(PyNumber_Subtract(lp, b.get()));
}

// `acc += x`.
inline bool add_to(Number& acc, const Number& x) noexcept {
    if (!acc.obj && !x.obj) {
        acc.value = acc.value + x.value;
        return true;
    }
    Ref a = acc.get();
    Ref b = x.get();
    return a && b && acc.set(PyNumber_InPlaceAdd(a.get(), b.get()));
}

}  // namespace quaymark::fusion::host
