// The outline of `fuse_candidates`: no view, one view, the consensus gate and its refusal, then
// the stages.
#include "../binding/number.hpp"
#include "../binding/protocols.hpp"
#include "fusion_host.hpp"
#include "small_vector.hpp"
#include "views_host.hpp"

namespace quaymark::fusion::host {
namespace {

// Views with candidates, held while callbacks run.
using ViewList = SmallVector<Ref, 8>;

//     for text, lp in view:
//         if _spec_ok(category, text, registry): return text, exp(min(lp, 0.0)), True, mode
//     text, lp = view[0]
//     return text, exp(min(lp, 0.0)), False, mode
Ref single_view(PyObject* view, PyObject* category, PyObject* registry) noexcept {
    binding::Walk walk(view);
    for (Ref candidate;;) {
        const int more = walk.next(candidate);
        if (more <= 0) {
            if (more < 0) return {};
            break;
        }
        Ref text, lp;
        if (!binding::unpack_pair(candidate.get(), text, lp)) return {};
        const int ok = spec_ok_truth(category, text.get(), registry);
        if (ok < 0) return {};
        if (ok) {
            double conf;
            if (!binding::capped_exp(lp.get(), conf)) return {};
            return fusion_result(text.get(), conf, Py_True, g_state.mode_single_view.get());
        }
    }
    Ref first = binding::item(view, 0);
    Ref text, lp;
    double conf;
    if (!first || !binding::unpack_pair(first.get(), text, lp) ||
        !binding::capped_exp(lp.get(), conf))
        return {};
    return fusion_result(text.get(), conf, Py_False, g_state.mode_single_view.get());
}

// The views disagree: the first choice of the view whose first candidate has the highest log
// probability (the host's `>`, so the earlier view keeps a tie, and a NaN never wins).
Ref no_consensus(ViewList& nonempty, PyObject* category, PyObject* registry) noexcept {
    PyObject* best_view = nullptr;
    Ref best_lp;
    for (Ref& view : nonempty) {
        Ref first = binding::item(view.get(), 0);
        if (!first || !expect_tuple(first.get())) return {};
        Ref text, lp;
        if (!binding::unpack_pair(first.get(), text, lp)) return {};
        int better = 1;
        if (best_view) {
            if (PyFloat_CheckExact(lp.get()) && PyFloat_CheckExact(best_lp.get())) {
                better = PyFloat_AS_DOUBLE(lp.get()) > PyFloat_AS_DOUBLE(best_lp.get());
            } else {
                better = PyObject_RichCompareBool(lp.get(), best_lp.get(), Py_GT);
                if (better < 0) return {};
            }
        }
        if (better) {
            best_view = view.get();
            best_lp = std::move(lp);
        }
    }
    Ref first = binding::item(best_view, 0);
    Ref text, lp;
    double conf;
    if (!first || !binding::unpack_pair(first.get(), text, lp) ||
        !binding::capped_exp(lp.get(), conf))
        return {};
    Ref ok = call_spec_ok(category, text.get(), registry);
    if (!ok) return {};
    return fusion_result(text.get(), conf, ok.get(), g_state.mode_no_consensus.get());
}

}  // namespace

Ref fusion_result(PyObject* text, double confidence, PyObject* ok, PyObject* mode) noexcept {
    return binding::tuple_of(Ref::borrow(text), Ref::steal(PyFloat_FromDouble(confidence)),
                             Ref::borrow(ok), Ref::borrow(mode));
}

Ref fuse(PyObject* views, PyObject* category, PyObject* registry, PyObject* require_consensus,
         PyObject* max_ratio) noexcept {
    ViewList nonempty;
    binding::Walk walk(views);
    for (Ref view;;) {
        const int more = walk.next(view);
        if (more <= 0) {
            if (more < 0) return {};
            break;
        }
        if (!expect_view(view.get())) return {};
        const int has = binding::truth(view.get());
        if (has < 0) return {};
        if (has && !nonempty.push_back(std::move(view))) return Ref::steal(PyErr_NoMemory());
    }
    if (nonempty.empty()) return Ref::borrow(g_state.empty_result.get());
    if (nonempty.size() == 1) return single_view(nonempty[0].get(), category, registry);
    const int gate = PyObject_IsTrue(require_consensus);
    if (gate < 0) return {};
    if (gate) {
        const int agree = call_has_consensus(views, max_ratio);
        if (agree < 0) return {};
        if (!agree) return no_consensus(nonempty, category, registry);
    }
    return candidate_sum(views, static_cast<Py_ssize_t>(nonempty.size()), category, registry);
}

}  // namespace quaymark::fusion::host
