// The records of one table as the load keeps them: in place in a mapped file, or in memory of their
// own where the stream can only copy them out or where they lie misaligned for their type. Either
// way they are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "zeroedarray.h"

template <class T>
class RecordArray {
public:
    RecordArray() = default;
    explicit RecordArray(ZeroedArray<T> owned)
        : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}
    // Requires: data is aligned for T and outlives the array (the mapping lives as long as the
    // stream that made it).
    static RecordArray inPlace(const T* data, std::size_t size) {
        RecordArray view;
        view.data_ = data;
        view.size_ = size;
        return view;
    }

    RecordArray(RecordArray&& other) noexcept
        : owned_(std::move(other.owned_)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    RecordArray& operator=(RecordArray&& other) noexcept {
        owned_ = std::move(other.owned_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    // Whether the records are a view into the file rather than a copy.
    bool isInPlace() const { return data_ && owned_.empty(); }

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    operator std::span<const T>() const { return {data_, size_}; }

private:
    ZeroedArray<T> owned_;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};
