// Box geometry: the box layout and reading order.
#pragma once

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

}  // namespace quaymark::merge
