// A Stream over bytes in memory that records every positioning and every block request, so a test
// can check which of them a reader makes and in what order. Positions follow File: a seek target
// is the low 32 bits of the offset taken as signed, and no position may reach 2^31, so the fuzzer
// can hold a load from memory to the load from the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stream.h"

namespace testutil {

class MemoryStream : public Stream {
public:
    // readBlock hands out at most chunk bytes at a time, so that readExact has to ask again.
    explicit MemoryStream(std::string bytes, uint32_t chunk = UINT32_MAX)
        : bytes_(std::move(bytes)), chunk_(chunk) {}

    uint32_t readBlock(void* buffer, uint32_t size) override {
        log.push_back("read " + std::to_string(size));
        std::size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
        auto n = static_cast<uint32_t>(std::min<std::size_t>({size, left, chunk_}));
        if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    uint64_t seek(int64_t offset, SeekPos origin) override {
        log.push_back(
            "seek " + std::to_string(offset) +
            (origin == SeekPos::Begin ? "" : " from " + std::to_string(static_cast<int>(origin))));
        int64_t base = origin == SeekPos::Begin     ? 0
                       : origin == SeekPos::Current ? static_cast<int64_t>(pos_)
                                                    : static_cast<int64_t>(bytes_.size());
        int64_t target = base + static_cast<int32_t>(static_cast<uint32_t>(offset));
        if (target < 0 || target > 0x7FFFFFFF) throw SeekException();
        pos_ = static_cast<uint64_t>(target);
        return pos_;
    }

    std::vector<std::string> log;  // "seek N" and "read N", N the requested offset or size

private:
    std::string bytes_;
    uint32_t chunk_;
    uint64_t pos_ = 0;
};

}  // namespace testutil
