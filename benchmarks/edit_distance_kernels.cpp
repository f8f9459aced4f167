// Times src/quaymark/fusion/edit_distance.hpp without the interpreter: pairs made like
// cases.py's EDIT_TEXTS (a text over the recogniser's alphabet and a misreading of it: a quarter
// of the characters substituted, one deleted, one inserted), unrelated pairs, and both with
// 2-byte and 4-byte storage. Not part of the package build:
//
//     g++ -std=c++20 -O3 -I src benchmarks/edit_distance_kernels.cpp -o /tmp/edbench
//     taskset -c 5 /tmp/edbench [lengths...]
#include "quaymark/fusion/edit_distance.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::mt19937_64 rng(6346);

std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The two texts as code points; `misread`: the second a misreading of the first, else unrelated.
std::pair<std::u32string, std::u32string> texts(std::size_t n, bool misread, char32_t offset) {
    static const std::u32string alphabet = U"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto draw = [&] {
        return static_cast<char32_t>(alphabet[pick(alphabet.size())] + offset);
    };
    std::u32string a, b;
    for (std::size_t i = 0; i < n; ++i) a += draw();
    if (!misread) {
        for (std::size_t i = 0; i < n; ++i) b += draw();
        return {a, b};
    }
    b = a;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, n / 4); ++i) b[pick(n)] = draw();
    b.erase(pick(n), 1);
    b.insert(pick(n), 1, draw());
    return {a, b};
}

template <class C>
std::basic_string<C> narrow(const std::u32string& s) {
    std::basic_string<C> out;
    for (char32_t c : s) out += static_cast<C>(c);
    return out;
}

volatile std::size_t sink;

template <class C>
double time_ns(const std::u32string& a32, const std::u32string& b32) {
    const auto a = narrow<C>(a32), b = narrow<C>(b32);
    const std::basic_string_view<C> va(a), vb(b);
    double best = 1e30;
    std::size_t calls = 1;
    for (;;) {  // calls per repeat: about 20 ms
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < calls; ++i) sink = quaymark::fusion::edit_distance(va, vb);
        const double dt =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (dt > 0.02) break;
        calls *= 2;
    }
    for (int r = 0; r < 7; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < calls; ++i) sink = quaymark::fusion::edit_distance(va, vb);
        const double dt =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, dt / static_cast<double>(calls) * 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> lengths;
    for (int i = 1; i < argc; ++i) lengths.push_back(std::strtoull(argv[i], nullptr, 10));
    if (lengths.empty()) lengths = {64, 100, 200, 256, 500, 1000, 3000, 10000, 30000};
    std::printf("%8s  %-9s %8s %12s %12s %12s\n", "length", "pair", "distance", "1-byte ns",
                "2-byte ns", "4-byte ns");
    for (std::size_t n : lengths) {
        for (bool misread : {true, false}) {
            const auto [a, b] = texts(n, misread, 0);
            // The same texts shifted into the 2-byte and 4-byte ranges.
            const auto [a2, b2] = texts(0, false, 0);
            std::u32string wa2, wb2, wa4, wb4;
            for (char32_t c : a) wa2 += c + 0x3000, wa4 += c + 0x1F000;
            for (char32_t c : b) wb2 += c + 0x3000, wb4 += c + 0x1F000;
            const std::size_t d =
                quaymark::fusion::edit_distance(std::u32string_view(a), std::u32string_view(b));
            std::printf("%8zu  %-9s %8zu %12.0f %12.0f %12.0f\n", n,
                        misread ? "misread" : "unrelated", d, time_ns<std::uint8_t>(a, b),
                        time_ns<std::uint16_t>(wa2, wb2), time_ns<std::uint32_t>(wa4, wb4));
        }
    }
}
