// What the edit distance's algorithms share: the machine word of their bit vectors, the test of
// a code point's place in a 256-entry table, and the budget of work between the host's polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quaymark::fusion::detail {

// Whether a code point has its own entry in the 256-entry match table.
template <class C>
constexpr bool in_table(C c) noexcept {
    if constexpr (sizeof(C) == 1) {
        return true;
    } else {
        return c < 256;
    }
}

using Word = std::uint64_t;

// What a computation that the host's poll stopped returns in place of a distance (no distance
// comes near it: one is at most the length of the longer text).
inline constexpr std::size_t stopped = ~std::size_t{0};

// The work between two polls, in word steps (one word of one column, a few tenths of a
// nanosecond to two nanoseconds each): a fraction of a millisecond to a millisecond.
inline constexpr std::size_t poll_stride = std::size_t{1} << 19;

// The poll of the calls without one: never stops, and compiles to nothing.
struct GoOn {
    constexpr bool operator()() const noexcept { return true; }
};

template <class Poll>
inline constexpr bool never_stops = std::is_same_v<std::remove_cv_t<Poll>, GoOn>;

// Counts the work done, and asks `poll` whether to go on each time another poll_stride word
// steps are done.
template <class Poll>
class Budget {
  public:
    explicit Budget(Poll& poll) noexcept : poll_(poll) {}

    // False when the host asks to stop.
    bool spend(std::size_t steps) {
        if constexpr (never_stops<Poll>) {
            (void)steps;
            return true;
        } else {
            if (steps < left_) {
                left_ -= steps;
                return true;
            }
            left_ = poll_stride;
            return static_cast<bool>(poll_());
        }
    }

  private:
    Poll& poll_;
    std::size_t left_ = poll_stride;
};

}  // namespace quaymark::fusion::detail
