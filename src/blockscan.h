// The read-only passes of a partition step over one block or one run of records: which positions
// of a block must move, and how far a run of records stays. They compare and never swap, so any of
// them may look at more records than it needs without changing the step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "boundsindex.h"

namespace ordering_detail {

// Block length of the plain partition (the indexed one works a leaf at a time).
inline constexpr std::size_t kRun = 64;

// A block's positions that need to move are kept as offsets into the block in this type.
using BlockOffset = uint8_t;
static_assert(kRun - 1 <= std::numeric_limits<BlockOffset>::max(), "kRun outgrows BlockOffset");
static_assert(kLeaf - 1 <= std::numeric_limits<BlockOffset>::max(), "kLeaf outgrows BlockOffset");

template <class R, class Less>
struct BlockScans {
    // Appends to offsets, from n on, the offsets i < length of the block that starts at from whose
    // record is not less than pivot; returns their new count. A whole block takes a loop of fixed
    // length, unrolled: a compare, a store and an add a record, with no loop around them.
    template <std::size_t kBlock>
    std::size_t collectNotLess(BlockOffset* offsets, std::size_t n, std::size_t from,
                               std::size_t length, const R& pivot) const {
        const R* p = r_.data() + from;
        if (length == kBlock) {
#pragma GCC unroll 64
            for (std::size_t i = 0; i < kBlock; ++i) {
                offsets[n] = static_cast<BlockOffset>(i);
                n += !less_(p[i], pivot);
            }
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                offsets[n] = static_cast<BlockOffset>(i);
                n += !less_(p[i], pivot);
            }
        }
        return n;
    }

    // The same for the block that ends at end, counted down from it, and the records less than
    // pivot.
    template <std::size_t kBlock>
    std::size_t collectLess(BlockOffset* offsets, std::size_t n, std::size_t end,
                            std::size_t length, const R& pivot) const {
        const R* p = r_.data() + end - 1;
        if (length == kBlock) {
#pragma GCC unroll 64
            for (std::size_t i = 0; i < kBlock; ++i) {
                offsets[n] = static_cast<BlockOffset>(i);
                n += less_(*(p - i), pivot);
            }
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                offsets[n] = static_cast<BlockOffset>(i);
                n += less_(*(p - i), pivot);
            }
        }
        return n;
    }

    // Asks for the records of [from, to) ahead of their use; a hint that changes nothing else.
    void prefetch(std::size_t from, std::size_t to) const {
        constexpr std::size_t kLine = 64;
        for (std::size_t i = from; i < to; i += std::max<std::size_t>(1, kLine / sizeof(R)))
            __builtin_prefetch(&r_[i]);
        if (from < to) __builtin_prefetch(&r_[to - 1]);
    }

    // The first position of [b, e) whose record is not less than pivot, or e: the scan up. Eight
    // records are compared at a time without a branch between them, and the scan itself then
    // finds the position inside the block that holds it; comparisons have no effect but their
    // answer, so the extra ones change nothing.
    std::size_t scanUp(std::size_t b, std::size_t e, const R& pivot) const {
        // Short runs, the common case on input that is nearly in order, end in the plain scan.
        for (std::size_t end = b + std::min<std::size_t>(e - b, 16); b != end; ++b) {
            if (!less_(r_[b], pivot)) return b;
        }
        for (; e - b >= 8; b += 8) {
            bool stop = false;
            for (std::size_t i = 0; i < 8; ++i)
                stop |= !less_(r_[b + i], pivot);
            if (stop) break;
        }
        while (b != e && less_(r_[b], pivot))
            ++b;
        return b;
    }

    // The end of [b, e) once the scan down has passed the records not less than pivot, or b.
    std::size_t scanDown(std::size_t b, std::size_t e, const R& pivot) const {
        for (std::size_t end = e - std::min<std::size_t>(e - b, 16); e != end; --e) {
            if (less_(r_[e - 1], pivot)) return e;
        }
        for (; e - b >= 8; e -= 8) {
            bool stop = false;
            for (std::size_t i = 1; i <= 8; ++i)
                stop |= less_(r_[e - i], pivot);
            if (stop) break;
        }
        while (e != b && !less_(r_[e - 1], pivot))
            --e;
        return e;
    }

    std::span<R> r_;
    Less& less_;
};

}  // namespace ordering_detail
