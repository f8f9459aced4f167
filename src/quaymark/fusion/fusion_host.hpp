// The stages of quaymark.fusion as host operations, and the module state they share. Each stage
// lives in a file of its own: the category check (spec_ok_host.cpp), edit distance and the
// consensus gate (consensus_host.cpp), the fusion's outline with its single-view and
// no-consensus answers (fuse_host.cpp), stage 1 (candidate_sum_host.cpp), stage 2
// (positional_vote_host.cpp) and the capture key (group_key_host.cpp). module.cpp holds the
// state, the function declarations and the module body.
//
// Every call that Python code of this module would make through a name (`boxcode` and its
// members, a registry's `is_registered`, this module's own `_spec_ok` and `has_consensus`) is
// late-bound: looked up when it is made, and run directly only while the name finds what the
// module body bound to it.
#pragma once

#include "../binding/late_bound.hpp"
#include "../binding/ref.hpp"
#include "../boxcode/capi.hpp"

namespace quaymark::fusion::host {

using binding::Kept;
using binding::Ref;

struct State {
    const boxcode::Capi* boxcode = nullptr;

    binding::LateBound boxcode_module;  // the global `boxcode`
    binding::LateBound is_valid;        // and its members
    binding::LateBound is_valid_owner_code;
    binding::LateBound is_valid_size_type;
    binding::LateBound re_serial;
    binding::LateBound spec_ok;        // this module's `_spec_ok`
    binding::LateBound has_consensus;  // this module's `has_consensus`

    // The categories `_spec_ok` knows, in the order it compares them.
    Kept categories[4];
    Kept mode_single_view;
    Kept mode_no_consensus;
    Kept mode_candidate_sum;
    Kept mode_positional_vote;
    Kept empty_result;  // ("", 0.0, False, "empty")
    Kept head_slice;    // slice(None, 4): the owner code of a number
    Kept empty_text;    // ""
    // Names of host operations, interned once.
    Kept fullmatch;
    Kept sort;
    Kept getitem;
    Kept key_kw;  // ("key",)
    Kept os;
    Kept path;
    Kept basename;
    Kept splitext;
    Kept re;
    Kept match;
    Kept group;
    Kept key_pattern;  // the capture-key pattern text
    Kept zero;
    Kept one;
};
extern State g_state;

// ---- spec_ok_host.cpp ----

// `_spec_ok(category, text, registry)`.
Ref spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept;
// `_spec_ok(category, text, registry)` as the module's code calls it: through its global.
Ref call_spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept;
// `bool(_spec_ok(category, text, registry))`, likewise.
int spec_ok_truth(PyObject* category, PyObject* text, PyObject* registry) noexcept;

// ---- consensus_host.cpp ----

// `edit_distance(a, b)`: the distance, or -1 with the host's error set.
Py_ssize_t distance(PyObject* a, PyObject* b) noexcept;
// `has_consensus(views, max_ratio)`: 1, 0, or -1 with the host's error set.
int consensus(PyObject* views, PyObject* max_ratio) noexcept;
// `has_consensus(views, max_ratio)` as the module's code calls it: through its global.
int call_has_consensus(PyObject* views, PyObject* max_ratio) noexcept;

// ---- fuse_host.cpp, candidate_sum_host.cpp, positional_vote_host.cpp ----

// `fuse_candidates(views, category, registry, require_consensus, max_ratio)`.
Ref fuse(PyObject* views, PyObject* category, PyObject* registry, PyObject* require_consensus,
         PyObject* max_ratio) noexcept;
// Stage 1, and stage 2 when no ranked text passes `_spec_ok`. `n_views`: the views with
// candidates.
Ref candidate_sum(PyObject* views, Py_ssize_t n_views, PyObject* category,
                  PyObject* registry) noexcept;
// Stage 2.
Ref positional_vote(PyObject* views, PyObject* category, PyObject* registry) noexcept;
// The result tuple (text, confidence, spec_ok, mode).
Ref fusion_result(PyObject* text, double confidence, PyObject* ok, PyObject* mode) noexcept;

// ---- group_key_host.cpp ----

// `group_key(file_name)`.
Ref group_key(PyObject* file_name) noexcept;

}  // namespace quaymark::fusion::host
