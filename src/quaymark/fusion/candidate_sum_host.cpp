// Stage 1 of fusion on the caller's views: each distinct text's log probabilities relative to
// each view's first choice are summed, the texts ranked (candidate_sum.hpp), and the best one
// that passes `_spec_ok` is the answer.
#include "../binding/number.hpp"
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "candidate_sum.hpp"
#include "fusion_host.hpp"
#include "small_vector.hpp"
#include "views_host.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace quaymark::fusion::host {
namespace {

using binding::HostNumber;

// Each distinct text of stage 1 with its sum and count, in the order first met.
struct Entry {
    Ref text;
    Py_hash_t hash = -1;
    HostNumber s;
    Py_ssize_t seen = 0;
};

// The distinct texts of stage 1, in the order first met. Exact strs are found by their hash and
// code points, in place while there are few and through an open-addressing index of positions
// beyond, so that the table grows linearly with the candidates and makes no host object per
// text; any other text makes the table index every text by the host's own mapping, so that the
// host's hashing and equality decide.
class ScoreTable {
  public:
    std::size_t size() const noexcept { return entries_.size(); }
    Entry& operator[](std::size_t i) noexcept { return entries_[i]; }

    // The entry of `text`, added (0.0, 0) when new; null with the host's error set (an
    // unhashable text, no memory).
    Entry* find_or_add(PyObject* text) noexcept {
        if (!host_index_ && PyUnicode_CheckExact(text)) {
            const Py_hash_t hash = PyObject_Hash(text);
            if (hash == -1 || !binding::ready(text)) return nullptr;
            if (slots_.empty()) {
                for (Entry& e : entries_) {
                    if (e.hash == hash && binding::same_text(e.text.get(), text)) return &e;
                }
                if (entries_.size() < kInPlace) return add(text, hash);
                if (!reindex(kInPlace * 4)) return nullptr;
            }
            const std::size_t mask = slots_.size() - 1;
            for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
                const std::uint32_t slot = slots_[i];
                if (slot == kEmpty) {
                    Entry* e = add(text, hash);
                    if (!e) return nullptr;
                    slots_[i] = static_cast<std::uint32_t>(entries_.size() - 1);
                    // At most half full: a search ends soon at an empty slot.
                    if (2 * entries_.size() > slots_.size() && !reindex(slots_.size() * 2))
                        return nullptr;
                    return &entries_.back();
                }
                Entry& e = entries_[slot];
                if (e.hash == hash && binding::same_text(e.text.get(), text)) return &e;
            }
        }
        if (!host_index_ && !build_host_index()) return nullptr;
        if (PyObject* pos = PyDict_GetItemWithError(host_index_.get(), text))
            return &entries_[PyLong_AsSize_t(pos)];
        if (PyErr_Occurred()) return nullptr;
        Ref pos = Ref::steal(PyLong_FromSize_t(entries_.size()));
        if (!pos || PyDict_SetItem(host_index_.get(), text, pos.get()) < 0) return nullptr;
        return add(text, -1);
    }

  private:
    static constexpr std::size_t kInPlace = 16;
    static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

    Entry* add(PyObject* text, Py_hash_t hash) noexcept {
        if (!entries_.push_back(Entry{Ref::borrow(text), hash, HostNumber::real(0.0), 0})) {
            PyErr_NoMemory();
            return nullptr;
        }
        return &entries_.back();
    }

    // The index of every entry in a table of `size` slots (a power of two).
    bool reindex(std::size_t size) noexcept {
        try {
            slots_.assign(size, kEmpty);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        const std::size_t mask = size - 1;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
            while (slots_[i] != kEmpty) i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(k);
        }
        return true;
    }

    bool build_host_index() noexcept {
        host_index_ = Ref::steal(PyDict_New());
        if (!host_index_) return false;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Ref pos = Ref::steal(PyLong_FromSize_t(i));
            if (!pos || PyDict_SetItem(host_index_.get(), entries_[i].text.get(), pos.get()) < 0)
                return false;
        }
        return true;
    }

    SmallVector<Entry, 32> entries_;
    std::vector<std::uint32_t> slots_;  // positions in entries_, or kEmpty
    Ref host_index_;
};

//     for view in views:
//         if not view: continue
//         first = view[0]; (a tuple)
//         _, first_lp = first
//         best = float(first_lp)
//         for candidate in view:
//             (a tuple); text, lp = candidate
//             score[text] += lp - best
//             seen_in[text] += 1
bool accumulate(PyObject* views, ScoreTable& table) noexcept {
    FirstChoices choices(views);
    for (Ref view, first;;) {
        const int more = choices.next(view, first);
        if (more <= 0) return more == 0;
        if (!expect_tuple(first.get())) return false;
        Ref first_text, first_lp;
        double best;
        if (!binding::unpack_pair(first.get(), first_text, first_lp) ||
            !binding::as_double(first_lp.get(), best))
            return false;
        const HostNumber relative_to = HostNumber::real(best);
        binding::Walk candidates(view.get());
        for (Ref candidate;;) {
            const int again = candidates.next(candidate);
            if (again <= 0) {
                if (again < 0) return false;
                break;
            }
            if (!expect_tuple(candidate.get())) return false;
            Ref text, lp;
            if (!binding::unpack_pair(candidate.get(), text, lp)) return false;
            // The entry is looked up (and made) before the difference is taken.
            Entry* e = table.find_or_add(text.get());
            if (!e) return false;
            if (PyFloat_CheckExact(lp.get()) && e->s.is_real()) {
                e->s.set_real_value(e->s.real_value() + (PyFloat_AS_DOUBLE(lp.get()) - best));
            } else {
                const HostNumber relative = HostNumber::of(lp.get()) - relative_to;
                if (relative.failed()) return false;
                e->s += relative;
                if (e->s.failed()) return false;
            }
            e->seen += 1;
        }
    }
}

// The ascending order of the keys -(s - 3.0 * (n_views - seen)), stable. Plain keys without a
// NaN are sorted here; any other set of keys by the host's own sort.
bool rank(ScoreTable& table, Py_ssize_t n_views, SmallVector<std::size_t, 32>& order) noexcept {
    const std::size_t n = table.size();
    SmallVector<double, 32> keys;
    if (!keys.resize(n) || !order.resize(n)) return PyErr_NoMemory(), false;
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) {
        const Entry& e = table[i];
        plain = e.s.is_real();
        if (plain) keys[i] = ranking_key(e.s.real_value(), missing_penalty(n_views, e.seen));
    }
    if (plain && orderable(keys.begin(), n)) {
        stable_order(keys.begin(), n, order.begin());
        return true;
    }
    Ref key_list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    Ref positions = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!key_list || !positions) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = table[i];
        const HostNumber penalty = HostNumber::real(missing_penalty(n_views, e.seen));
        Ref key = (e.s - penalty).negated().object();
        Ref pos = Ref::steal(PyLong_FromSize_t(i));
        if (!key || !pos) return false;
        PyList_SET_ITEM(key_list.get(), static_cast<Py_ssize_t>(i), key.release());
        PyList_SET_ITEM(positions.get(), static_cast<Py_ssize_t>(i), pos.release());
    }
    // positions.sort(key=key_list.__getitem__): the host compares the keys with `<` only.
    Ref getitem = Ref::steal(PyObject_GetAttr(key_list.get(), g_state.getitem.get()));
    if (!getitem) return false;
    PyObject* args[] = {positions.get(), getitem.get()};
    Ref sorted =
        Ref::steal(PyObject_VectorcallMethod(g_state.sort.get(), args, 1, g_state.key_kw.get()));
    if (!sorted) return false;
    for (std::size_t i = 0; i < n; ++i)
        order[i] = PyLong_AsSize_t(PyList_GET_ITEM(positions.get(), static_cast<Py_ssize_t>(i)));
    return true;
}

// `exp(s / max(seen, 1))`, before the cap at 1.0.
bool mean_exp(const Entry& e, double& out) noexcept {
    if (e.s.is_real()) return binding::exp_of(mean_relative_lp(e.s.real_value(), e.seen), out);
    Ref value = e.s.divided_by(std::max<Py_ssize_t>(e.seen, 1)).object();
    return value && binding::exp_of(value.get(), out);
}

}  // namespace

Ref candidate_sum(PyObject* views, Py_ssize_t n_views, PyObject* category,
                  PyObject* registry) noexcept {
    ScoreTable table;
    if (!accumulate(views, table)) return {};
    SmallVector<std::size_t, 32> order;
    if (!rank(table, n_views, order)) return {};
    for (std::size_t k = 0; k < table.size(); ++k) {
        Entry& e = table[order[k]];
        const int ok = spec_ok_truth(category, e.text.get(), registry);
        if (ok < 0) return {};
        if (!ok) continue;
        double conf;
        if (!mean_exp(e, conf)) return {};
        return fusion_result(e.text.get(), cap_confidence(conf), Py_True,
                             g_state.mode_candidate_sum.get());
    }
    return positional_vote(views, category, registry);
}

}  // namespace quaymark::fusion::host
