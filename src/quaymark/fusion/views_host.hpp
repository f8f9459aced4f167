// Reading the caller's views: the kind tests of fusion and the one reader of each view's first
// choice.
#pragma once

#include "../binding/protocols.hpp"
#include "../binding/ref.hpp"

namespace quaymark::fusion::host {

using binding::Ref;

// `view is None or isinstance(view, list)`, else the kind error.
inline bool expect_view(PyObject* view) noexcept {
    return view == Py_None || PyList_Check(view) || binding::kind_error("list", view);
}
inline bool expect_tuple(PyObject* v) noexcept {
    return PyTuple_Check(v) || binding::kind_error("tuple", v);
}
inline bool expect_str(PyObject* v) noexcept {
    return PyUnicode_Check(v) || binding::kind_error("str", v);
}

// Each view's first choice, as the loops of fusion read it:
//
//     for view in views:
//         if not view: continue
//         first = view[0]
//
// Every stage reads the views afresh through this reader rather than keeping what an earlier
// stage read: the views are the caller's lists, and between two stages a callback into the
// caller's code (a replaced `_spec_ok` or `has_consensus`, a registry's `is_registered`) may
// change them, as it may between the loops of the same code written in Python. What each stage
// tests of the first choice (its kind, its text) it tests itself, in its own order.
class FirstChoices {
  public:
    // `check_views`: each view must be None or a list (the consensus gate's kind test).
    explicit FirstChoices(PyObject* views, bool check_views = false) noexcept
        : walk_(views), check_views_(check_views) {}

    // 1 with the next view with candidates and its first candidate, 0 at the end, -1 with the
    // host's error set.
    int next(Ref& view, Ref& first) noexcept {
        for (;;) {
            const int more = walk_.next(view);
            if (more <= 0) return more;
            if (check_views_ && !expect_view(view.get())) return -1;
            const int has = binding::truth(view.get());
            if (has < 0) return -1;
            if (!has) continue;
            first = binding::item(view.get(), 0);
            return first ? 1 : -1;
        }
    }

  private:
    binding::Walk walk_;
    bool check_views_;
};

}  // namespace quaymark::fusion::host
