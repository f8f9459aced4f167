// Stage 1 of fusion on plain numbers: the ranking of the summed candidate texts and the
// confidence of the chosen one.
//
// Each distinct text has `s`, the sum over the candidates that carry it of their log
// probability relative to their view's first choice, and `seen`, the number of such
// candidates. Texts rank by the adjusted score s - 3.0 * (views that missed it), best first,
// ties to the text met first.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quaymark::fusion {

// Log-probability penalty for each view with candidates that did not list a text.
inline constexpr double kMissingViewPenalty = 3.0;

// The penalty of a text seen `seen` times among `n_views` views: 3.0 * (n_views - seen), the
// integer difference taken first.
inline double missing_penalty(std::ptrdiff_t n_views, std::ptrdiff_t seen) noexcept {
    return kMissingViewPenalty * static_cast<double>(n_views - seen);
}

// The sort key, ascending: -(s - penalty).
inline double ranking_key(double s, double penalty) noexcept {
    return -(s - penalty);
}

// Whether the keys can be ordered by `<` alone as a strict weak order (no NaN among them).
inline bool orderable(const double* keys, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(keys[i])) return false;
    }
    return true;
}

// Writes into `order` the indices 0..n-1 sorted stably by ascending `keys` (no NaN among them):
// the one order every stable sort gives, equal keys keeping their first-met order.
inline void stable_order(const double* keys, std::size_t n, std::size_t* order) noexcept {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    auto before = [keys](std::size_t x, std::size_t y) { return keys[x] < keys[y]; };
    if (n <= 32) {
        // Insertion sort: an element moves only past strictly greater keys.
        for (std::size_t i = 1; i < n; ++i) {
            const std::size_t item = order[i];
            std::size_t j = i;
            for (; j > 0 && before(item, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = item;
        }
    } else {
        std::stable_sort(order, order + n, before);
    }
}

// The mean relative log probability s / max(seen, 1), whose exponential (capped at 1.0 after
// it is taken) is the confidence.
inline double mean_relative_lp(double s, std::ptrdiff_t seen) noexcept {
    return s / static_cast<double>(std::max<std::ptrdiff_t>(seen, 1));
}

// min(e, 1.0) as the host's `min` takes it: `e` unless 1.0 < e (so a NaN stays).
inline double cap_confidence(double e) noexcept {
    return 1.0 < e ? 1.0 : e;
}

}  // namespace quaymark::fusion
