// Box geometry on doubles: the box layout, centres, the float square and reading order.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>

namespace quaymark::merge {

// A box is (x1, y1, x2, y2) in image coordinates, y growing downwards; items after the fourth
// are ignored.
inline constexpr std::size_t kLeft = 0;
inline constexpr std::size_t kTop = 1;
inline constexpr std::size_t kRight = 2;
inline constexpr std::size_t kBottom = 3;

// Text is vertical exactly when its box is strictly taller than wide; it is then read top to
// bottom and ordered by the top edge, otherwise left to right by the left edge.
constexpr std::size_t reading_key(bool vertical) noexcept {
    return vertical ? kTop : kLeft;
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

}  // namespace quaymark::merge
