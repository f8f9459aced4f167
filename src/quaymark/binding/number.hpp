// The host's numbers as Python code computes with them: exact ints (within 64 bits), bools and
// floats natively, every other kind (numpy scalars and arrays, fractions, decimals, ints beyond
// 64 bits) by the host's own operators, so that results and errors are those of the same
// expression in Python.
#pragma once

#include "ref.hpp"

#include <cerrno>
#include <cmath>

namespace quaymark::binding {

// `float(v)` as the host's C API converts a number (`__float__`, then `__index__`): false with
// the host's error set (for a text, "must be real number, not str").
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

struct Square {
    double value;
    int error;  // errno of a range error (the host raises OverflowError), or 0
};

// `x ** 2` of a float exactly as the host computes it. The host hands finite, positive bases
// other than 1 to the C library's pow with a run-time exponent, and pow(x, 2.0) is not always
// x * x (it misrounds about one product in a thousand), so pow it is, with an exponent the
// compiler cannot fold into a multiplication.
inline Square float_square(double x) noexcept {
    static volatile double two = 2.0;
    if (std::isnan(x)) return {x, 0};
    if (std::isinf(x)) return {std::fabs(x), 0};
    if (x == 0.0) return {0.0, 0};
    x = std::fabs(x);
    if (x == 1.0) return {1.0, 0};
    errno = 0;
    const double r = std::pow(x, two);
    int error = errno;
    // A result of infinity is an overflow even where the library leaves errno alone; an
    // underflow to zero is no error.
    if (error == 0 && std::isinf(r)) error = ERANGE;
    if (error == ERANGE && r == 0.0) error = 0;
    return {r, error};
}

// A number of the host: an int within 64 bits, a float, or any other host value. An operation
// that fails leaves a failed number (the host's error set).
class HostNumber {
  public:
    HostNumber() noexcept = default;

    // The value of `obj` (borrowed).
    static HostNumber of(PyObject* obj) noexcept {
        HostNumber n;
        if (PyFloat_CheckExact(obj)) {
            n.kind_ = Kind::real;
            n.real_ = PyFloat_AS_DOUBLE(obj);
            return n;
        }
        if (PyLong_CheckExact(obj) || PyBool_Check(obj)) {
            int overflow = 0;
            n.int_ = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow == 0) {
                n.kind_ = Kind::integer;
                return n;
            }
        }
        n.host_ = Ref::borrow(obj);
        return n;
    }
    static HostNumber real(double v) noexcept {
        HostNumber n;
        n.kind_ = Kind::real;
        n.real_ = v;
        return n;
    }
    // The result of a host operation (null after a failed one).
    static HostNumber host(Ref result) noexcept {
        if (result && PyFloat_CheckExact(result.get()))
            return real(PyFloat_AS_DOUBLE(result.get()));
        HostNumber n;
        n.host_ = std::move(result);
        return n;
    }

    bool failed() const noexcept { return kind_ == Kind::host && !host_; }
    // Whether the value is a float held as a double.
    bool is_real() const noexcept { return kind_ == Kind::real; }
    double real_value() const noexcept { return real_; }
    // A new value for a number that is a float already.
    void set_real_value(double v) noexcept { real_ = v; }

    // The value as a host object; null with the host's error set.
    Ref object() const noexcept {
        switch (kind_) {
            case Kind::integer:
                return Ref::steal(PyLong_FromLongLong(int_));
            case Kind::real:
                return Ref::steal(PyFloat_FromDouble(real_));
            case Kind::host:
            default:
                return host_;
        }
    }

    // `a + b`, `a - b`.
    friend HostNumber operator+(const HostNumber& a, const HostNumber& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) {
            long long r;
            if (!__builtin_add_overflow(a.int_, b.int_, &r)) return integer(r);
        } else if (a.native() && b.native()) {
            return real(a.as_double() + b.as_double());
        }
        return host_op(a, b, PyNumber_Add);
    }
    friend HostNumber operator-(const HostNumber& a, const HostNumber& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) {
            long long r;
            if (!__builtin_sub_overflow(a.int_, b.int_, &r)) return integer(r);
        } else if (a.native() && b.native()) {
            return real(a.as_double() - b.as_double());
        }
        return host_op(a, b, PyNumber_Subtract);
    }
    // `acc += x`: an in-place addition for a host value that has one.
    HostNumber& operator+=(const HostNumber& x) noexcept {
        if (native() && x.native()) return *this = *this + x;
        *this = host_op(*this, x, PyNumber_InPlaceAdd);
        return *this;
    }

    // `a / 2`, true division: an int gives a float.
    HostNumber half() const noexcept {
        if (kind_ == Kind::real) return real(real_ / 2.0);
        if (kind_ == Kind::integer && exact_in_double(int_))
            return real(static_cast<double>(int_) / 2.0);
        return host_op(*this, integer(2), PyNumber_TrueDivide);
    }

    // `a / n` for a count n >= 1, true division.
    HostNumber divided_by(long long n) const noexcept {
        if (kind_ == Kind::real) return real(real_ / static_cast<double>(n));
        return host_op(*this, integer(n), PyNumber_TrueDivide);
    }

    // `-a`.
    HostNumber negated() const noexcept {
        if (kind_ == Kind::real) return real(-real_);
        Ref self = object();
        if (!self) return host({});
        return host(Ref::steal(PyNumber_Negative(self.get())));
    }

    // `a ** 2`.
    HostNumber square() const noexcept {
        if (kind_ == Kind::real) {
            const Square sq = float_square(real_);
            if (sq.error == 0) return real(sq.value);
            errno = sq.error;
            PyErr_SetFromErrno(sq.error == ERANGE ? PyExc_OverflowError : PyExc_ValueError);
            return host({});
        }
        if (kind_ == Kind::integer) {
            long long r;
            if (!__builtin_mul_overflow(int_, int_, &r)) return integer(r);
        }
        Ref self = object();
        Ref two = Ref::steal(PyLong_FromLong(2));
        if (!self || !two) return host({});
        return host(Ref::steal(PyNumber_Power(self.get(), two.get(), Py_None)));
    }

    // `bool(a < b)`: 1, 0, or -1 with the host's error set.
    static int less(const HostNumber& a, const HostNumber& b) noexcept {
        if (a.kind_ == Kind::integer && b.kind_ == Kind::integer) return a.int_ < b.int_;
        if (a.kind_ == Kind::real && b.kind_ == Kind::real) return a.real_ < b.real_;
        // An int is compared with a float exactly; a double holds it exactly up to 2**53.
        if (a.native() && b.native() && (a.kind_ == Kind::real || exact_in_double(a.int_)) &&
            (b.kind_ == Kind::real || exact_in_double(b.int_)))
            return a.as_double() < b.as_double();
        Ref x = a.object();
        Ref y = b.object();
        if (!x || !y) return -1;
        return PyObject_RichCompareBool(x.get(), y.get(), Py_LT);
    }

  private:
    enum class Kind : unsigned char { integer, real, host };

    static HostNumber integer(long long v) noexcept {
        HostNumber n;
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

    static HostNumber host_op(const HostNumber& a, const HostNumber& b,
                              PyObject* (*op)(PyObject*, PyObject*)) noexcept {
        Ref x = a.object();
        Ref y = b.object();
        if (!x || !y) return host({});
        return host(Ref::steal(op(x.get(), y.get())));
    }

    Kind kind_ = Kind::host;
    long long int_ = 0;
    double real_ = 0.0;
    Ref host_;
};

}  // namespace quaymark::binding
