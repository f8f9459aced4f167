// Stage 2 of fusion on the caller's views: a per-position vote among the first choices of the
// most common length (positional_vote.hpp), weighted by their probabilities.
#include "../binding/number.hpp"
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "fusion_host.hpp"
#include "positional_vote.hpp"
#include "small_vector.hpp"
#include "views_host.hpp"

#include <algorithm>

namespace quaymark::fusion::host {
namespace {

//     for view in views:
//         if not view: continue
//         first = view[0]; (a tuple)
//         text, _ = first; (a str)
//         lengths[len(text)] += 1
//     length = lengths.most_common(1)[0][0]     # ties to the length met first
bool common_length(PyObject* views, Py_ssize_t& length) noexcept {
    CommonLength lengths;
    FirstChoices choices(views);
    for (Ref view, first;;) {
        const int more = choices.next(view, first);
        if (more <= 0) {
            if (more < 0) return false;
            break;
        }
        if (!expect_tuple(first.get())) return false;
        Ref text, lp;
        if (!binding::unpack_pair(first.get(), text, lp) || !expect_str(text.get())) return false;
        const Py_ssize_t n = binding::length(text.get());
        if (n < 0) return false;
        if (!lengths.add(static_cast<std::size_t>(n))) return PyErr_NoMemory(), false;
    }
    if (lengths.empty()) {
        // Counter().most_common(1)[0]
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return false;
    }
    length = static_cast<Py_ssize_t>(lengths.most_common());
    return true;
}

struct Voter {
    Ref text;
    double weight;
};
using Voters = SmallVector<Voter, 8>;

// The vote of exact strs, on their code points.
Ref vote_on_code_points(Voters& voters, std::size_t length, PyObject* category,
                        PyObject* registry) noexcept {
    struct Text {
        int kind;
        const void* data;
    };
    SmallVector<Text, 8> texts;
    SmallVector<double, 8> weights;
    SmallVector<VoteSlot, 8> slots;
    SmallVector<char32_t, 64> winners;
    for (Voter& v : voters) {
        PyObject* t = v.text.get();
        if (!texts.push_back({PyUnicode_KIND(t), PyUnicode_DATA(t)}) ||
            !weights.push_back(v.weight))
            return Ref::steal(PyErr_NoMemory());
    }
    if (!slots.resize(voters.size()) || !winners.resize(length))
        return Ref::steal(PyErr_NoMemory());
    // A position costs a few nanoseconds a voter.
    binding::SignalCheck signals(
        static_cast<std::uint32_t>(200000 / std::max<std::size_t>(voters.size(), 1) + 1));
    double conf;
    if (!vote_positions(
            length, voters.size(), weights.begin(),
            [&texts](std::size_t v, std::size_t i) {
                return static_cast<char32_t>(
                    PyUnicode_READ(texts[v].kind, texts[v].data, static_cast<Py_ssize_t>(i)));
            },
            slots.begin(), winners.begin(), conf, signals.poll()))
        return {};
    Ref voted = binding::make_text(winners.begin(), length);
    if (!voted) return {};
    Ref ok = call_spec_ok(category, voted.get(), registry);
    if (!ok) return {};
    return fusion_result(voted.get(), conf, ok.get(), g_state.mode_positional_vote.get());
}

// The highest-weighted key of a vote, the first of equal weights (`max(position,
// key=position.get)`); borrowed.
PyObject* heaviest(PyObject* position) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value, *best = nullptr;
    double most = 0.0;
    while (PyDict_Next(position, &pos, &key, &value)) {
        const double w = PyFloat_AS_DOUBLE(value);
        if (!best || w > most) {
            best = key;
            most = w;
        }
    }
    if (!best) PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
    return best;
}

// The vote when a voter's text is not an exact str: its length and items are what the host's
// `len` and iteration give, each position a mapping of those items (by the host's hashing and
// equality) to their summed weights, the winners joined as the host joins texts.
Ref vote_on_items(Voters& voters, Py_ssize_t length, PyObject* category,
                  PyObject* registry) noexcept {
    Ref votes = Ref::steal(PyList_New(length));
    if (!votes) return {};
    for (Py_ssize_t i = 0; i < length; ++i) {
        Ref position = Ref::steal(PyDict_New());
        if (!position) return {};
        PyList_SET_ITEM(votes.get(), i, position.release());
    }
    binding::SignalCheck signals(16384);
    for (Voter& v : voters) {
        Ref items = Ref::steal(PyObject_GetIter(v.text.get()));
        if (!items) return {};
        for (Py_ssize_t i = 0;; ++i) {
            if (!signals.step()) return {};
            Ref ch = Ref::steal(PyIter_Next(items.get()));
            if (!ch) {
                if (PyErr_Occurred()) return {};
                break;
            }
            if (i >= length) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return {};
            }
            // votes[i][ch] += w
            PyObject* position = PyList_GET_ITEM(votes.get(), i);
            PyObject* total = PyDict_GetItemWithError(position, ch.get());
            if (!total && PyErr_Occurred()) return {};
            const double sum = (total ? PyFloat_AS_DOUBLE(total) : 0.0) + v.weight;
            Ref value = Ref::steal(PyFloat_FromDouble(sum));
            if (!value || PyDict_SetItem(position, ch.get(), value.get()) < 0) return {};
        }
    }
    Ref winners = Ref::steal(PyList_New(length));
    if (!winners) return {};
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject* winner = heaviest(PyList_GET_ITEM(votes.get(), i));
        if (!winner) return {};
        PyList_SET_ITEM(winners.get(), i, Ref::borrow(winner).release());
    }
    Ref voted = Ref::steal(PyUnicode_Join(g_state.empty_text.get(), winners.get()));
    if (!voted) return {};
    Ref ok = call_spec_ok(category, voted.get(), registry);
    if (!ok) return {};
    double conf = 0.0;
    if (length > 0) {
        // zip(votes, voted): the positions against the characters of the joined text.
        const Py_ssize_t n = std::min(length, PyUnicode_GET_LENGTH(voted.get()));
        double shares = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* position = PyList_GET_ITEM(votes.get(), i);
            double sum = 0.0;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(position, &pos, &key, &value)) sum += PyFloat_AS_DOUBLE(value);
            double share = 0.0;
            if (sum != 0.0) {
                Ref ch = Ref::steal(PyUnicode_Substring(voted.get(), i, i + 1));
                if (!ch) return {};
                PyObject* w = PyDict_GetItemWithError(position, ch.get());
                if (!w && PyErr_Occurred()) return {};
                share = (w ? PyFloat_AS_DOUBLE(w) : 0.0) / sum;
            }
            shares += share;
        }
        conf = shares / static_cast<double>(length);
    }
    return fusion_result(voted.get(), conf, ok.get(), g_state.mode_positional_vote.get());
}

}  // namespace

//     for view in views:
//         if not view: continue
//         text, lp = view[0]
//         if len(text) != length: continue
//         weight = exp(min(lp, 0.0)), and a vote at every position
Ref positional_vote(PyObject* views, PyObject* category, PyObject* registry) noexcept {
    Py_ssize_t length = 0;
    if (!common_length(views, length)) return {};

    Voters voters;
    bool code_points = true;
    FirstChoices choices(views);
    for (Ref view, first;;) {
        const int more = choices.next(view, first);
        if (more <= 0) {
            if (more < 0) return {};
            break;
        }
        Ref text, lp;
        if (!binding::unpack_pair(first.get(), text, lp)) return {};
        const Py_ssize_t n = binding::length(text.get());
        if (n < 0) return {};
        if (n != length) continue;
        double w;
        if (!binding::capped_exp(lp.get(), w)) return {};
        code_points = code_points && PyUnicode_CheckExact(text.get());
        if (!voters.push_back({std::move(text), w})) return Ref::steal(PyErr_NoMemory());
    }
    if (code_points) {
        if (length > 0 && voters.empty()) {
            PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
            return {};
        }
        return vote_on_code_points(voters, static_cast<std::size_t>(length), category, registry);
    }
    return vote_on_items(voters, length, category, registry);
}

}  // namespace quaymark::fusion::host
