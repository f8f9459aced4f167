// Stage 2 of fusion on code points: a per-position vote among first choices of one length.
//
// Every voter casts, at each position, a vote for its character with its weight. A position's
// winner is the character of the highest total, ties to the one voted for first; its share is
// its total over the position's sum of totals (0.0 when that sum is 0.0). The confidence is the
// mean share (0.0 for no positions).
#pragma once

#include "small_vector.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <unordered_map>

namespace quaymark::fusion {

// The length the vote is held at: the most common of the first choices' lengths, ties to the
// one met first (as a Counter's most_common(1) gives it).
class CommonLength {
  public:
    // False when the heap is exhausted.
    bool add(std::size_t length) noexcept {
        if (index_) [[unlikely]]
            return add_indexed(length);
        for (Count& c : counts_) {
            if (c.length == length) {
                c.views += 1;
                return true;
            }
        }
        if (!counts_.push_back({length, 1})) return false;
        // Beyond a few lengths, a table finds a length met before.
        if (counts_.size() > kLinear) [[unlikely]]
            return build_index();
        return true;
    }
    bool empty() const noexcept { return counts_.empty(); }
    // When not empty.
    std::size_t most_common() const noexcept {
        std::size_t best = 0;
        for (std::size_t i = 1; i < counts_.size(); ++i) {
            if (counts_[i].views > counts_[best].views) best = i;
        }
        return counts_[best].length;
    }

  private:
    static constexpr std::size_t kLinear = 16;

    [[gnu::noinline]] bool add_indexed(std::size_t length) noexcept {
        try {
            const auto [it, added] = index_->try_emplace(length, counts_.size());
            if (!added) {
                counts_[it->second].views += 1;
                return true;
            }
            if (counts_.push_back({length, 1})) return true;
            index_->erase(it);
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    [[gnu::noinline]] bool build_index() noexcept {
        try {
            index_.emplace();
            for (std::size_t i = 0; i < counts_.size(); ++i) index_->emplace(counts_[i].length, i);
            return true;
        } catch (const std::bad_alloc&) {
            index_.reset();
            return false;
        }
    }

    struct Count {
        std::size_t length;
        std::size_t views;
    };
    SmallVector<Count, 8> counts_;
    std::optional<std::unordered_map<std::size_t, std::size_t>> index_;
};

struct VoteSlot {
    char32_t ch;
    double total;
};

struct PositionVote {
    char32_t winner;
    double share;
};

// The vote at one position. `char_of(v)` is the character of voter v there and `weight[v]` its
// weight; `slots` has room for one slot per voter.
template <class CharOf>
PositionVote vote_position(std::size_t voters, const double* weight, CharOf char_of,
                           VoteSlot* slots) noexcept {
    std::size_t n = 0;
    for (std::size_t v = 0; v < voters; ++v) {
        const char32_t c = char_of(v);
        std::size_t k = 0;
        while (k < n && slots[k].ch != c) ++k;
        if (k == n) slots[n++] = {c, 0.0};
        slots[k].total += weight[v];
    }
    // The first maximum, replaced only by a strictly greater total (as the host's max).
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k) {
        if (slots[k].total > slots[best].total) best = k;
    }
    // Summed in first-vote order, from 0.
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += slots[k].total;
    return {slots[best].ch, sum == 0.0 ? 0.0 : slots[best].total / sum};
}

// Votes positions 0..length-1, writing the winners to `out` and the confidence to
// `confidence`. `char_at(v, i)` is voter v's character at position i. `go_on()` is asked after
// every position; the vote stops (false) when it says no.
template <class CharAt, class Poll>
bool vote_positions(std::size_t length, std::size_t voters, const double* weight, CharAt char_at,
                    VoteSlot* slots, char32_t* out, double& confidence, Poll&& go_on) {
    confidence = 0.0;
    if (length == 0) return true;
    double shares = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        const PositionVote pv = vote_position(
            voters, weight, [&](std::size_t v) { return char_at(v, i); }, slots);
        out[i] = pv.winner;
        shares += pv.share;
        if (!go_on()) return false;
    }
    confidence = shares / static_cast<double>(length);
    return true;
}

}  // namespace quaymark::fusion
