// Pending signals in long calls. A loop whose length the caller controls asks the host, about
// once a millisecond of work, whether a signal is pending, so that Ctrl-C (or whatever a signal
// handler raises) stops it as it stops Python code; a short call never asks.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace quaymark::binding {

class SignalCheck {
  public:
    // `stride`: the number of the loop's steps that take about a millisecond.
    explicit constexpr SignalCheck(std::uint32_t stride) noexcept
        : stride_(stride), left_(stride) {}

    // After one more step: false with the host's exception set when a handler raised.
    bool step() noexcept {
        if (--left_ != 0) return true;
        left_ = stride_;
        return PyErr_CheckSignals() == 0;
    }

    // After `n` more steps.
    bool steps(std::size_t n) noexcept {
        if (n < left_) {
            left_ -= static_cast<std::uint32_t>(n);
            return true;
        }
        left_ = stride_;
        return PyErr_CheckSignals() == 0;
    }

    // The check as a callable for the logic, which never includes Python.h.
    auto poll() noexcept {
        return [this] { return step(); };
    }

  private:
    std::uint32_t stride_;
    std::uint32_t left_;
};

// A scan over the characters of a text costs a nanosecond or so a character: a text this long
// is scanned in pieces of this length, asking between the pieces.
inline constexpr std::size_t kSignalPiece = std::size_t{1} << 20;

// For a scan over characters one at a time: whether index `i` is one at which to ask.
constexpr bool signal_due(std::size_t i) noexcept {
    return (i & (kSignalPiece - 1)) == kSignalPiece - 1;
}

}  // namespace quaymark::binding
