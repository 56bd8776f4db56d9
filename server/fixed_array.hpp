// An array whose size is chosen at start, allocated once and zeroed, with
// the C library's calloc: the server uses no part of the C++ runtime
// library (no operator new, no exceptions), so that it loads and runs as a
// C program does, and a failed allocation is a result, not a throw.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>
#include <type_traits>

namespace echo {

template <class T>
class fixed_array {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                  "its elements begin as zero bytes and end without a destructor");

public:
    fixed_array() = default;
    fixed_array(const fixed_array&) = delete;
    fixed_array& operator=(const fixed_array&) = delete;
    fixed_array(fixed_array&&) = delete;
    fixed_array& operator=(fixed_array&&) = delete;
    ~fixed_array() { std::free(data_); }

    // Allocates count zeroed elements in place of any before; returns
    // whether it could.
    [[nodiscard]] bool allocate(std::size_t count)
    {
        std::free(data_);
        data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
        size_ = data_ == nullptr ? 0 : count;
        return data_ != nullptr;
    }

    [[nodiscard]] std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    [[nodiscard]] std::span<T> all() { return {data_, size_}; }
    [[nodiscard]] std::span<const T> all() const { return {data_, size_}; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace echo
