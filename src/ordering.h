// Selecting, ordering and searching arrays of ELF records.
//
// sort is an unstable quicksort whose every comparison and swap is fixed, because the order it
// leaves among records of equal address decides which name a lookup prints: the lookup reports the
// last record of such a run. For example the keys A 0x10, B 0x20, C 0x10, D 0x20, E 0x10, F 0x20
// end up as E C A D F B, so 0x15 reports A and 0x2F reports B; n records that all share one key end
// with the last record in the middle, the middle one first and the first one last.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "elf.h"
#include "exception.h"
#include "zeroedarray.h"

// The comparisons the tool orders and searches with, keyed on the start address. They are function
// objects rather than functions so that sort and lowerBound inline them.
inline constexpr auto sectionAddrLess = [](const Elf32_Shdr& a, const Elf32_Shdr& b) {
    return a.sh_addr < b.sh_addr;
};
inline constexpr auto symbolValueLess = [](const Elf32_Sym& a, const Elf32_Sym& b) {
    return a.st_value < b.st_value;
};
inline constexpr auto sectionAtOrBelow = [](const Elf32_Shdr& a, uint32_t b) {
    return a.sh_addr <= b;
};
inline constexpr auto symbolAtOrBelow = [](const Elf32_Sym& a, uint32_t b) {
    return a.st_value <= b;
};

// Copies the records that pass test, in their order. Whatever test raises leaves at once.
template <class Test, class R>
std::vector<R> filter(Test&& test, std::span<const R> records) {
    std::vector<R> result;
    for (const R& record : records) {
        if (test(R(record))) result.push_back(record);
    }
    return result;
}

// The address keys the comparisons above compare.
inline constexpr auto sectionAddr = [](const Elf32_Shdr& sh) { return sh.sh_addr; };
inline constexpr auto symbolValue = [](const Elf32_Sym& sym) { return sym.st_value; };

// A selected record's address key and its position in the array it was selected from. sort looks at
// nothing but keys, so on these pairs it makes exactly the comparisons and swaps it would make on
// the records themselves and leaves them in the same permutation: ordering the 8-byte pairs and
// then gathering the records once gives the very array that ordering the records would.
struct KeyIndex {
    uint32_t key;
    uint32_t index;
};
inline constexpr auto keyIndexLess = [](const KeyIndex& a, const KeyIndex& b) {
    return a.key < b.key;
};
inline constexpr auto keyIndexKey = [](const KeyIndex& k) { return k.key; };

// The bound search over ordered pairs compares the keys it would compare over the records, so it
// finds the same position while reading half the bytes.
inline constexpr auto keyIndexAtOrBelow = [](const KeyIndex& a, uint32_t b) { return a.key <= b; };

// filter, keeping the key and position of each record that passes test rather than a copy of it.
// Whatever test raises leaves at once.
template <class Test, class R, class Key>
ZeroedArray<KeyIndex> selectKeys(Test&& test, std::span<const R> records, Key key) {
    ZeroedArray<KeyIndex> selected(
        records.size());  // the pages of an unused tail are never touched
    std::size_t n = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (test(R(records[i]))) selected[n++] = {key(records[i]), static_cast<uint32_t>(i)};
    }
    selected.truncate(n);
    return selected;
}

// The records at the positions that order names, in that order; each is copied once.
template <class R>
ZeroedArray<R> gather(std::span<const R> records, std::span<const KeyIndex> order) {
    ZeroedArray<R> result(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        result[i] = records[order[i].index];
    return result;
}

namespace ordering_detail {

// The middle of [b, e); for an even count the upper of the two middle records.
inline std::size_t getPivot(std::size_t b, std::size_t e) {
    return b + (e - b) / 2;
}

// Lets a test see every swap and which range each partition works on; the tool's sort passes one
// that does nothing.
struct NoTrace {
    void partition(std::size_t, std::size_t) {}
    void swapped(std::size_t, std::size_t) {}
};

// Positions per leaf of the index, and per block of the indexed partition, which keeps its blocks
// on leaf boundaries so that a leaf's bounds describe a whole block.
inline constexpr std::size_t kLeaf = 32;
// Block length of the plain partition.
inline constexpr std::size_t kRun = 64;
// Ranges shorter than this are partitioned plainly even where an index exists: their scans are
// shorter than the index's climbs.
inline constexpr std::size_t kIndexFrom = 256;

// What the index keeps of a record. Where less compares one unsigned key and nothing else, the key
// alone: bounds that compare alike answer every query alike, and keys halve the index and let its
// joins run without branches.
template <class R, class Less>
struct IndexBound {
    using Type = R;
    static const R& of(const R& r) { return r; }
    static bool less(Less& l, const R& a, const R& b) { return l(a, b); }
};
template <class R, class Less, auto key>
struct KeyBound {
    using Type = uint32_t;
    static uint32_t of(const R& r) { return key(r); }
    static bool less(Less&, uint32_t a, uint32_t b) { return a < b; }
};
template <>
struct IndexBound<KeyIndex, std::remove_const_t<decltype(keyIndexLess)>>
    : KeyBound<KeyIndex, std::remove_const_t<decltype(keyIndexLess)>, keyIndexKey> {};
template <>
struct IndexBound<Elf32_Sym, std::remove_const_t<decltype(symbolValueLess)>>
    : KeyBound<Elf32_Sym, std::remove_const_t<decltype(symbolValueLess)>, symbolValue> {};
template <>
struct IndexBound<Elf32_Shdr, std::remove_const_t<decltype(sectionAddrLess)>>
    : KeyBound<Elf32_Shdr, std::remove_const_t<decltype(sectionAddrLess)>, sectionAddr> {};

// Bounds of the records by position: for each leaf of kLeaf positions the least and the greatest
// record by less, and above the leaves a binary tree of the same. A partition asks it for the
// next block that holds a record not less than the pivot, or the previous one that holds a record
// less than it, and passes over everything between in O(log n).
//
// Only nodes whose positions lie wholly inside the range being ordered are kept right: build sets
// them for a range, refresh after each swap inside it. Everything a query reads lies inside its
// range, and the ranges that follow lie inside the current one or beside it, never across it, so
// the nodes left stale (at the edges, or in a part ordered plainly) are never read again.
template <class R, class Less>
class BoundsIndex {
    using Bound = IndexBound<R, Less>;
    using B = typename Bound::Type;

public:
    BoundsIndex(std::size_t n, Less& less) : less_(less) {
        std::size_t leaves = (n + kLeaf - 1) / kLeaf;
        while (width_ < leaves)
            width_ *= 2;
        nodes_ = ZeroedArray<Node>(2 * width_);
    }

    // Sets every leaf and node that lies wholly inside [b, e) of r. This and refresh are kept out
    // of line: inlined into the sort, they crowd the registers of the plain partition.
    [[gnu::noinline]] void build(std::span<const R> r, std::size_t b, std::size_t e) {
        std::size_t x = (b + kLeaf - 1) / kLeaf, y = e / kLeaf;
        for (std::size_t leaf = x; leaf < y; ++leaf)
            setLeaf(r, leaf);
        for (std::size_t level = 1; (std::size_t{1} << level) <= width_; ++level) {
            std::size_t from = (x + (std::size_t{1} << level) - 1) >> level;
            std::size_t to = y >> level;
            std::size_t base = width_ >> level;
            for (std::size_t v = base + from; v < base + to; ++v)
                nodes_[v] = join(nodes_[2 * v], nodes_[2 * v + 1]);
        }
    }

    // Requires: the leaf's positions have changed; [b, e) is the range being ordered. Brings the
    // leaf and the nodes above it that lie inside [b, e) up to date.
    [[gnu::noinline]] void refresh(std::span<const R> r, std::size_t leaf, std::size_t b,
                                   std::size_t e) {
        std::size_t x = (b + kLeaf - 1) / kLeaf, y = e / kLeaf;
        if (leaf < x || leaf >= y) return;
        setLeaf(r, leaf);
        // The node just set is carried up in hand, so that each join waits only for its sibling.
        Node carried = nodes_[leaf + width_];
        std::size_t first = leaf, count = 1;
        for (std::size_t u = leaf + width_; u != 1; u /= 2) {
            first &= ~count;
            count *= 2;
            if (first < x || first + count > y) return;
            const Node& sibling = nodes_[u ^ 1];
            Node joined = u & 1 ? join(sibling, carried) : join(carried, sibling);
            Node& v = nodes_[u / 2];
            // Bounds that compare alike answer every query alike, so the nodes above are right.
            bool same =
                this->same(joined.least, v.least) && this->same(joined.greatest, v.greatest);
            v = joined;
            if (same) return;
            carried = joined;
        }
    }

    bool mayHoldNotLess(std::size_t leaf, const R& pivot) const {
        return !less(nodes_[leaf + width_].greatest, Bound::of(pivot));
    }
    bool mayHoldLess(std::size_t leaf, const R& pivot) const {
        return less(nodes_[leaf + width_].least, Bound::of(pivot));
    }

    // The first leaf in [x, y) that holds a record not less than pivot, or y.
    std::size_t firstNotLess(std::size_t x, std::size_t y, const R& record) const {
        const B pivot = Bound::of(record);
        std::size_t right[64];
        std::size_t nRight = 0;
        for (std::size_t l = x + width_, r = y + width_; l < r; l /= 2, r /= 2) {
            if (l & 1) {
                if (!less(nodes_[l].greatest, pivot)) return descend(l, pivot, true);
                ++l;
            }
            if (r & 1) right[nRight++] = --r;
        }
        while (nRight != 0) {
            std::size_t v = right[--nRight];
            if (!less(nodes_[v].greatest, pivot)) return descend(v, pivot, true);
        }
        return y;
    }

    // The last leaf in [x, y) that holds a record less than pivot, or y.
    std::size_t lastLess(std::size_t x, std::size_t y, const R& record) const {
        const B pivot = Bound::of(record);
        std::size_t left[64];
        std::size_t nLeft = 0;
        for (std::size_t l = x + width_, r = y + width_; l < r; l /= 2, r /= 2) {
            if (r & 1) {
                --r;
                if (less(nodes_[r].least, pivot)) return descend(r, pivot, false);
            }
            if (l & 1) left[nLeft++] = l++;
        }
        while (nLeft != 0) {
            std::size_t v = left[--nLeft];
            if (less(nodes_[v].least, pivot)) return descend(v, pivot, false);
        }
        return y;
    }

private:
    struct Node {
        B least;
        B greatest;
    };

    bool less(const B& a, const B& b) const { return Bound::less(less_, a, b); }
    bool same(const B& a, const B& b) const { return !less(a, b) && !less(b, a); }

    void setLeaf(std::span<const R> r, std::size_t leaf) {
        const R* p = r.data() + leaf * kLeaf;
        B least = Bound::of(p[0]), greatest = Bound::of(p[0]);
        for (std::size_t i = 1; i < kLeaf; ++i) {
            if (less(Bound::of(p[i]), least)) least = Bound::of(p[i]);
            if (less(greatest, Bound::of(p[i]))) greatest = Bound::of(p[i]);
        }
        nodes_[leaf + width_] = {least, greatest};
    }

    Node join(const Node& l, const Node& r) const {
        return {less(r.least, l.least) ? r.least : l.least,
                less(l.greatest, r.greatest) ? r.greatest : l.greatest};
    }

    // Requires: node v holds what is sought. The first (or last) leaf below v that holds it.
    std::size_t descend(std::size_t v, const B& pivot, bool notLess) const {
        while (v < width_) {
            if (notLess) {
                v = less(nodes_[2 * v].greatest, pivot) ? 2 * v + 1 : 2 * v;
            } else {
                v = less(nodes_[2 * v + 1].least, pivot) ? 2 * v + 1 : 2 * v;
            }
        }
        return v - width_;
    }

    Less& less_;
    std::size_t width_ =
        1;  // leaves, a power of two; node 1 is the root, leaf i is node width_ + i
    ZeroedArray<Node> nodes_;
};

// The steps of the ordering, made in fewer operations.
//
// A partition of [b, e) with pivot key K is fixed by its pairs: with L the positions of [b, e - 1)
// that hold a key not less than K, ascending, and R those that hold a key less than K, descending,
// the scan swaps L[i] with R[i] for as long as L[i] < R[i]. The partitions below find the same
// pairs a block at a time: the positions of a block that need to move are collected without
// branches, then paired in order with those of a block from the other end. When the ends come
// within two blocks, the scan itself finishes the part that is left, from the start of a block
// whose positions are not all paired yet; everything before that part is less than K and
// everything after it is not, so the scan pairs there exactly what it would have paired going on.
//
// Bounds: a split is lopsided when its smaller part is under 1/16 of the range. Each chain of
// ranges may take log2(n) lopsided splits with the plain partition; after that, a range that a
// lopsided split made is indexed (built once for it, kept for the ranges inside it) and each
// partition in it jumps over the blocks that keep their records, costing
// O((swaps + 1) (kLeaf + log n)). A partition's swaps never outnumber its smaller part, and a
// record is in the smaller part at most log2(n) times, so the swaps of a whole sort add up to at
// most n log2(n) and the indexed partitions to O(n log^2 n). Plain partitions and index builds
// cost O(m) each, and along any chain there are at most log2(n) of the first kind, one per
// balanced split (each shrinks the range to 15/16 at most, so O(log n) of them), and those of
// ranges under kIndexFrom, which cost O(kIndexFrom) per record: O(n log n) in all. The pass over
// records equal to the pivot drops each record it passes. The nested call takes the smaller part,
// so the nesting stays below log2(n) + 1 deep; the index takes at most a quarter of the array.
template <class R, class Less, class Trace>
class Sorter {
public:
    Sorter(std::span<R> r, Less& less, Trace& trace) : r_(r), less_(less), trace_(trace) {}

    void sort(std::size_t allowance) { sortRange(0, r_.size(), allowance, false, true); }

private:
    void swap(std::size_t i, std::size_t j) {
        if (i == j) return;
        trace_.swapped(i, j);
        std::swap(r_[i], r_[j]);
    }

    void refresh(std::size_t position, std::size_t b, std::size_t e) {
        index_->refresh(r_, position / kLeaf, b, e);
    }

    // indexed: the index holds the bounds of [b, e). lopsided: the split that made [b, e) was.
    void sortRange(std::size_t b, std::size_t e, std::size_t allowance, bool indexed,
                   bool lopsided) {
        while (e - b > 1) {
            const std::size_t m = e - b;
            // A balanced split hands its parts back to the plain partition, which is faster there.
            if (allowance != 0 || !lopsided || m < kIndexFrom) {
                indexed = false;
            } else if (!indexed) {
                if (!index_) index_.emplace(r_.size(), less_);
                index_->build(r_, b, e);
                indexed = true;
            }
            trace_.partition(b, e);
            std::size_t p = getPivot(b, e);
            swap(p, e - 1);
            std::size_t split;
            if (indexed) {
                // The partition reads no leaf that holds e - 1: that one is left for after it.
                refresh(p, b, e);
                split = partition<true>(b, e);
            } else {
                split = partition<false>(b, e);
            }
            swap(split, e - 1);
            // The index is left stale where this swap changed it: a leaf that holds the split is
            // in neither part, and the leaf that holds e - 1 (with every node above it) is never
            // read again, since the ranges that follow end at e, whose partitions read no leaf
            // holding their e - 1, or before the end of that leaf.
            if (split == b) {
                // Nothing was less than the pivot: pass over it and the records equal to it.
                b = passEqual(b + 1, e, r_[split]);
                lopsided = e - b > m - m / 16;
                if (allowance != 0 && lopsided) --allowance;
                continue;
            }
            std::size_t left = split - b, right = e - split - 1;
            lopsided = std::min(left, right) < m / 16;
            if (allowance != 0 && lopsided) --allowance;
            if (left <= right) {
                sortRange(b, split, allowance, indexed, lopsided);
                b = split + 1;
            } else {
                sortRange(split + 1, e, allowance, indexed, lopsided);
                e = split;
            }
        }
    }

    // Requires: the pivot record stands at e - 1, where the partition never moves it. Returns the
    // split: [b, split) holds the keys less than the pivot's, [split, e - 1) the others.
    template <bool kIndexed>
    std::size_t partition(std::size_t b, std::size_t e) {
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
        uint8_t toRight[kBlock], toLeft[kBlock];
        std::size_t nRight = 0, nLeft = 0, iRight = 0, iLeft = 0;
        std::size_t leftBlock = lo, rightEnd = hi;  // the blocks the unpaired offsets are in
        for (;;) {
            std::size_t leftLength = 0, rightLength = 0;
            if constexpr (kIndexed) {
                if (nRight == 0) lo = passLess(lo, hi, pivot);
                if (nLeft == 0) hi = passNotLess(lo, hi, pivot);
                // Blocks end on leaf boundaries; the first one on each side may be shorter.
                if (nRight == 0) leftLength = kLeaf - lo % kLeaf;
                if (nLeft == 0) rightLength = hi % kLeaf == 0 ? kLeaf : hi % kLeaf;
            } else {
                if (nRight == 0) leftLength = kBlock;
                if (nLeft == 0) rightLength = kBlock;
            }
            if (hi - lo < leftLength + rightLength) break;
            if (leftLength != 0) {
                leftBlock = lo;
                iRight = 0;
                for (std::size_t i = 0; i < leftLength; ++i) {
                    toRight[nRight] = static_cast<uint8_t>(i);
                    nRight += !less_(r_[lo + i], pivot);
                }
                lo += leftLength;
            }
            if (rightLength != 0) {
                rightEnd = hi;
                iLeft = 0;
                for (std::size_t i = 0; i < rightLength; ++i) {
                    toLeft[nLeft] = static_cast<uint8_t>(i);
                    nLeft += less_(r_[hi - 1 - i], pivot);
                }
                hi -= rightLength;
            }
            std::size_t pairs = std::min(nRight, nLeft);
            for (std::size_t k = 0; k < pairs; ++k)
                swap(leftBlock + toRight[iRight + k], rightEnd - 1 - toLeft[iLeft + k]);
            iRight += pairs;
            iLeft += pairs;
            nRight -= pairs;
            nLeft -= pairs;
            if constexpr (kIndexed) {
                if (pairs != 0 && nRight == 0) refresh(leftBlock, b, e);
                if (pairs != 0 && nLeft == 0) refresh(rightEnd - 1, b, e);
            }
        }
        std::size_t from = nRight != 0 ? leftBlock : lo;
        std::size_t to = nLeft != 0 ? rightEnd : hi;
        std::size_t swapped = 0;
        std::size_t split = scan(from, to, pivot, swapped);
        if constexpr (kIndexed) {
            if (swapped != 0) {
                for (std::size_t leaf = from / kLeaf; leaf <= (to - 1) / kLeaf; ++leaf)
                    index_->refresh(r_, leaf, b, e);
            }
        }
        return split;
    }

    // The first position of [b, e) whose record pivot is less than, or e. Four at a time, making
    // the same comparisons as one at a time, so that long runs of equal keys cost less per record.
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

    // The first position of [b, e) whose record is greater than pivot, or e.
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

    // Where a scan up from lo stops at the latest: past the whole leaves of [lo, hi) that hold
    // only records less than pivot.
    std::size_t passLess(std::size_t lo, std::size_t hi, const R& pivot) const {
        if (lo % kLeaf != 0) return lo;
        std::size_t x = lo / kLeaf, y = hi / kLeaf;
        if (x >= y || index_->mayHoldNotLess(x, pivot)) return lo;
        return index_->firstNotLess(x + 1, y, pivot) * kLeaf;
    }

    // Where a scan down from hi stops at the latest: past the whole leaves of [lo, hi) that hold
    // only records not less than pivot.
    std::size_t passNotLess(std::size_t lo, std::size_t hi, const R& pivot) const {
        if (hi % kLeaf != 0) return hi;
        std::size_t x = (lo + kLeaf - 1) / kLeaf, y = hi / kLeaf;
        if (x >= y || index_->mayHoldLess(y - 1, pivot)) return hi;
        std::size_t found = index_->lastLess(x, y - 1, pivot);
        return found == y - 1 ? x * kLeaf : (found + 1) * kLeaf;
    }

    std::span<R> r_;
    Less& less_;
    Trace& trace_;
    std::optional<BoundsIndex<R, Less>> index_;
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

// Orders records in place by less. It allocates only where the order proves lopsided, an index of
// one pair of bounds (records, or keys alone) per 32 positions (see ordering_detail::Sorter).
template <class R, class Less>
void sort(std::span<R> records, Less less) {
    ordering_detail::NoTrace none;
    ordering_detail::sortTraced(records, less, none,
                                ordering_detail::defaultAllowance(records.size()));
}

// Requires: records ordered by sort. Returns the position of the first record for which
// atOrBelow(record, address) is false: the number of records that start at or below address.
template <class R, class AtOrBelow>
std::size_t lowerBound(std::span<const R> records, uint32_t address, AtOrBelow atOrBelow) {
    std::size_t first = 0;
    std::size_t count = records.size();
    while (count > 0) {
        std::size_t step = count / 2;
        std::size_t it = first + step;
        if (atOrBelow(records[it], address)) {
            first = it + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// lowerBound for addresses that come in ascending order. Requires: records ordered by sort, and
// every record before from starts at or below address (so from is the result for any smaller
// address). Gallops forward from there and then halves, so a run over n sorted addresses costs
// O(n log(records / n)) comparisons in all and reads the records from start to end.
template <class R, class AtOrBelow>
std::size_t lowerBoundFrom(std::span<const R> records, std::size_t from, uint32_t address,
                           AtOrBelow atOrBelow) {
    std::size_t first = from;
    std::size_t step = 1;
    while (first < records.size() && atOrBelow(records[first], address)) {
        // records[first] is at or below: the answer lies past it, within the next step records.
        std::size_t probe = first + step;
        if (probe >= records.size() || !atOrBelow(records[probe], address)) {
            return first + 1 +
                   lowerBound(
                       records.subspan(first + 1, std::min(probe, records.size()) - first - 1),
                       address, atOrBelow);
        }
        first = probe + 1;
        step *= 2;
    }
    return first;
}
