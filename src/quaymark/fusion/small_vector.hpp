// A vector that keeps its first N elements in place: the inputs of one fusion call are a few
// views of a few candidates, so the hot paths never touch the heap; larger inputs grow into it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quaymark::fusion {

template <class T, std::size_t N>
class SmallVector {
  public:
    SmallVector() noexcept = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        clear();
        if (data_ != inline_data()) ::operator delete(data_);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    T& back() noexcept { return data_[size_ - 1]; }

    // False when the heap is exhausted (nothing is added then).
    bool push_back(T value) noexcept {
        if (size_ == capacity_ && !grow(capacity_ * 2)) return false;
        new (data_ + size_) T(std::move(value));
        ++size_;
        return true;
    }

    // Grows to `n` elements, the new ones value-initialised; false when the heap is exhausted.
    // The room at least doubles, so that growing by one element at a time stays linear.
    bool resize(std::size_t n) noexcept {
        if (n > capacity_ && !grow(n > 2 * capacity_ ? n : 2 * capacity_)) return false;
        while (size_ < n) new (data_ + size_++) T();
        return true;
    }

    void clear() noexcept {
        for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
        size_ = 0;
    }

  private:
    static_assert(std::is_nothrow_move_constructible_v<T>);

    T* inline_data() noexcept { return reinterpret_cast<T*>(storage_); }

    bool grow(std::size_t capacity) noexcept {
        T* bigger = static_cast<T*>(::operator new(capacity * sizeof(T), std::nothrow));
        if (!bigger) return false;
        for (std::size_t i = 0; i < size_; ++i) {
            new (bigger + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != inline_data()) ::operator delete(data_);
        data_ = bigger;
        capacity_ = capacity;
        return true;
    }

    alignas(T) unsigned char storage_[N * sizeof(T)];
    T* data_ = inline_data();
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

}  // namespace quaymark::fusion
