// One step of the fixed ordering on one range: the pivot chosen and set aside, the range
// partitioned around it with exactly the swaps of the plain scan, and the pivot put at the split.
// The step touches nothing outside its range, so steps on disjoint ranges are independent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "blockscan.h"
#include "boundsindex.h"
#include "indexpass.h"

namespace ordering_detail {

// The middle of [b, e); for an even count the upper of the two middle records.
inline std::size_t getPivot(std::size_t b, std::size_t e) {
    return b + (e - b) / 2;
}

// Lets a test see every swap and which range each partition works on, and whether through the
// index; the tool's sort passes one that does nothing.
struct NoTrace {
    void partition(std::size_t, std::size_t, bool) {}
    void swapped(std::size_t, std::size_t) {}
};

// Where a long plain partition may have its swaps made by several threads (parallelorder.h has
// the one that does): wide.partition(b, e), with the pivot at e - 1, makes the very swaps of the
// plain partition of [b, e) and returns the split, or declines (std::nullopt). The one-thread
// sort's makes none, and its hook compiles away.
struct NoWide {
    static constexpr bool kShares = false;
};

// A partition of [b, e) with pivot key K is fixed by its pairs: with L the positions of [b, e - 1)
// that hold a key not less than K, ascending, and R those that hold a key less than K, descending,
// the scan swaps L[i] with R[i] for as long as L[i] < R[i]. The partitions below find the same
// pairs a block at a time: the positions of a block that need to move are collected without
// branches, then paired in order with those of a block from the other end. When the ends come
// within two blocks, the scan itself finishes the part that is left, from the start of a block
// whose positions are not all paired yet; everything before that part is less than K and
// everything after it is not, so the scan pairs there exactly what it would have paired going on.
template <class R, class Less, class Trace, class Wide = NoWide>
class Partitioner : BlockScans<R, Less> {
    using Scans = BlockScans<R, Less>;
    using Scans::less_;
    using Scans::prefetch;
    using Scans::r_;
    using Scans::scanDown;
    using Scans::scanUp;

public:
    using Index = BoundsIndex<R, Less>;

    Partitioner(std::span<R> r, Less& less, Trace& trace, Wide wide = {})
        : Scans{r, less}, trace_(trace), wide_(wide) {}

    // Requires: e - b >= 2; index is null, or holds the bounds of [b, e) as its invariant says
    // (see BoundsIndex), which the step then keeps. Makes the steps' swaps on [b, e) and nothing
    // else, and returns the split: [b, split) holds the keys less than the pivot's, split holds
    // the pivot, and (split, e) the keys not less than it.
    std::size_t partitionRange(std::size_t b, std::size_t e, Index* index) {
        trace_.partition(b, e, index != nullptr);
        std::size_t p = getPivot(b, e);
        swap(p, e - 1);
        std::size_t split;
        if (index) {
            // e - 1's leaf is left stale, which the index's rule allows.
            index->refresh(r_, p / kLeaf, b, e);
            split = partition<true>(b, e, index);
        } else if constexpr (Wide::kShares) {
            std::optional<std::size_t> shared = wide_.partition(b, e);
            split = shared ? *shared : partition<false>(b, e, nullptr);
        } else {
            split = partition<false>(b, e, nullptr);
        }
        swap(split, e - 1);
        return split;
    }

    // The first position of [b, e) whose record is greater than pivot, or e: the pass over the
    // records equal to a pivot that nothing was less than.
    std::size_t passEqual(std::size_t b, std::size_t e, const R& pivot) const {
        for (std::size_t end = b + std::min<std::size_t>(e - b, 16); b != end; ++b) {
            if (less_(pivot, r_[b])) return b;
        }
        for (; e - b >= 8; b += 8) {
            bool stop = false;
            for (std::size_t i = 0; i < 8; ++i)
                stop |= less_(pivot, r_[b + i]);
            if (stop) break;
        }
        while (b != e && !less_(pivot, r_[b]))
            ++b;
        return b;
    }

private:
    void swap(std::size_t i, std::size_t j) {
        if (i == j) return;
        trace_.swapped(i, j);
        std::swap(r_[i], r_[j]);
    }

    // Requires: the pivot record stands at e - 1, where the partition never moves it. Returns the
    // split: [b, split) holds the keys less than the pivot's, [split, e - 1) the others. An
    // indexed partition jumps to the blocks that hold records to swap, so that it costs
    // O((swaps + 1) (kLeaf + log n)) (claim 3 beside Sorter).
    template <bool kIndexed>
    std::size_t partition(std::size_t b, std::size_t e, Index* index) {
        constexpr std::size_t kBlock = kIndexed ? kLeaf : kRun;
        // The partition never moves the pivot record, so a copy of it compares the same.
        const R pivot = r_[e - 1];
        std::size_t lo = b, hi = e - 1;  // the positions not yet looked at
        if constexpr (!kIndexed) {
            // The records that the first pair leaves in place, passed over by the scan itself: on
            // input that is nearly in order its branches are foreseen and it beats the blocks.
            lo = scanUp(lo, hi, pivot);
            hi = scanDown(lo, hi, pivot);
            if (lo == hi) return lo;
        }
        BlockOffset toRight[kBlock], toLeft[kBlock];
        std::size_t nRight = 0, nLeft = 0, iRight = 0, iLeft = 0;
        std::size_t leftBlock = lo, rightEnd = hi;  // the blocks the unpaired offsets are in
        // Where the next block on each side starts (ends), found while the blocks before are
        // paired so that their records are on the way by then.
        std::size_t nextLo = lo, nextHi = hi;
        // What came into the blocks being paired: the least record that came to the left one and
        // the greatest that came to the right one, which is all a refresh of them needs to know
        // of one of their bounds. The pivot is less than none of the one and above all of the
        // other, so it is where each starts.
        using Bound = typename Index::Bound;
        typename Index::B cameLeft = Bound::of(pivot), cameRight = Bound::of(pivot);
        LookAhead aheadLo, aheadHi;
        if constexpr (kIndexed) {
            nextLo = passLess(lo, hi, pivot, *index);
            nextHi = passNotLess(nextLo, hi, pivot, *index);
        }
        for (;;) {
            std::size_t leftLength = 0, rightLength = 0;
            if constexpr (kIndexed) {
                // Each was found over a range that has since shrunk from the other end, and the
                // pass over the rest stops where it did, or at the end of the rest.
                if (nRight == 0) lo = std::max(lo, std::min(nextLo, hi / kLeaf * kLeaf));
                if (nLeft == 0)
                    hi = std::min(hi, std::max(nextHi, (lo + kLeaf - 1) / kLeaf * kLeaf));
                // Blocks end on leaf boundaries; the first one on each side may be shorter.
                if (nRight == 0) leftLength = kLeaf - lo % kLeaf;
                if (nLeft == 0) rightLength = hi % kLeaf == 0 ? kLeaf : hi % kLeaf;
            } else {
                if (nRight == 0) leftLength = kBlock;
                if (nLeft == 0) rightLength = kBlock;
            }
            if (hi - lo < leftLength + rightLength) break;
            if constexpr (kIndexed) {
                // The index is read only between the blocks claimed, where nothing changes until
                // a block is claimed, so each side can look a few passes ahead.
                const std::size_t restLo = lo + leftLength, restHi = hi - rightLength;
                if (leftLength != 0) {
                    nextLo = aheadLo.next(restLo, [&](std::size_t from) {
                        const std::size_t stop = passLess(from, restHi, pivot, *index);
                        prefetch(stop, std::min(restHi, stop / kLeaf * kLeaf + kLeaf));
                        // The block claimed there ends on the next leaf boundary.
                        const std::size_t end = stop / kLeaf * kLeaf + kLeaf;
                        return LookAhead::Found{stop, end, end + kLeaf <= restHi};
                    });
                }
                if (rightLength != 0) {
                    nextHi = aheadHi.next(restHi, [&](std::size_t from) {
                        const std::size_t stop = passNotLess(restLo, from, pivot, *index);
                        const std::size_t start = stop == 0 ? 0 : (stop - 1) / kLeaf * kLeaf;
                        prefetch(std::max(restLo, start), stop);
                        return LookAhead::Found{stop, start, start >= restLo + kLeaf};
                    });
                }
            }
            if (leftLength != 0) {
                leftBlock = lo;
                iRight = 0;
                cameLeft = Bound::of(pivot);
                nRight =
                    this->template collectNotLess<kBlock>(toRight, nRight, lo, leftLength, pivot);
                lo += leftLength;
            }
            if (rightLength != 0) {
                rightEnd = hi;
                iLeft = 0;
                cameRight = Bound::of(pivot);
                nLeft = this->template collectLess<kBlock>(toLeft, nLeft, hi, rightLength, pivot);
                hi -= rightLength;
            }
            std::size_t pairs = std::min(nRight, nLeft);
            for (std::size_t k = 0; k < pairs; ++k) {
                const std::size_t i = leftBlock + toRight[iRight + k];
                const std::size_t j = rightEnd - 1 - toLeft[iLeft + k];
                swap(i, j);
                if constexpr (kIndexed) {
                    cameLeft = Bound::lesser(less_, cameLeft, Bound::of(r_[i]));
                    cameRight = Bound::greater(less_, cameRight, Bound::of(r_[j]));
                }
            }
            iRight += pairs;
            iLeft += pairs;
            nRight -= pairs;
            nLeft -= pairs;
            if constexpr (kIndexed) {
                // A block whose swaps are all made is told to the index at once: every record of
                // its leaf that had to go went, but in the first block on the right, whose leaf
                // holds the pivot too.
                if (pairs != 0 && nRight == 0)
                    index->refreshSwapped(r_, leftBlock / kLeaf, b, e, pivot, false, cameLeft);
                if (pairs != 0 && nLeft == 0) {
                    if (rightEnd == e - 1) {
                        index->refresh(r_, (rightEnd - 1) / kLeaf, b, e);
                    } else {
                        index->refreshSwapped(r_, (rightEnd - 1) / kLeaf, b, e, pivot, true,
                                              cameRight);
                    }
                }
            }
        }
        std::size_t from = nRight != 0 ? leftBlock : lo;
        std::size_t to = nLeft != 0 ? rightEnd : hi;
        std::size_t swapped = 0;
        std::size_t split = scan(from, to, pivot, swapped);
        if constexpr (kIndexed) {
            if (swapped != 0) {
                for (std::size_t leaf = from / kLeaf; leaf <= (to - 1) / kLeaf; ++leaf)
                    index->refresh(r_, leaf, b, e);
            }
        }
        return split;
    }

    // The scan as the steps give it, on [left, right).
    std::size_t scan(std::size_t left, std::size_t right, const R& pivot, std::size_t& swapped) {
        for (;;) {
            while (left != right && less_(r_[left], pivot))
                ++left;
            if (left == right) return left;
            do {
                --right;
                if (right == left) return left;
            } while (!less_(r_[right], pivot));
            swap(left, right);
            ++swapped;
            ++left;
        }
    }

    Trace& trace_;
    [[no_unique_address]] Wide wide_;
};

}  // namespace ordering_detail
