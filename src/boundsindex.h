// The index of the bounded ordering: the least and the greatest record of every kLeaf positions,
// and above them a tree of the same with kFan children a node, so that a partition passes over the
// blocks that keep their records in O(log n). Which of its nodes are right, and why no other is
// read, is told once, above BoundsIndex; the ordering's steps refer to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "indexbound.h"
#include "zeroedarray.h"

namespace ordering_detail {

// Positions per leaf of the index. The indexed partition keeps its blocks on leaf boundaries, so
// that a leaf's bounds describe a whole block.
inline constexpr std::size_t kLeaf = 32;

// Children per node of the index. The bounds of a node's children lie side by side, sixteen keys
// to a cache line, so that a search or a refresh reads one line a level, without a branch within.
inline constexpr unsigned kFanBits = 4;
inline constexpr std::size_t kFan = std::size_t{1} << kFanBits;

// Bounds of the records by position. Leaf i holds the least and the greatest record of positions
// [i kLeaf, (i + 1) kLeaf); node v of level l >= 1 joins its kFan children kFan v to kFan v + kFan
// - 1 of level l - 1, and so holds the bounds of leaves [v kFan^l, (v + 1) kFan^l). A partition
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
//   blocks, which lie below e - 1 and away from the waiting ones, and a search or a refresh reads
//   no node outside those (never a whole line for a few of its keys); the ranges that follow a
//   partition lie inside one of its parts (the nested call and the loop never reach across the
//   split), so what they keep was kept before. A plain partition changes records without telling
//   the index, but only in ranges that are built again before they are read through it.
// - Every kept node above the leaves joins its children as they are stored, right or stale: build
//   and refresh make it so, and nothing else writes a kept node. So a refresh need join again only
//   the side of a node that its child took or gave up.
//
// For n records the nodes take about n sizeof(bound) / 15 bytes: a thirtieth of the tool's 8-byte
// pairs, whose bound is their 4-byte key.
template <class R, class Less>
class BoundsIndex {
public:
    using Bound = IndexBound<R, Less>;
    using B = typename Bound::Type;

    BoundsIndex(std::size_t n, Less& less) : less_(less) {
        // Only whole leaves are ever kept; each level starts on a multiple of kFan, so that the
        // children of a node share a line.
        std::size_t total = 0;
        for (std::size_t count = n / kLeaf; count != 0; count >>= kFanBits) {
            start_[levels_++] = total;
            total += (count + kFan - 1) / kFan * kFan;
        }
        least_ = ZeroedArray<B>(total);
        greatest_ = ZeroedArray<B>(total);
    }

    std::size_t bytes() const { return (least_.size() + greatest_.size()) * sizeof(B); }

    // Sets every leaf and node that lies wholly inside [b, e) of r. This and refresh are kept out
    // of line: inlined into the sort, they crowd the registers of the plain partition.
    [[gnu::noinline]] void build(std::span<const R> r, std::size_t b, std::size_t e) {
        std::size_t from = (b + kLeaf - 1) / kLeaf, to = e / kLeaf;
        for (std::size_t leaf = from; leaf < to; ++leaf)
            put(0, leaf, {leastOfLeaf(r, leaf), greatestOfLeaf(r, leaf)});
        for (std::size_t level = 1; level < levels_; ++level) {
            from = (from + kFan - 1) >> kFanBits;
            to >>= kFanBits;
            for (std::size_t v = from; v < to; ++v)
                put(level, v, {leastOfChildren(level, v), greatestOfChildren(level, v)});
        }
    }

    // Requires: the leaf's positions have changed; [b, e) is the range being ordered. Brings the
    // leaf and the nodes above it that are kept for [b, e) up to date.
    [[gnu::noinline]] void refresh(std::span<const R> r, std::size_t leaf, std::size_t b,
                                   std::size_t e) {
        if (!keptLeaf(leaf, b, e)) return;
        climb<kChains>(leaf, b, e, get(0, leaf), {leastOfLeaf(r, leaf), greatestOfLeaf(r, leaf)});
    }

    // Requires: since its last refresh the leaf has changed only in that its records less than
    // pivot (lessLeft) or its records not less than pivot (!lessLeft), all of them, were swapped
    // for others, of which incoming is the greatest (lessLeft) or the least. The same as refresh,
    // but of the leaf's bounds only the one that may have gone is looked for among its records.
    [[gnu::noinline]] void refreshSwapped(std::span<const R> r, std::size_t leaf, std::size_t b,
                                          std::size_t e, const R& pivot, bool lessLeft,
                                          const B& incoming) {
        if (!keptLeaf(leaf, b, e)) return;
        const Node was = get(0, leaf);
        const B p = Bound::of(pivot);
        Node now;
        if (lessLeft) {
            // The greatest stays unless it went too, that is unless every record went.
            now.least = leastOfLeaf(r, leaf);
            now.greatest =
                less(was.greatest, p) ? incoming : Bound::greater(less_, was.greatest, incoming);
        } else {
            now.least = !less(was.least, p) ? incoming : Bound::lesser(less_, was.least, incoming);
            now.greatest = greatestOfLeaf(r, leaf);
        }
        climb<kRounds>(leaf, b, e, was, now);
    }

    bool mayHoldNotLess(std::size_t leaf, const R& pivot) const {
        return !less(greatest_[leaf], Bound::of(pivot));
    }
    bool mayHoldLess(std::size_t leaf, const R& pivot) const {
        return less(least_[leaf], Bound::of(pivot));
    }

    // The first leaf in [x, y) that holds a record not less than pivot, or y. It climbs from x,
    // looking at the nodes of each level that start the rest of the range and keeping those that
    // end it for the way back, and then descends into the first node that holds such a record.
    std::size_t firstNotLess(std::size_t x, std::size_t y, const R& record) const {
        const B pivot = Bound::of(record);
        Piece right[kMaxLevels];  // a level keeps at most one run of nodes for the way back
        std::size_t nRight = 0;
        for (std::size_t level = 0, lo = x, hi = y; lo < hi; ++level) {
            const B* greatest = greatest_.data() + start_[level];
            const std::size_t up = roundUp(lo), down = hi & ~(kFan - 1);
            const std::size_t mid = std::min(up, hi);
            std::size_t v = firstNotLessIn(greatest, lo, mid, pivot);
            if (v != mid) return descendNotLess(level, v, pivot);
            if (std::max(down, mid) < hi) right[nRight++] = {level, std::max(down, mid), hi};
            lo = up >> kFanBits;
            hi = down >> kFanBits;
        }
        while (nRight != 0) {
            const Piece& p = right[--nRight];
            std::size_t v = firstNotLessIn(greatest_.data() + start_[p.level], p.from, p.to, pivot);
            if (v != p.to) return descendNotLess(p.level, v, pivot);
        }
        return y;
    }

    // The last leaf in [x, y) that holds a record less than pivot, or y: the same from the other
    // end.
    std::size_t lastLess(std::size_t x, std::size_t y, const R& record) const {
        const B pivot = Bound::of(record);
        Piece left[kMaxLevels];
        std::size_t nLeft = 0;
        for (std::size_t level = 0, lo = x, hi = y; lo < hi; ++level) {
            const B* least = least_.data() + start_[level];
            const std::size_t up = roundUp(lo), down = hi & ~(kFan - 1);
            const std::size_t mid = std::max(down, lo);
            std::size_t v = lastLessIn(least, mid, hi, pivot);
            if (v != hi) return descendLess(level, v, pivot);
            if (lo < std::min(up, mid)) left[nLeft++] = {level, lo, std::min(up, mid)};
            lo = up >> kFanBits;
            hi = down >> kFanBits;
        }
        while (nLeft != 0) {
            const Piece& p = left[--nLeft];
            std::size_t v = lastLessIn(least_.data() + start_[p.level], p.from, p.to, pivot);
            if (v != p.to) return descendLess(p.level, v, pivot);
        }
        return y;
    }

private:
    static constexpr std::size_t kMaxLevels = std::numeric_limits<std::size_t>::digits / kFanBits;

    struct Piece {
        std::size_t level, from, to;
    };

    static std::size_t roundUp(std::size_t v) { return (v + kFan - 1) & ~(kFan - 1); }

    bool less(const B& a, const B& b) const { return Bound::less(less_, a, b); }
    bool same(const B& a, const B& b) const { return !less(a, b) && !less(b, a); }

    struct Node {
        B least, greatest;
    };

    static bool keptLeaf(std::size_t leaf, std::size_t b, std::size_t e) {
        return leaf >= (b + kLeaf - 1) / kLeaf && leaf < e / kLeaf;
    }

    // Stores the leaf's new bounds, now, and brings the kept nodes above it up to date from what
    // it was. The two sides are independent: each climbs only as far as it changes.
    template <bool kInRounds>
    void climb(std::size_t leaf, std::size_t b, std::size_t e, Node was, Node now) {
        const std::size_t from = (b + kLeaf - 1) / kLeaf, to = e / kLeaf;
        climbSide<false, kInRounds>(least_.data(), leaf, from, to, was.least, now.least);
        climbSide<true, kInRounds>(greatest_.data(), leaf, from, to, was.greatest, now.greatest);
    }
    // One side, kGreatest or the least, of the climb over the kept leaves [from, to).
    template <bool kGreatest, bool kInRounds>
    void climbSide(B* side, std::size_t leaf, std::size_t from, std::size_t to, B was, B now) {
        // beyond(x, y): x is less than y for the least, greater for the greatest.
        auto beyond = [&](const B& x, const B& y) { return kGreatest ? less(y, x) : less(x, y); };
        if (same(was, now)) return;
        side[leaf] = now;
        for (std::size_t level = 1, v = leaf >> kFanBits; level < levels_;
             ++level, v >>= kFanBits) {
            const std::size_t first = v << (kFanBits * level);
            if (first < from || first + (std::size_t{1} << (kFanBits * level)) > to) return;
            // A node joins its children, so it changes only where the child passes beyond its
            // bound, which it then takes, or leaves the bound it held, which the others then
            // decide.
            B& parent = side[start_[level] + v];
            const B held = parent;
            if (beyond(now, held)) {
                parent = now;
            } else if (!beyond(held, was) && beyond(was, now)) {
                parent = join<kGreatest, kInRounds>(side + start_[level - 1] + (v << kFanBits));
            }
            // Bounds that compare alike answer every query alike, so the nodes above are right.
            if (same(held, parent)) return;
            was = held;
            now = parent;
        }
    }
    Node get(std::size_t level, std::size_t v) const {
        return {least_[start_[level] + v], greatest_[start_[level] + v]};
    }
    void put(std::size_t level, std::size_t v, const Node& bounds) {
        least_[start_[level] + v] = bounds.least;
        greatest_[start_[level] + v] = bounds.greatest;
    }

    // The bounds of one leaf from its records; of node v of level >= 1 from its children.
    B leastOfLeaf(std::span<const R> r, std::size_t leaf) const {
        const R* p = r.data() + leaf * kLeaf;
        B least = Bound::of(p[0]);
        for (std::size_t i = 0; i < kLeaf; ++i)
            least = Bound::lesser(less_, least, Bound::of(p[i]));
        return least;
    }
    B greatestOfLeaf(std::span<const R> r, std::size_t leaf) const {
        const R* p = r.data() + leaf * kLeaf;
        B greatest = Bound::of(p[0]);
        for (std::size_t i = 0; i < kLeaf; ++i)
            greatest = Bound::greater(less_, greatest, Bound::of(p[i]));
        return greatest;
    }
    B leastOfChildren(std::size_t level, std::size_t v) const {
        return join<false, kRounds>(least_.data() + start_[level - 1] + (v << kFanBits));
    }
    B greatestOfChildren(std::size_t level, std::size_t v) const {
        return join<true, kRounds>(greatest_.data() + start_[level - 1] + (v << kFanBits));
    }
    static constexpr bool kRounds = true, kChains = false;
    template <bool kGreatest, bool kInRounds>
    B join(const B* c) const {
        return joinBounds<Bound, kFan, kGreatest, kInRounds>(less_, c);
    }

    // The first position of [s, t) whose greatest is not less than pivot, or t; the last whose
    // least is less than it, or t. At most kFan of one line.
    std::size_t firstNotLessIn(const B* greatest, std::size_t s, std::size_t t,
                               const B& pivot) const {
        std::size_t found = t;
        for (std::size_t i = t; i-- > s;)
            found = less(greatest[i], pivot) ? found : i;
        return found;
    }
    std::size_t lastLessIn(const B* least, std::size_t s, std::size_t t, const B& pivot) const {
        std::size_t found = t;
        for (std::size_t i = s; i < t; ++i)
            found = less(least[i], pivot) ? i : found;
        return found;
    }

    // Requires: node v of level holds what is sought. The first (or last) leaf below it that
    // holds it. All kFan children are looked at, which lets the compiler compare them at once; a
    // comparison that is not an order still ends at a leaf below v.
    std::size_t descendNotLess(std::size_t level, std::size_t v, const B& pivot) const {
        while (level-- != 0) {
            const B* greatest = greatest_.data() + start_[level] + (v << kFanBits);
            unsigned found = kFan - 1;
            for (unsigned i = kFan; i-- != 0;)
                found = less(greatest[i], pivot) ? found : i;
            v = (v << kFanBits) + found;
        }
        return v;
    }
    std::size_t descendLess(std::size_t level, std::size_t v, const B& pivot) const {
        while (level-- != 0) {
            const B* least = least_.data() + start_[level] + (v << kFanBits);
            unsigned found = 0;
            for (unsigned i = 0; i != kFan; ++i)
                found = less(least[i], pivot) ? i : found;
            v = (v << kFanBits) + found;
        }
        return v;
    }

    Less& less_;
    std::size_t levels_ = 0;
    std::size_t start_[kMaxLevels] = {};  // where each level begins in least_ and greatest_
    ZeroedArray<B> least_, greatest_;
};

}  // namespace ordering_detail
