// Edit distance on host values and the consensus gate.
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "edit_distance.hpp"
#include "fusion_host.hpp"
#include "small_vector.hpp"
#include "views_host.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <vector>

namespace quaymark::fusion::host {
namespace {

// Two exact, ready strs. Equal texts cost one scan of their common prefix. Long texts ask for
// pending signals as they go (the distance polls about once a millisecond of its work): -1 with
// the host's exception set when a handler raised. May throw std::bad_alloc (a long pattern).
Py_ssize_t text_distance(PyObject* a, PyObject* b) {
    return binding::visit_text(a, [b](auto sa) {
        return binding::visit_text(b, [sa](auto sb) -> Py_ssize_t {
            if (sa.size() + sb.size() <= 4096)
                return static_cast<Py_ssize_t>(edit_distance(sa, sb));
            const auto d = edit_distance(sa, sb, [] { return PyErr_CheckSignals() == 0; });
            return d ? static_cast<Py_ssize_t>(*d) : -1;
        });
    });
}

// Any other values, by the host's operations as the row-by-row Python code performs them:
// `a == b`, `len(b)`, one pass over `a`, one pass over `b` for every item of `a`, and `==` of
// the items (whose truth decides the cost). May throw std::bad_alloc.
Py_ssize_t generic_distance(PyObject* a, PyObject* b) {
    const int same = binding::equals(a, b);
    if (same != 0) return same < 0 ? -1 : 0;
    const Py_ssize_t nb = PyObject_Length(b);
    if (nb < 0) return -1;
    std::vector<Py_ssize_t> previous(static_cast<std::size_t>(nb) + 1);
    for (Py_ssize_t j = 0; j <= nb; ++j) previous[static_cast<std::size_t>(j)] = j;
    std::vector<Py_ssize_t> current;
    Ref items_a = Ref::steal(PyObject_GetIter(a));
    if (!items_a) return -1;
    binding::SignalCheck signals(16384);
    for (Py_ssize_t i = 1;; ++i) {
        Ref char_a = Ref::steal(PyIter_Next(items_a.get()));
        if (!char_a) break;
        current.assign(1, i);
        Ref items_b = Ref::steal(PyObject_GetIter(b));
        if (!items_b) return -1;
        for (std::size_t j = 1;; ++j) {
            Ref char_b = Ref::steal(PyIter_Next(items_b.get()));
            if (!char_b) break;
            const int match = binding::equals(char_a.get(), char_b.get());
            if (match < 0 || !signals.step()) return -1;
            if (j >= previous.size()) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return -1;
            }
            current.push_back(
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (match ? 0 : 1)}));
        }
        if (PyErr_Occurred()) return -1;
        previous.swap(current);
    }
    if (PyErr_Occurred()) return -1;
    return previous.back();
}

// `max(int(len(reference) * max_ratio), 1)`, clamped to what a distance can reach.
bool consensus_limit(PyObject* reference, PyObject* max_ratio, long long& limit) noexcept {
    const Py_ssize_t n = binding::length(reference);
    if (n < 0) return false;
    if (PyFloat_CheckExact(max_ratio)) {
        const double product = static_cast<double>(n) * PyFloat_AS_DOUBLE(max_ratio);
        if (std::isnan(product)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            return false;
        }
        if (std::isinf(product)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            return false;
        }
        const double whole = std::trunc(product);
        limit = whole < 1.0 ? 1 : whole >= 0x1p62 ? LLONG_MAX : static_cast<long long>(whole);
        return true;
    }
    Ref length = Ref::steal(PyLong_FromSsize_t(n));
    if (!length) return false;
    Ref product = Ref::steal(PyNumber_Multiply(length.get(), max_ratio));
    if (!product) return false;
    Ref whole = Ref::steal(PyNumber_Long(product.get()));
    if (!whole) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    limit = overflow > 0 ? LLONG_MAX : (overflow < 0 || v < 1) ? 1 : v;
    return true;
}

// Everything but two short 1-byte strs, kept out of line: its frame and spills stay off the
// short path.
[[gnu::noinline]] Py_ssize_t any_distance(PyObject* a, PyObject* b) noexcept {
    try {
        if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
            if (!binding::ready(a) || !binding::ready(b)) return -1;
            return text_distance(a, b);
        }
        return generic_distance(a, b);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

}  // namespace

Py_ssize_t distance(PyObject* a, PyObject* b) noexcept {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (a == b) return 0;
#if defined(__SSE2__)
        // Two readings of a number or a code, as most calls compare.
        if (binding::is_ready(a) && binding::is_ready(b) &&
            PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND &&
            PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND && PyUnicode_GET_LENGTH(a) <= 16 &&
            PyUnicode_GET_LENGTH(b) <= 16)
            return static_cast<Py_ssize_t>(detail::short_distance(
                {PyUnicode_1BYTE_DATA(a), static_cast<std::size_t>(PyUnicode_GET_LENGTH(a))},
                {PyUnicode_1BYTE_DATA(b), static_cast<std::size_t>(PyUnicode_GET_LENGTH(b))}));
#endif
    }
    return any_distance(a, b);
}

//     for view in views:
//         (view is None or a list); if not view: continue
//         first = view[0]; (first is None or a tuple)
//         text = first[0]; (text is None or a str)
//         tops.append(text)
//     every top within the limit of the first one
int consensus(PyObject* views, PyObject* max_ratio) noexcept {
    SmallVector<Ref, 8> tops;
    FirstChoices choices(views, true);
    for (Ref view, first;;) {
        const int more = choices.next(view, first);
        if (more <= 0) {
            if (more < 0) return -1;
            break;
        }
        if (first.get() != Py_None && !expect_tuple(first.get())) return -1;
        Ref text = binding::item(first.get(), 0);
        if (!text || (text.get() != Py_None && !expect_str(text.get()))) return -1;
        if (!tops.push_back(std::move(text))) return PyErr_NoMemory(), -1;
    }
    if (tops.size() < 2) return 1;
    PyObject* reference = tops[0].get();
    long long limit;
    if (!consensus_limit(reference, max_ratio, limit)) return -1;
    for (std::size_t k = 1; k < tops.size(); ++k) {
        const Py_ssize_t d = distance(reference, tops[k].get());
        if (d < 0) return -1;
        if (d > limit) return 0;
    }
    return 1;
}

int call_has_consensus(PyObject* views, PyObject* max_ratio) noexcept {
    return g_state.has_consensus.test([&] { return consensus(views, max_ratio); },
                                      {views, max_ratio});
}

}  // namespace quaymark::fusion::host
