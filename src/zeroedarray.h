// A fixed-size array whose memory starts zero-filled but is obtained lazily from the system (calloc
// maps large blocks on demand), so a table that a header claims to be huge costs only the pages the
// file really delivers before a short read ends the load.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <type_traits>

#include "exception.h"

template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::size_t count) : size_(count) {
        if (count == 0) return;
        data_.reset(static_cast<T*>(std::calloc(count, sizeof(T))));
        if (!data_) throw OutOfMemoryException();
    }

    // Requires: count <= size(). Forgets the tail; its memory stays until the array goes.
    void truncate(std::size_t count) { size_ = count; }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    operator std::span<T>() { return {data(), size_}; }
    operator std::span<const T>() const { return {data(), size_}; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    std::size_t size_ = 0;
};
