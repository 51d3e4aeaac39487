// One plain partition with its swaps made by several threads, the very swaps of the scan.
//
// A partition's swaps are fixed pairs: with s = b + (the number of records of [b, e - 1) less
// than the pivot), it swaps the j-th position of [b, s) holding a record not less than the pivot,
// ascending, with the j-th position of [s, e - 1) holding a record less than it, descending. So a
// long partition is made in three rounds of units that any thread may take: count per block, find
// where each unit of the pairs starts, swap the units. That reads the records twice where the
// plain partition reads them once, so it pays only on long ranges with threads to spare. The
// threads only change who makes a swap, never which swaps are made.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace ordering_detail {

template <class R, class Less, class Trace>
class WidePartition {
public:
    enum class Phase { kCount, kLocate, kSwap };

    // Requires: the pivot at e - 1, m = e - b >= 2. Moves nothing.
    WidePartition(std::span<R> r, Less& less, Trace& trace, std::size_t b, std::size_t e,
                  std::size_t pairsPerUnit)
        : r_(r),
          less_(less),
          trace_(trace),
          b_(b),
          e_(e),
          pivot_(r[e - 1]),
          subs_((e - b - 1 + kSub - 1) / kSub),
          pairsPerUnit_(pairsPerUnit) {}

    std::size_t b() const { return b_; }
    std::size_t e() const { return e_; }

    // The memory of the counts, or false.
    bool reserve() {
        counts_.reset(new (std::nothrow) uint16_t[subs_]);
        before_.reset(new (std::nothrow) std::size_t[2 * subs_ + 3]);
        return counts_ && before_;
    }
    std::size_t countUnits() const { return (subs_ + kSubsPerUnit - 1) / kSubsPerUnit; }

    // Once every count unit is made: the split, where each side's positions to move start, and
    // the units of swaps (0 when there is none to make). False where the memory cannot be had;
    // nothing has moved then.
    bool plan(std::size_t& units) {
        std::size_t below = 0;
        for (std::size_t j = 0; j < subs_; ++j)
            below += counts_[j];
        const std::size_t s = b_ + below, t = below / kSub;
        // The records less than the pivot in the part of count t before s.
        std::size_t straddle = 0;
        for (std::size_t i = b_ + t * kSub; i < s; ++i)
            straddle += less_(r_[i], pivot_);
        split_ = s;
        t_ = t;
        leftBefore_ = before_.get();
        rightBefore_ = before_.get() + subs_ + 2;
        std::size_t sum = 0;
        for (std::size_t j = 0; j < t; ++j) {
            leftBefore_[j] = sum;
            sum += kSub - counts_[j];
        }
        leftBefore_[t] = sum;
        if (t < subs_) sum += (s - (b_ + t * kSub)) - straddle;
        leftBefore_[t + 1] = sum;
        pairs_ = sum;
        sum = 0;
        for (std::size_t k = 0; t + k < subs_; ++k) {
            std::size_t j = subs_ - 1 - k;
            rightBefore_[k] = sum;
            sum += j == t ? counts_[j] - straddle : counts_[j];
        }
        rightBefore_[subs_ - t] = sum;
        units = (pairs_ + pairsPerUnit_ - 1) / pairsPerUnit_;
        if (units == 0) return true;
        cursors_.reset(new (std::nothrow) Cursor[2 * (units + 1)]);
        if (!cursors_) return false;
        ups_ = cursors_.get();
        downs_ = cursors_.get() + units + 1;
        // A unit looks at no position past where the next one starts: those are another thread's.
        ups_[units].pos = s;
        downs_[units].pos = s;
        return true;
    }

    // The split: [b, split) holds the records less than the pivot once the swaps are made.
    std::size_t split() const { return split_; }

    // Makes unit u of the phase; units of one phase may run on several threads at once.
    void unit(Phase phase, std::size_t u) {
        switch (phase) {
            case Phase::kCount:
                return countUnit(u);
            case Phase::kLocate:
                ups_[u] = up(u * pairsPerUnit_);
                downs_[u] = down(u * pairsPerUnit_);
                return;
            case Phase::kSwap:
                return swapUnit(u);
        }
    }

private:
    // Records per count (a count is kept in 16 bits), counts a unit makes, and positions a thread
    // looks at between pairings.
    static constexpr std::size_t kSub = 256;
    static_assert(kSub <= UINT16_MAX);
    static constexpr std::size_t kSubsPerUnit = 64;
    static constexpr std::size_t kWindow = 64;

    // Where a thread stands among the positions to move on one side of s: the count it is in
    // (numbered from the first below s, from the last above it), the next position to look at
    // (above s, which is read downward, one past it) and where the count ends on the way.
    struct Cursor {
        std::size_t sub = 0, pos = 0, end = 0;
    };

    void countUnit(std::size_t u) {
        const std::size_t last = e_ - 1;
        for (std::size_t j = u * kSubsPerUnit; j < std::min(subs_, (u + 1) * kSubsPerUnit); ++j) {
            const std::size_t from = b_ + j * kSub, to = std::min(from + kSub, last);
            uint16_t count = 0;
            for (std::size_t i = from; i < to; ++i)
                count = static_cast<uint16_t>(count + less_(r_[i], pivot_));
            counts_[j] = count;
        }
    }

    // Below s, the positions that hold a record not less than the pivot, ascending.
    void enterUp(Cursor& c) const {
        c.pos = b_ + c.sub * kSub;
        c.end = std::min(c.pos + kSub, split_);
    }
    Cursor up(std::size_t rank) const {
        Cursor c;
        c.sub = static_cast<std::size_t>(std::upper_bound(leftBefore_, leftBefore_ + t_ + 2, rank) -
                                         leftBefore_) -
                1;
        enterUp(c);
        for (std::size_t skip = rank - leftBefore_[c.sub]; skip != 0; ++c.pos)
            skip -= !less_(r_[c.pos], pivot_);
        return c;
    }
    // Collects into out the positions to move among the next at most kWindow before limit.
    std::size_t collectUp(Cursor& c, std::size_t limit, std::size_t* out) const {
        while (c.pos == c.end) {
            do
                ++c.sub;
            while (leftBefore_[c.sub + 1] == leftBefore_[c.sub]);
            enterUp(c);
        }
        // In locals: a store through out could otherwise be a store to c.pos.
        std::size_t n = 0, pos = c.pos, stop = std::min(std::min(c.end, limit), pos + kWindow);
        const R pivot = pivot_;
        for (; pos < stop; ++pos) {
            out[n] = pos;
            n += !less_(r_[pos], pivot);
        }
        c.pos = pos;
        return n;
    }

    // From s up, the positions that hold a record less than the pivot, descending.
    void enterDown(Cursor& c) const {
        std::size_t from = b_ + (subs_ - 1 - c.sub) * kSub;
        c.pos = std::min(from + kSub, e_ - 1);
        c.end = std::max(from, split_);
    }
    Cursor down(std::size_t rank) const {
        Cursor c;
        c.sub = static_cast<std::size_t>(
                    std::upper_bound(rightBefore_, rightBefore_ + (subs_ - t_) + 1, rank) -
                    rightBefore_) -
                1;
        enterDown(c);
        for (std::size_t skip = rank - rightBefore_[c.sub]; skip != 0; --c.pos)
            skip -= less_(r_[c.pos - 1], pivot_);
        return c;
    }
    std::size_t collectDown(Cursor& c, std::size_t limit, std::size_t* out) const {
        while (c.pos == c.end) {
            do
                ++c.sub;
            while (rightBefore_[c.sub + 1] == rightBefore_[c.sub]);
            enterDown(c);
        }
        std::size_t n = 0, pos = c.pos,
                    stop = std::max(std::max(c.end, limit), pos - std::min(pos, kWindow));
        const R pivot = pivot_;
        for (; pos > stop; --pos) {
            out[n] = pos - 1;
            n += less_(r_[pos - 1], pivot);
        }
        c.pos = pos;
        return n;
    }

    // Swaps the pairs of ranks [u * pairsPerUnit, ...), in windows of positions collected without
    // a branch, as the plain partition pairs its blocks.
    void swapUnit(std::size_t u) {
        std::size_t left = std::min(pairsPerUnit_, pairs_ - u * pairsPerUnit_);
        Cursor upward = ups_[u], downward = downs_[u];
        const std::size_t upLimit = ups_[u + 1].pos, downLimit = downs_[u + 1].pos;
        std::size_t ups[kWindow], downs[kWindow];
        std::size_t nUp = 0, nDown = 0, iUp = 0, iDown = 0;
        while (left != 0) {
            if (iUp == nUp) {
                nUp = collectUp(upward, upLimit, ups);
                iUp = 0;
            }
            if (iDown == nDown) {
                nDown = collectDown(downward, downLimit, downs);
                iDown = 0;
            }
            std::size_t pairs = std::min(std::min(nUp - iUp, nDown - iDown), left);
            for (std::size_t q = 0; q < pairs; ++q) {
                trace_.swapped(ups[iUp + q], downs[iDown + q]);
                std::swap(r_[ups[iUp + q]], r_[downs[iDown + q]]);
            }
            iUp += pairs;
            iDown += pairs;
            left -= pairs;
        }
    }

    std::span<R> r_;
    Less& less_;
    Trace& trace_;
    const std::size_t b_, e_;
    const R pivot_;
    const std::size_t subs_;  // counts of kSub records of [b, e - 1)
    const std::size_t pairsPerUnit_;
    std::unique_ptr<uint16_t[]> counts_;  // per count, the records less than the pivot
    std::unique_ptr<std::size_t[]> before_;
    // From the plan on: s, the count t that holds it, the pairs, and the positions to move before
    // each count on each side (leftBefore_[j] for the counts 0 .. t ascending, rightBefore_[k]
    // for the counts subs - 1 down to t).
    std::size_t split_ = 0, t_ = 0, pairs_ = 0;
    std::size_t* leftBefore_ = nullptr;
    std::size_t* rightBefore_ = nullptr;
    // Where each unit of swaps starts on either side; one more for the end of the last.
    std::unique_ptr<Cursor[]> cursors_;
    Cursor* ups_ = nullptr;
    Cursor* downs_ = nullptr;
};

}  // namespace ordering_detail
