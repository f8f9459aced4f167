// The texts the capture reader works on: code points, as the recogniser's candidates come out
// of normalisation (A-Z and 0-9) and as the other modules' functions give numbers back. Nearly
// all are short (an 11-character number, a 4-character size type) and stay in place; a longer
// one takes the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace quaymark::gate {

class Text {
  public:
    Text() noexcept = default;
    // May throw std::bad_alloc, as every operation that can grow a text.
    Text(const char32_t* p, std::size_t n) { assign(p, n); }
    explicit Text(std::u32string_view s) : Text(s.data(), s.size()) {}
    Text(const Text& other) { copy(other); }
    Text(Text&& other) noexcept { take(other); }
    Text& operator=(const Text& other) {
        if (this != &other) copy(other);
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Text() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const char32_t* data() const noexcept { return data_; }
    char32_t operator[](std::size_t i) const noexcept { return data_[i]; }
    std::u32string_view view() const noexcept { return {data_, size_}; }

    void clear() noexcept {
        size_ = 0;
        plain_ = kUnknown;
    }
    void push_back(char32_t c) {
        if (size_ == capacity_) reserve(capacity_ * 2);
        data_[size_++] = c;
        plain_ = kUnknown;
    }
    void append(std::u32string_view s) {
        if (size_ + s.size() > capacity_) reserve(std::max(capacity_ * 2, size_ + s.size()));
        std::copy(s.begin(), s.end(), data_ + size_);
        size_ += s.size();
        plain_ = kUnknown;
    }
    // Room for `n` code points written in place, the text then cut to `set_size`.
    char32_t* prepare(std::size_t n) {
        if (n > capacity_) reserve(n);
        plain_ = kUnknown;
        return data_;
    }
    void set_size(std::size_t n) noexcept { size_ = n; }
    // For a writer that wrote only ASCII capitals and digits.
    void set_plain() noexcept { plain_ = kPlain; }

    // Whether every code point is an ASCII capital or digit: the form normalisation gives,
    // which the other modules' rules leave as it is. Remembered until the text changes.
    bool plain() const noexcept {
        if (plain_ == kUnknown) {
            bool all = true;
            for (std::size_t i = 0; i < size_; ++i) {
                const char32_t c = data_[i];
                all &= (c - U'A' < 26) | (c - U'0' < 10);
            }
            plain_ = all ? kPlain : kNotPlain;
        }
        return plain_ == kPlain;
    }

    // `text[begin:end]` as Python slices a str with non-negative bounds: clamped to the text.
    Text slice(std::size_t begin, std::size_t end = static_cast<std::size_t>(-1)) const {
        end = std::min(end, size_);
        begin = std::min(begin, end);
        return Text(data_ + begin, end - begin);
    }
    // Whether `text[begin:end]` of both texts hold the same code points.
    bool same_slice(const Text& other, std::size_t begin,
                    std::size_t end = static_cast<std::size_t>(-1)) const noexcept {
        return slice_view(begin, end) == other.slice_view(begin, end);
    }

    friend bool operator==(const Text& a, const Text& b) noexcept {
        return a.size_ == b.size_ && std::memcmp(a.data_, b.data_, a.size_ * sizeof(char32_t)) == 0;
    }

  private:
    static constexpr std::size_t kInPlace = 12;
    static constexpr signed char kUnknown = -1, kNotPlain = 0, kPlain = 1;

    std::u32string_view slice_view(std::size_t begin, std::size_t end) const noexcept {
        end = std::min(end, size_);
        begin = std::min(begin, end);
        return {data_ + begin, end - begin};
    }
    bool on_heap() const noexcept { return data_ != in_place_; }
    void release() noexcept {
        if (on_heap()) ::operator delete(data_);
        data_ = in_place_;
        size_ = 0;
        capacity_ = kInPlace;
        plain_ = kUnknown;
    }
    // A text in place is copied whole, whatever its place holds past its end: a copy of fixed
    // size, without a loop.
    void copy(const Text& other) {
        if (other.on_heap() || on_heap()) {
            assign(other.data_, other.size_);
        } else {
            std::memcpy(in_place_, other.in_place_, sizeof in_place_);
            size_ = other.size_;
        }
        plain_ = other.plain_;
    }
    void take(Text& other) noexcept {
        if (other.on_heap()) {
            data_ = std::exchange(other.data_, other.in_place_);
            capacity_ = std::exchange(other.capacity_, kInPlace);
        } else {
            std::memcpy(in_place_, other.in_place_, sizeof in_place_);
        }
        size_ = std::exchange(other.size_, 0);
        plain_ = std::exchange(other.plain_, kUnknown);
    }
    void reserve(std::size_t capacity) {
        auto* bigger = static_cast<char32_t*>(::operator new(capacity * sizeof(char32_t)));
        std::copy(data_, data_ + size_, bigger);
        if (on_heap()) ::operator delete(data_);
        data_ = bigger;
        capacity_ = capacity;
    }
    void assign(const char32_t* p, std::size_t n) {
        if (n > capacity_) {
            auto* bigger = static_cast<char32_t*>(::operator new(n * sizeof(char32_t)));
            if (on_heap()) ::operator delete(data_);
            data_ = bigger;
            capacity_ = n;
        }
        std::copy(p, p + n, data_);
        size_ = n;
        plain_ = kUnknown;
    }

    char32_t* data_ = in_place_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInPlace;
    mutable signed char plain_ = kUnknown;
    char32_t in_place_[kInPlace];
};

inline bool is_plain(const Text& t) noexcept {
    return t.plain();
}

// A hash of the code points, for the small tables of a capture's texts: a rotation and an xor
// per two code points (no chain of multiplications), mixed once at the end.
inline std::size_t hash_of(const Text& t) noexcept {
    std::uint64_t h = t.size();
    std::size_t i = 0;
    for (; i + 2 <= t.size(); i += 2) {
        std::uint64_t two;
        std::memcpy(&two, t.data() + i, sizeof two);
        h = ((h << 7) | (h >> 57)) ^ two;
    }
    if (i < t.size()) h = ((h << 7) | (h >> 57)) ^ t[i];
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace quaymark::gate
