// Iterators whose steps are C++: what a generator function of Python code hands its caller, for
// a function of the package that gives its results one at a time (a stream read as it comes).
//
// The object behaves as a generator does where a caller can tell: `iter(it) is it`, each
// `next` runs the steps up to the next item, an error ends the iteration (later calls raise
// StopIteration), and a step that reaches the same iterator again (a callback calling `next`
// on it) raises "ValueError: generator already executing".
#pragma once

#include "ref.hpp"

#include <memory>

namespace quaymark::binding {

// What an iterator runs: its state and the step to the next item.
class Steps {
  public:
    Steps() noexcept = default;
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    virtual ~Steps() = default;

    // The next item: 1 with `out` set, 0 at the end, -1 with the host's error set. May throw
    // std::bad_alloc: the iterator turns it into the host's MemoryError.
    virtual int next(Ref& out) = 0;
    // Visits every host object the steps hold that could take part in a reference cycle.
    virtual int traverse(visitproc visit, void* arg) const noexcept = 0;
};

// A class of such iterators, made once by a module body.
class IteratorType {
  public:
    // Makes the class: `name` is the dotted name (the last part its `__name__`, the rest its
    // `__module__`). False with the host's error set.
    bool define(const char* name, const char* doc) noexcept;

    // A new iterator running `steps`. Null with the host's error set (the steps are dropped).
    Ref make(std::unique_ptr<Steps> steps) const noexcept;

  private:
    PyTypeObject* type_ = nullptr;  // kept for the process
};

}  // namespace quaymark::binding
