// The bounded sort: the recursion of the fixed quicksort over partitionRange, which decides where
// the index is built and used, and the proof that it takes O(n log^2 n) time on every order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <span>

#include "boundsindex.h"
#include "exception.h"
#include "partition.h"

namespace ordering_detail {

// Ranges shorter than this are partitioned plainly even where an index exists: their scans are
// shorter than the index's climbs.
inline constexpr std::size_t kIndexFrom = 256;

// The steps of the ordering, in bounded time. A split is lopsided when its smaller part is under
// 1/16 of the range. Each chain of ranges may take `allowance` lopsided splits with the plain
// partition; after that, a range that a lopsided split made is partitioned through the index
// (built once for it, kept for the ranges inside it). With n records and the allowance log2(n):
//
// 1. A partition's swaps never outnumber the smaller of its two parts: each swap moves one record
//    of each part.
// 2. A record is in the smaller part of a split at most log2(n) times, since each time its range
//    at least halves; so the smaller parts, and by claim 1 the swaps, of a whole sort add up to at
//    most n log2(n).
// 3. An indexed partition costs O((swaps + 1) (kLeaf + log n)): every block it claims, but the
//    first on each side, holds a record to swap; claiming one costs a search of the index and a
//    scan of kLeaf records, and finishing it a refresh of O(log n). By claim 2, and as there are at
//    most n partitions (each leaves its pivot out of every later range), all indexed partitions
//    cost O(n log^2 n).
// 4. A plain partition or an index build of m records costs O(m). Along the chain of ranges that
//    hold one record there are O(log n + kIndexFrom) plain partitions: at most allowance + 1 while
//    the allowance lasts (each lopsided split spends one), one after each balanced split (which
//    leaves at most 15/16 of its range, so O(log n) of them), and those of ranges under
//    kIndexFrom (at most kIndexFrom, as each partition drops its pivot). A range is built only
//    when the partition that made it was plain, so builds cost no more. In all O(n log n).
// 5. The pass over records equal to a pivot that nothing was less than passes each record at most
//    once in the whole sort: what it passes is in no later range. O(n).
// 6. The nested call takes the smaller part, so the nesting is at most log2(n) + 1 deep.
// 7. On several threads (parallelorder.h) the steps are the same ones: a part handed to another
//    thread is sorted by sortRange with the state the nested call would have had, and the parts
//    in flight are disjoint, so no step sees another's records; a plain partition shared by the
//    threads makes the same swaps and reads its range twice, still O(m) (claim 4). Each thread
//    nests as claim 6 says, and the parts waiting for a thread are at least a handOff length
//    each, so at most n / that many.
//
// So O(n log^2 n) time (the work of all threads together) and O(log n) stack per thread, and the
// index's memory (see BoundsIndex) where a chain has spent its allowance.
//
// Share says where the work may go to other threads (parallelorder.h has the one that does):
// handOff(b, e, allowance, indexed, lopsided) takes a part the loop would nest into, for another
// thread to sort with that state, or declines; and partition(b, e) is the hook of partition.h's
// NoWide. The one-thread sort shares nothing, and its hooks compile away.
struct NoSharing : NoWide {};

template <class R, class Less, class Trace, class Share = NoSharing>
class Sorter {
public:
    Sorter(std::span<R> r, Less& less, Trace& trace, Share share = {})
        : r_(r), less_(less), step_(r, less, trace, share), share_(share) {}

    void sort(std::size_t allowance) { sortRange(0, r_.size(), allowance, false, true); }

    // For the sort on several threads: the index made before they start, so that none creates it,
    // and a part handed off sorted as the nested call would have sorted it. A part reads and
    // writes only its own records and the index nodes wholly inside it (see BoundsIndex), so once
    // prepareIndex has run, sortPart may run on disjoint parts at once (claim 7).
    void prepareIndex() {
        if (!index_) index_.emplace(r_.size(), less_);
    }
    void sortPart(std::size_t b, std::size_t e, std::size_t allowance, bool indexed,
                  bool lopsided) {
        sortRange(b, e, allowance, indexed, lopsided);
    }

private:
    using Index = BoundsIndex<R, Less>;

    // indexed: the index holds the bounds of [b, e). lopsided: the split that made [b, e) was.
    void sortRange(std::size_t b, std::size_t e, std::size_t allowance, bool indexed,
                   bool lopsided) {
        while (e - b > 1) {
            const std::size_t m = e - b;
            // A balanced split hands its parts back to the plain partition, which is faster there
            // (claim 4).
            if (allowance != 0 || !lopsided || m < kIndexFrom) {
                indexed = false;
            } else if (!indexed) {
                if (!index_) index_.emplace(r_.size(), less_);
                index_->build(r_, b, e);
                indexed = true;
            }
            std::size_t split = step_.partitionRange(b, e, indexed ? &*index_ : nullptr);
            // The parts are ranges the index's invariant covers (see BoundsIndex).
            if (split == b) {
                // Nothing was less than the pivot: pass over it and the records equal to it
                // (claim 5).
                b = step_.passEqual(b + 1, e, r_[split]);
                lopsided = e - b > m - m / 16;
                if (allowance != 0 && lopsided) --allowance;  // claim 4
                continue;
            }
            std::size_t left = split - b, right = e - split - 1;
            lopsided = std::min(left, right) < m / 16;
            if (allowance != 0 && lopsided) --allowance;  // claim 4
            // The smaller part nested, the larger one in the loop (claim 6), unless another thread
            // takes it (claim 7).
            if (left <= right) {
                if (!handedOff(b, split, allowance, indexed, lopsided))
                    sortRange(b, split, allowance, indexed, lopsided);
                b = split + 1;
            } else {
                if (!handedOff(split + 1, e, allowance, indexed, lopsided))
                    sortRange(split + 1, e, allowance, indexed, lopsided);
                e = split;
            }
        }
    }

    bool handedOff(std::size_t b, std::size_t e, std::size_t allowance, bool indexed,
                   bool lopsided) {
        if constexpr (Share::kShares) {
            return share_.handOff(b, e, allowance, indexed, lopsided);
        } else {
            return false;
        }
    }

    std::span<R> r_;
    Less& less_;
    Partitioner<R, Less, Trace, Share> step_;
    [[no_unique_address]] Share share_;
    std::optional<Index> index_;
};

template <class R, class Less>
bool isSorted(std::span<const R> r, Less& less) {
    for (std::size_t i = 1; i < r.size(); ++i) {
        if (less(r[i], r[i - 1])) return false;
    }
    return true;
}

// The lopsided splits a range may take before it is indexed.
inline std::size_t defaultAllowance(std::size_t n) {
    return static_cast<std::size_t>(std::bit_width(n));
}

// sort, letting trace see each partition and each swap; tests lower the allowance to reach the
// indexed partition on small arrays.
template <class R, class Less, class Trace>
void sortTraced(std::span<R> records, Less less, Trace& trace, std::size_t allowance) {
    Sorter<R, Less, Trace>(records, less, trace).sort(allowance);
    failif(!isSorted(std::span<const R>(records), less),
           "internal error: sort left records out of order");
}

}  // namespace ordering_detail

// Orders records in place by less, with the fixed steps (see ordering.h). It allocates only where
// the order proves lopsided: the index of ordering_detail::BoundsIndex.
template <class R, class Less>
void sort(std::span<R> records, Less less) {
    ordering_detail::NoTrace none;
    ordering_detail::sortTraced(records, less, none,
                                ordering_detail::defaultAllowance(records.size()));
}
