// The passes of the indexed partition over the leaves of the index that hold nothing to swap:
// where each side's scan stops at the latest, and the stops found a few blocks ahead.
#pragma once

#include <cstddef>

#include "boundsindex.h"

namespace ordering_detail {

// Where a scan up from lo stops at the latest: past the whole leaves of [lo, hi) that hold
// only records less than pivot.
template <class R, class Index>
std::size_t passLess(std::size_t lo, std::size_t hi, const R& pivot, const Index& index) {
    if (lo % kLeaf != 0) return lo;
    std::size_t x = lo / kLeaf, y = hi / kLeaf;
    if (x >= y || index.mayHoldNotLess(x, pivot)) return lo;
    return index.firstNotLess(x + 1, y, pivot) * kLeaf;
}

// Where a scan down from hi stops at the latest: past the whole leaves of [lo, hi) that hold
// only records not less than pivot.
template <class R, class Index>
std::size_t passNotLess(std::size_t lo, std::size_t hi, const R& pivot, const Index& index) {
    if (hi % kLeaf != 0) return hi;
    std::size_t x = (lo + kLeaf - 1) / kLeaf, y = hi / kLeaf;
    if (x >= y || index.mayHoldLess(y - 1, pivot)) return hi;
    std::size_t found = index.lastLess(x, y - 1, pivot);
    return found == y - 1 ? x * kLeaf : (found + 1) * kLeaf;
}

// The stops of the passes that one side of the indexed partition is to make next, found a few
// blocks ahead, so that the records of each are on the way well before they are paired. The
// search for a stop depends on no pairing, and a stop found over a rest that has since shrunk
// from the other end is taken as the partition takes any (see its loop). Of the searches made
// ahead, at most kDepth a side go unused in a partition (once the sides meet), which the
// (swaps + 1) log n of claim 3 beside Sorter absorbs.
struct LookAhead {
    static constexpr std::size_t kDepth = 3;
    static_assert(kDepth >= 1, "each side finds at least its next pass");
    // A pass's stop, where the next pass on its side starts if its block is claimed there, and
    // whether that one is worth looking for yet.
    struct Found {
        std::size_t stop, following;
        bool more;
    };
    struct Pass {
        std::size_t from, stop;
    };
    Pass pass[kDepth];
    std::size_t first = 0, count = 0, following = 0;
    bool more = false, again = false;

    // The stop of the pass from `from`, by search(from) unless it was found ahead; then
    // the passes after it looked for until kDepth are found ahead.
    template <class Search>
    std::size_t next(std::size_t from, Search search) {
        std::size_t stop;
        if (count != 0 && pass[first].from == from) {
            stop = pass[first].stop;
            first = (first + 1) % kDepth;
            --count;
        } else {
            const Found f = search(from);
            stop = f.stop;
            count = 0;
            following = f.following;
            more = f.more;
        }
        // Only a side that makes more than one pass looks ahead: the partitions of an order
        // that is nearly sorted mostly make one a side, and the searches would be wasted.
        if (!again) {
            again = true;
            return stop;
        }
        while (count < kDepth && more) {
            const Found f = search(following);
            pass[(first + count++) % kDepth] = {following, f.stop};
            following = f.following;
            more = f.more;
        }
        return stop;
    }
};

}  // namespace ordering_detail
