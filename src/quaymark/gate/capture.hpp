// One capture as the reader holds it after reading the recogniser's output: each image's
// candidates for the two fields, normalised, merged and ranked, and its usable fragments.
//
// The candidates of all images sit in one pool per field, each image owning a run of it, so
// that a capture of a few images of a few candidates needs no allocation. `Extra` is what the
// caller keeps beside each candidate (the host's own objects, for instance); the rules never
// look at it.
#pragma once

#include "../fusion/small_vector.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quaymark::gate {

using fusion::SmallVector;

// Log probabilities are capped into [kFloor, 0.0]; NaN and values that are not numbers sit
// below the floor, so that they rank below every number.
inline constexpr double kFloor = -100.0;
inline constexpr double kNotANumber = -101.0;

// A float log probability as the rules count it.
constexpr double capped(double lp) noexcept {
    if (std::isnan(lp)) return kNotANumber;
    if (lp > 0.0) return 0.0;
    if (lp < kFloor) return kFloor;
    return lp;
}

// log(exp(a) + exp(b)), the larger first, capped at 0.0.
inline double add_log(double a, double b) noexcept {
    if (a < b) std::swap(a, b);
    const double total = a + std::log1p(std::exp(b - a));
    return total > 0.0 ? 0.0 : total;
}

template <class Extra>
struct Candidate {
    Text text;
    double lp = 0.0;
    std::uint32_t met = 0;  // its place among the image's texts in the order they were met
    Extra extra;
};

struct Fragment {
    bool serial;  // of the serial category (else of the owner code's)
    Text text;    // normalised
};

struct ImageSpan {
    std::size_t numbers_begin = 0, numbers_end = 0;
    std::size_t sizes_begin = 0, sizes_end = 0;
    std::size_t fragments_begin = 0, fragments_end = 0;
    // The recogniser's own first choice of a number among the candidates (its best-ranked one
    // before spellings that normalise alike add up), or -1.
    std::ptrdiff_t first_choice = -1;
};

// `v.push_back(x)`, throwing std::bad_alloc when the heap is exhausted.
template <class V, class T>
void append(V& v, T&& x) {
    if (!v.push_back(std::forward<T>(x))) throw std::bad_alloc();
}

template <class Extra>
class Capture {
  public:
    using Item = Candidate<Extra>;

    SmallVector<Item, 32> numbers;
    SmallVector<Item, 16> sizes;
    SmallVector<Fragment, 8> fragments;
    SmallVector<ImageSpan, 8> images;

    std::size_t size() const noexcept { return images.size(); }
    void clear() noexcept {
        numbers.clear();
        sizes.clear();
        fragments.clear();
        images.clear();
    }
};

// Numbers for the distinct texts met, in the order met: the same text, the same number. The
// texts are held by address and must outlive the numbering.
class TextIds {
  public:
    std::size_t size() const noexcept { return texts_.size(); }

    // May throw std::bad_alloc.
    std::uint32_t of(const Text& text) {
        if (2 * (texts_.size() + 1) > capacity_) grow();
        const std::size_t mask = capacity_ - 1;
        for (std::size_t slot = hash_of(text) & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t held = slots_[slot];
            if (held == 0) {
                const auto id = static_cast<std::uint32_t>(texts_.size());
                append(texts_, &text);
                slots_[slot] = id + 1;
                return id;
            }
            if (*texts_[held - 1] == text) return held - 1;
        }
    }

  private:
    static constexpr std::size_t kInPlace = 64;

    void grow() {
        const std::size_t capacity = 2 * capacity_;
        if (!bigger_.resize(capacity)) throw std::bad_alloc();
        for (std::size_t i = 0; i < capacity; ++i) bigger_[i] = 0;
        for (std::size_t id = 0; id < texts_.size(); ++id) {
            std::size_t slot = hash_of(*texts_[id]) & (capacity - 1);
            while (bigger_[slot] != 0) slot = (slot + 1) & (capacity - 1);
            bigger_[slot] = static_cast<std::uint32_t>(id + 1);
        }
        slots_ = bigger_.begin();
        capacity_ = capacity;
    }

    SmallVector<const Text*, 32> texts_;
    std::uint32_t in_place_[kInPlace] = {};  // an id + 1, or 0 for none
    std::uint32_t* slots_ = in_place_;
    std::size_t capacity_ = kInPlace;
    SmallVector<std::uint32_t, 1> bigger_;
};

// The candidates of one image for one field while they are read: a text met again is one
// reading whose probabilities add up (a NaN adds none, but two NaNs stay a NaN); at the end
// they are ranked by log probability, ties in the order the recogniser gave them.
template <class Pool>
class CandidateRun {
    using Item = std::remove_reference_t<decltype(std::declval<Pool&>()[0])>;

  public:
    explicit CandidateRun(Pool& pool) noexcept : pool_(pool), begin_(pool.size()) {}

    std::size_t begin() const noexcept { return begin_; }

    // The candidate of `text` and `lp`; `extra` is kept only for a text not met before. May
    // throw std::bad_alloc.
    template <class Extra>
    void add(Text&& text, double lp, Extra&& extra) {
        std::ptrdiff_t found = find(text);
        if (found < 0) {
            found = static_cast<std::ptrdiff_t>(pool_.size());
            if (index_) index_->emplace(hash_of(text), pool_.size());
            // Made in place: a candidate is large enough for its moves to count.
            if (!pool_.resize(pool_.size() + 1)) throw std::bad_alloc();
            Item& item = pool_.back();
            item.text = std::move(text);
            item.lp = lp;
            item.met = static_cast<std::uint32_t>(pool_.size() - 1 - begin_);
            item.extra = std::forward<Extra>(extra);
            if (!index_ && pool_.size() - begin_ > kLinear) build_index();
        } else {
            double& held = pool_[static_cast<std::size_t>(found)].lp;
            if (lp != kNotANumber || held == kNotANumber)
                held = held == kNotANumber ? lp : add_log(held, lp);
        }
        // The recogniser's first choice: the candidate it gave the best probability on its own,
        // the earlier on a tie.
        if (first_met_ < 0 || lp > first_lp_) {
            first_met_ = static_cast<std::ptrdiff_t>(pool_[static_cast<std::size_t>(found)].met);
            first_lp_ = lp;
        }
    }

    // Ranks the run: log probability descending, ties in the order given. The index of the
    // recogniser's first choice in the pool, or -1 when the run is empty.
    std::ptrdiff_t rank() {
        auto* first = pool_.begin() + begin_;
        auto* last = pool_.end();
        auto before = [](const auto& a, const auto& b) { return a.lp > b.lp; };
        if (last - first <= 32) {
            for (auto* i = first + 1; i < last; ++i) {
                for (auto* j = i; j > first && before(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
            }
        } else {
            std::stable_sort(first, last, before);
        }
        for (auto* i = first; i < last; ++i) {
            if (static_cast<std::ptrdiff_t>(i->met) == first_met_)
                return static_cast<std::ptrdiff_t>(i - pool_.begin());
        }
        return -1;
    }

  private:
    // Beyond this many texts, a table finds a text met before.
    static constexpr std::size_t kLinear = 32;

    std::ptrdiff_t find(const Text& text) const {
        if (index_) {
            auto [it, end] = index_->equal_range(hash_of(text));
            for (; it != end; ++it)
                if (pool_[it->second].text == text) return static_cast<std::ptrdiff_t>(it->second);
            return -1;
        }
        for (std::size_t j = begin_; j < pool_.size(); ++j)
            if (pool_[j].text == text) return static_cast<std::ptrdiff_t>(j);
        return -1;
    }
    void build_index() {
        index_.emplace();
        for (std::size_t j = begin_; j < pool_.size(); ++j)
            index_->emplace(hash_of(pool_[j].text), j);
    }

    Pool& pool_;
    std::size_t begin_;
    std::ptrdiff_t first_met_ = -1;
    double first_lp_ = kNotANumber;
    std::optional<std::unordered_multimap<std::size_t, std::size_t>> index_;
};

}  // namespace quaymark::gate
