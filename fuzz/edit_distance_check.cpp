// Differential check of src/quaymark/fusion/edit_distance.hpp against the row-by-row dynamic
// programme, on random texts of every storage width, with lengths around the word boundaries
// and pairs from identical to unrelated; and of the polled variant's stopping. Not part of the
// package build:
//
//     g++ -std=c++20 -O2 -Wall -Wextra -I src fuzz/edit_distance_check.cpp -o /tmp/edcheck
//     /tmp/edcheck [seconds] [seed]
//
// Add -DQUAYMARK_EDIT_DISTANCE_NO_AVX2 for the SSE2 path on a processor with AVX2, and
// -fsanitize=address,undefined for reads past the rows of the skewed wavefronts.
#include "quaymark/fusion/edit_distance.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using quaymark::fusion::edit_distance;

// The storage of a str of each width, as the module passes it.
using U1 = std::uint8_t;
using U2 = std::uint16_t;
using U4 = std::uint32_t;

template <class A, class B>
std::size_t row_by_row(const std::basic_string<A>& a, const std::basic_string<B>& b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = static_cast<char32_t>(a[i - 1]) == static_cast<char32_t>(b[j - 1]);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::mt19937_64 rng;

std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// A length near one of the sizes where the algorithm changes its ways.
std::size_t length() {
    static const std::size_t near[] = {0,   1,   16,  17,  63,  64,  65,  127, 128,  129,  191,
                                       192, 193, 255, 256, 257, 511, 512, 513, 1000, 1500, 3000};
    if (pick(0, 4) == 0) return pick(0, 3200);
    const std::size_t base = near[pick(0, std::size(near) - 1)];
    return base + pick(0, 4) - std::min<std::size_t>(base, 2);
}

// The code points a text draws from: few (long shared runs), many, with wide ones mixed in.
std::vector<char32_t> alphabet(int width) {
    std::vector<char32_t> out;
    const std::size_t size = pick(0, 2) == 0 ? pick(1, 4) : pick(2, 300);
    for (std::size_t i = 0; i < size; ++i) {
        char32_t c = static_cast<char32_t>(pick(0, 255));
        if (width >= 2 && pick(0, 1)) c = static_cast<char32_t>(pick(256, 0xFFFF));
        if (width == 4 && pick(0, 1)) c = static_cast<char32_t>(pick(0x10000, 0x10FFFF));
        out.push_back(c);
    }
    return out;
}

template <class C>
std::basic_string<C> draw(std::size_t n, const std::vector<char32_t>& from) {
    std::basic_string<C> s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<C>(from[pick(0, from.size() - 1)]);
    return s;
}

// `a` edited at random: substitutions, insertions, deletions, a block moved, all at a rate.
template <class B, class A>
std::basic_string<B> misread(const std::basic_string<A>& a, const std::vector<char32_t>& from) {
    std::basic_string<B> b;
    const std::size_t rate = pick(0, 3) == 0 ? 2 : pick(3, 400);
    for (A c : a) {
        const std::size_t r = pick(0, rate);
        if (r == 0) continue;
        if (r == 1)
            b += static_cast<B>(from[pick(0, from.size() - 1)]);
        else if (r == 2)
            b += static_cast<B>(from[pick(0, from.size() - 1)]), b += static_cast<B>(c);
        else
            b += static_cast<B>(c);
    }
    if (pick(0, 5) == 0 && b.size() > 2) {
        const std::size_t cut = pick(0, b.size());
        b = b.substr(cut) + b.substr(0, cut);
    }
    return b;
}

std::size_t failures = 0;

// The claim of each pass over a band: never below the distance, and the distance itself when
// that is within the band (n - m + 2e + 1), the window's only for bands that fit it.
template <class A, class B>
void check_bands(const std::basic_string<A>& a, const std::basic_string<B>& b, std::size_t want) {
    namespace d = quaymark::fusion::detail;
    if (a.size() <= 64 || a.size() > b.size()) return;
    const d::BlockMatch pm{std::basic_string_view<A>(a)};
    const std::size_t m = a.size(), gap = b.size() - m;
    d::GoOn go_on;
    d::Budget<d::GoOn> budget(go_on);
    const std::basic_string_view<B> text(b);
    const std::size_t lanes = d::window_words();
    const std::size_t rows = d::window_rows(lanes);
    const auto report = [&](const char* pass, std::size_t e, std::size_t got) {
        const bool within = want <= gap + 2 * e + 1;
        if (got < want || (within && got != want)) {
            if (++failures <= 10)
                std::printf("FAIL %s m=%zu n=%zu e=%zu: %zu, want %zu\n", pass, m, b.size(), e, got,
                            want);
        }
    };
    for (int round = 0; round < 2; ++round) {
        const std::size_t e = pick(0, m / 2);
        report("strips", e, d::hyyro2003_blocks(pm, d::Band{m, gap, e}, text, budget));
        if (gap < rows) {
            const std::size_t fit = std::min(m / 2, (rows - 1 - gap) / 2);
            const std::size_t we = round == 0 ? fit : pick(0, fit);
            report("window", we, d::window(lanes, pm, d::Band{m, gap, we}, text, budget));
        }
    }
}

template <class A, class B>
void check(const std::basic_string<A>& a, const std::basic_string<B>& b) {
    using VA = std::basic_string_view<A>;
    using VB = std::basic_string_view<B>;
    const std::size_t want = row_by_row(a, b);
    check_bands(a, b, want);
    const std::size_t got = edit_distance(VA(a), VB(b));
    std::size_t polls = 0;
    const auto polled = edit_distance(VA(a), VB(b), [&polls] { return ++polls > 0; });
    if (got != want || !polled || *polled != want || edit_distance(VB(b), VA(a)) != want) {
        if (++failures <= 10) {
            std::printf("FAIL widths %zu/%zu lengths %zu/%zu: %zu, polled %zd, want %zu\n",
                        sizeof(A), sizeof(B), a.size(), b.size(), got,
                        polled ? static_cast<std::ptrdiff_t>(*polled) : -1, want);
        }
    }
}

// Pairs whose one cheapest path runs along the top or the bottom edge of the band of e, at
// cost n - m + 2e: b = Q + P and a = P + S, or a = S + P and b = P + Q, Q and S of characters
// found nowhere else; for the bands of the window's capacity, and one less.
void check_band_edges() {
    namespace d = quaymark::fusion::detail;
    const std::size_t lanes = d::window_words();
    const std::size_t rows = d::window_rows(lanes);
    const std::vector<char32_t> ocr = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};
    for (std::size_t gap : {0, 1, 2, 7, 64}) {
        const std::size_t fit = (rows - 1 - gap) / 2;
        for (std::size_t e : {fit, fit - 1, fit / 2}) {
            for (std::size_t p : {lanes * 64 + 40, 3 * lanes * 64}) {
                const auto middle = draw<U1>(p, ocr);
                const std::basic_string<U1> s(e, 's'), q(e + gap, 'q');
                check_bands(middle + s, q + middle, gap + 2 * e);
                check_bands(s + middle, middle + q, gap + 2 * e);
                check(middle + s, q + middle);
            }
        }
    }
}

template <class A, class B>
void round() {
    const int width = static_cast<int>(std::max(sizeof(A), sizeof(B)));
    const auto from = alphabet(width);
    const auto a = draw<A>(length(), from);
    switch (pick(0, 3)) {
        case 0:
            check(a, draw<B>(length(), from));
            break;
        case 1:
            check(a, draw<B>(pick(0, 4) == 0 ? a.size() : pick(0, a.size() + 10), from));
            break;
        default:
            check(a, misread<B>(a, from));
    }
}

// A poll that says stop at its first call ends a long computation in each path; one that never
// does is asked about once per poll_stride word steps, and not at all by short calls.
void check_polling() {
    const std::vector<char32_t> from = {'A', 'B', 'C', 'D'};
    using Text = std::basic_string<U1>;
    using View = std::basic_string_view<U1>;
    struct Case {
        std::size_t m, n;
    } cases[] = {
        {40, 3'000'000}, {200, 600'000}, {3000, 400'000}, {20000, 20000}, {2'000'000, 2'000'000}};
    for (const auto& c : cases) {
        Text a, b;
        if (c.m == c.n && c.m > 100000) {
            a = Text(c.m, 'A');  // one long common prefix
            b = a;
            b.back() = 'B';
        } else {
            a = draw<U1>(c.m, from);
            b = draw<U1>(c.n, from);
        }
        using V = View;
        std::size_t calls = 0;
        const auto stop = edit_distance(V(a), V(b), [&calls] { return ++calls, false; });
        std::size_t asked = 0;
        const auto full = edit_distance(V(a), V(b), [&asked] { return ++asked, true; });
        const std::size_t work = std::max<std::size_t>(1, c.m / 64) * c.n;
        std::printf(
            "polling m=%zu n=%zu: stopped %s after %zu call(s); full run asked %zu times "
            "for about %zu word steps; %s\n",
            c.m, c.n, stop ? "NOT" : "yes", calls, asked, work,
            full && *full == edit_distance(V(a), V(b)) ? "same answer" : "WRONG ANSWER");
        if (stop || calls != 1 || !full) ++failures;
    }
    std::size_t asked = 0;
    const Text a(300, 'x'), b(300, 'y');
    (void)edit_distance(View(a), View(b), [&asked] { return ++asked, true; });
    if (asked != 0) {
        std::printf("FAIL: a short call polled %zu times\n", asked);
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    rng.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 6346);
    check_polling();
    check_band_edges();
    const auto start = std::chrono::steady_clock::now();
    std::size_t rounds = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
           seconds) {
        switch (pick(0, 8)) {
            case 0:
                round<U1, U1>();
                break;
            case 1:
                round<U1, U2>();
                break;
            case 2:
                round<U1, U4>();
                break;
            case 3:
                round<U2, U1>();
                break;
            case 4:
                round<U2, U2>();
                break;
            case 5:
                round<U2, U4>();
                break;
            case 6:
                round<U4, U1>();
                break;
            case 7:
                round<U4, U2>();
                break;
            default:
                round<U4, U4>();
                break;
        }
        ++rounds;
    }
    std::printf("%zu random pairs, %zu failures\n", rounds, failures);
    return failures != 0;
}
