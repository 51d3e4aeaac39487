// A fixed-size array whose memory starts zero-filled but is obtained lazily from the system, so a
// table that a header claims to be huge costs only the pages the file really delivers before a
// short read ends the load.
//
// Large arrays (the ordering pairs and their index, the answers, tables read through a buffer) are
// mapped directly, zero-filled on first touch, and left on small pages. Transparent huge pages fill
// faster in a busy process, but on a virtual machine that hands its free memory back to the host, a
// 2 MiB page taken after an idle pause took about 6 ms to fill: a one-shot run of 10M symbols
// waited 0.2-0.4 s for its 80 MB of pairs, where small pages take about 40 ms, idle or not.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <utility>

#include "exception.h"

namespace zeroed_detail {

// Arrays from this size on are mapped, smaller ones come from calloc.
inline constexpr std::size_t kMapFrom = std::size_t{2} << 20;

// Requires: bytes > 0. Returns zero-filled memory, or nothing where it cannot be had; *mapped is
// the length to unmap, 0 for calloc's.
inline void* allocate(std::size_t bytes, std::size_t* mapped) {
    *mapped = 0;
    if (bytes < kMapFrom) return std::calloc(bytes, 1);
    // A size that rounding to whole pages would carry past SIZE_MAX (a claimed table of 4 GiB with
    // a 32-bit size_t) would wrap to a small mapping: no such size can be had.
    if (bytes > SIZE_MAX - kMapFrom) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *mapped = bytes;
    return p;
}

inline void release(void* p, std::size_t mapped) {
    if (mapped != 0) {
        munmap(p, mapped);
    } else {
        std::free(p);
    }
}

}  // namespace zeroed_detail

template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::size_t count) : size_(count) {
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw OutOfMemoryException();
        data_ = static_cast<T*>(zeroed_detail::allocate(count * sizeof(T), &mapped_));
        if (!data_) throw OutOfMemoryException();
    }
    ~ZeroedArray() {
        if (data_) zeroed_detail::release(data_, mapped_);
    }
    ZeroedArray(ZeroedArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}
    ZeroedArray& operator=(ZeroedArray&& other) noexcept {
        ZeroedArray old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        return *this;
    }

    // Requires: count <= size(). Forgets the tail; its memory stays until the array goes.
    void truncate(std::size_t count) { size_ = count; }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    operator std::span<T>() { return {data(), size_}; }
    operator std::span<const T>() const { return {data(), size_}; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // length of the mapping, 0 when the memory came from calloc
};
