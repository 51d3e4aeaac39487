// The index of the bounded ordering: the least and the greatest record of every kLeaf positions,
// and above them a binary tree of the same, so that a partition passes over the blocks that keep
// their records in O(log n). Which of its nodes are right, and why no other is read, is told once,
// above BoundsIndex; the ordering's steps refer to it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "zeroedarray.h"

namespace ordering_detail {

// Positions per leaf of the index. The indexed partition keeps its blocks on leaf boundaries, so
// that a leaf's bounds describe a whole block.
inline constexpr std::size_t kLeaf = 32;

// A comparison that orders records by one unsigned key and nothing else, with that key as
// Less::key: less(a, b) is exactly key(a) < key(b). The index then keeps keys rather than records:
// bounds that compare alike answer every query alike, and keys halve the index and let its joins
// run without branches.
template <class Less, class R>
concept OrdersByKey = requires(const R& r) {
    { Less::key(r) } -> std::same_as<uint32_t>;
};

// What the index keeps of a record: the record itself, or its key where less compares keys alone.
template <class R, class Less>
struct IndexBound {
    using Type = R;
    static const R& of(const R& r) { return r; }
    static bool less(Less& l, const R& a, const R& b) { return l(a, b); }
};
template <class R, class Less>
requires OrdersByKey<Less, R>
struct IndexBound<R, Less> {
    using Type = uint32_t;
    static uint32_t of(const R& r) { return Less::key(r); }
    static bool less(Less&, uint32_t a, uint32_t b) { return a < b; }
};

// Bounds of the records by position. Leaf i holds the least and the greatest record of positions
// [i kLeaf, (i + 1) kLeaf); node v above the leaves joins its children 2v and 2v + 1. A partition
// asks for the next leaf that holds a record not less than the pivot, or the previous one that
// holds a record less than it, and passes over everything between.
//
// Which nodes are right. A node is kept for a range [b, e) when all its positions lie in [b, e).
// While the ordering works on [b, e) through the index, every kept node holds the bounds of its
// positions, except the nodes that hold e - 1 and, during a partition, those that hold a block
// whose swaps are not all made yet.
// - It holds: build sets the kept nodes of a range. A partition refreshes each leaf it changed
//   once its block is done, and after its closing scan the leaves that scan changed; a block still
//   waiting at the end holds the split. A refresh stops at the first node that is not kept, or
//   whose bounds come out as before. The two swaps that place the pivot change e - 1 and the split,
//   and after the partition no kept node of either part holds the split, and only the right part's
//   own e - 1 is e - 1 again.
// - No other node is read: a partition reads only nodes made of whole leaves between its done
//   blocks, which lie below e - 1 and away from the waiting ones; the ranges that follow a
//   partition lie inside one of its parts (the nested call and the loop never reach across the
//   split), so what they keep was kept before. A plain partition changes records without telling
//   the index, but only in ranges that are built again before they are read through it.
// Node 1, the root, would stand for every leaf; no search asks about every leaf (a search starts
// past a leaf it has looked at, or ends before one), so it is never made.
//
// For n >= 16 records the nodes take at most n sizeof(bound) / 4 bytes: an eighth of the tool's
// 8-byte pairs, whose bound is their 4-byte key.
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

    std::size_t bytes() const { return nodes_.size() * sizeof(Node); }

    // Sets every leaf and node that lies wholly inside [b, e) of r. This and refresh are kept out
    // of line: inlined into the sort, they crowd the registers of the plain partition.
    [[gnu::noinline]] void build(std::span<const R> r, std::size_t b, std::size_t e) {
        std::size_t x = (b + kLeaf - 1) / kLeaf, y = e / kLeaf;
        for (std::size_t leaf = x; leaf < y; ++leaf)
            setLeaf(r, leaf);
        for (std::size_t level = 1; (std::size_t{1} << level) < width_; ++level) {
            std::size_t from = (x + (std::size_t{1} << level) - 1) >> level;
            std::size_t to = y >> level;
            std::size_t base = width_ >> level;
            for (std::size_t v = base + from; v < base + to; ++v)
                nodes_[v] = join(nodes_[2 * v], nodes_[2 * v + 1]);
        }
    }

    // Requires: the leaf's positions have changed; [b, e) is the range being ordered. Brings the
    // leaf and the nodes above it that are kept for [b, e) up to date.
    [[gnu::noinline]] void refresh(std::span<const R> r, std::size_t leaf, std::size_t b,
                                   std::size_t e) {
        std::size_t x = (b + kLeaf - 1) / kLeaf, y = e / kLeaf;
        if (leaf < x || leaf >= y) return;
        setLeaf(r, leaf);
        // The node just set is carried up in hand, so that each join waits only for its sibling.
        Node carried = nodes_[leaf + width_];
        std::size_t first = leaf, count = 1;
        for (std::size_t u = leaf + width_; u > 3; u /= 2) {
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

    // Requires: 0 < x. The first leaf in [x, y) that holds a record not less than pivot, or y.
    std::size_t firstNotLess(std::size_t x, std::size_t y, const R& record) const {
        const B pivot = Bound::of(record);
        std::size_t right[kLevels];  // a search takes at most one node of each level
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

    // Requires: y < the number of leaves. The last leaf in [x, y) that holds a record less than
    // pivot, or y.
    std::size_t lastLess(std::size_t x, std::size_t y, const R& record) const {
        const B pivot = Bound::of(record);
        std::size_t left[kLevels];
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
    static constexpr std::size_t kLevels = std::numeric_limits<std::size_t>::digits;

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

}  // namespace ordering_detail
