// Box coordinates as the host's numbers: exact ints and floats are computed natively, every
// other kind (numpy scalars, fractions, decimals, bools, ints beyond 64 bits) by the host's own
// operators, so that results and errors are those of the same expression in Python.
#pragma once

#include "../binding/ref.hpp"
#include "geometry.hpp"

#include <cstdint>

namespace quaymark::merge {

class Number {
  public:
    Number() noexcept = default;

    // The value of `obj` (borrowed).
    static Number of(PyObject* obj) noexcept {
        Number n;
        if (PyFloat_CheckExact(obj)) {
            n.kind_ = Kind::real;
            n.real_ = PyFloat_AS_DOUBLE(obj);
        } else if (PyLong_CheckExact(obj)) {
            int overflow = 0;
            n.int_ = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow == 0) {
                n.kind_ = Kind::integer;
                return n;
            }
            n.host_ = binding::Ref::borrow(obj);
        } else {
            n.host_ = binding::Ref::borrow(obj);
        }
        return n;
    }
    static Number real(double v) noexcept {
        Number n;
        n.kind_ = Kind::real;
        n.real_ = v;
        return n;
    }
    // A host object: a new reference (null after a failed host operation).
    static Number host(PyObject* stolen) noexcept {
        Number n;
        n.host_ = binding::Ref::steal(stolen);
        return n;
    }

    bool failed() const noexcept { return kind_ == Kind::host && !host_; }

    // New reference to the value as a host object, or null.
    PyObject* object() const noexcept {
        switch (kind_) {
            case Kind::integer:
                return PyLong_FromLongLong(int_);
            case Kind::real:
                return PyFloat_FromDouble(real_);
            default:
                return Py_XNewRef(host_.get());
        }
    }

    // `a + b`, `a - b`; failed() with the host's error set on an error.
    friend Number operator+(const Number& a, const Number& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) {
            long long r;
            if (!__builtin_add_overflow(a.int_, b.int_, &r)) return integer(r);
        } else if (a.native() && b.native()) {
            return real(a.as_double() + b.as_double());
        }
        return host_op(a, b, PyNumber_Add);
    }
    friend Number operator-(const Number& a, const Number& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) {
            long long r;
            if (!__builtin_sub_overflow(a.int_, b.int_, &r)) return integer(r);
        } else if (a.native() && b.native()) {
            return real(a.as_double() - b.as_double());
        }
        return host_op(a, b, PyNumber_Subtract);
    }

    // `a / 2`, true division: an int gives a float.
    Number half() const noexcept {
        if (kind_ == Kind::real) return real(real_ / 2.0);
        if (kind_ == Kind::integer && exact_in_double(int_))
            return real(static_cast<double>(int_) / 2.0);
        return host_op(*this, integer(2), PyNumber_TrueDivide);
    }

    // `a ** 2`.
    Number square() const noexcept {
        if (kind_ == Kind::real) {
            const Square sq = float_square(real_);
            if (sq.error == 0) return real(sq.value);
            errno = sq.error;
            PyErr_SetFromErrno(sq.error == ERANGE ? PyExc_OverflowError : PyExc_ValueError);
            return host(nullptr);
        }
        if (kind_ == Kind::integer) {
            long long r;
            if (!__builtin_mul_overflow(int_, int_, &r)) return integer(r);
        }
        binding::Ref self = binding::Ref::steal(object());
        binding::Ref two = binding::Ref::steal(PyLong_FromLong(2));
        if (!self || !two) return host(nullptr);
        return host(PyNumber_Power(self.get(), two.get(), Py_None));
    }

    // `bool(a < b)`: 1, 0, or -1 with the host's error set.
    static int less(const Number& a, const Number& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) return a.int_ < b.int_;
        if (a.kind_ == Kind::real && b.kind_ == Kind::real) return a.real_ < b.real_;
        // An int is compared with a float exactly; a double holds it exactly up to 2**53.
        if (a.native() && b.native() && (a.kind_ == Kind::real || exact_in_double(a.int_)) &&
            (b.kind_ == Kind::real || exact_in_double(b.int_)))
            return a.as_double() < b.as_double();
        binding::Ref x = binding::Ref::steal(a.object());
        binding::Ref y = binding::Ref::steal(b.object());
        if (!x || !y) return -1;
        return PyObject_RichCompareBool(x.get(), y.get(), Py_LT);
    }

  private:
    enum class Kind : unsigned char { integer, real, host };

    static Number integer(long long v) noexcept {
        Number n;
        n.kind_ = Kind::integer;
        n.int_ = v;
        return n;
    }
    static constexpr bool exact_in_double(long long v) noexcept {
        constexpr long long limit = 1LL << 53;
        return v >= -limit && v <= limit;
    }
    bool native() const noexcept { return kind_ != Kind::host; }
    // An int operand of a float operation: the host converts it correctly rounded, as the
    // conversion of a 64-bit integer to double does.
    double as_double() const noexcept {
        return kind_ == Kind::real ? real_ : static_cast<double>(int_);
    }

    static Number host_op(const Number& a, const Number& b,
                          PyObject* (*op)(PyObject*, PyObject*)) noexcept {
        binding::Ref x = binding::Ref::steal(a.object());
        binding::Ref y = binding::Ref::steal(b.object());
        if (!x || !y) return host(nullptr);
        return host(op(x.get(), y.get()));
    }

    Kind kind_ = Kind::host;
    long long int_ = 0;
    double real_ = 0.0;
    binding::Ref host_;
};

}  // namespace quaymark::merge
