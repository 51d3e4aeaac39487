// The ordering steps taken literally, with the nested call always on the left part, for the tests
// and the fuzzer to hold sort against. The nesting is kept in an explicit stack of the right parts
// still to do, so that its depth can be measured and long one-sided inputs do not overflow.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace testorder {

struct ReferenceRun {
    std::size_t comparisons = 0;
    std::size_t depth = 0;  // the deepest nesting a recursive left-first version reaches
    std::size_t splits = 0;
    std::size_t splitsAtTheEnd = 0;  // splits that left the whole range but the pivot on the left
};

// Receives each partition's range and then the pairs it swaps; a swap of a record with itself
// moves nothing and is not reported.
struct NoSwaps {
    void partition(std::size_t, std::size_t) {}
    void swapped(std::size_t, std::size_t) {}
};

// Orders r by key(record) as the steps say, telling trace what it does.
template <class R, class Key, class Trace = NoSwaps>
ReferenceRun referenceSort(std::span<R> r, Key key, Trace&& trace = {}) {
    ReferenceRun run;
    auto less = [&](uint32_t a, uint32_t b) {
        ++run.comparisons;
        return a < b;
    };
    auto swap = [&](std::size_t i, std::size_t j) {
        if (i == j) return;
        trace.swapped(i, j);
        std::swap(r[i], r[j]);
    };
    std::vector<std::pair<std::size_t, std::size_t>> pending;
    std::size_t b = 0;
    std::size_t e = r.size();
    for (;;) {
        if (e - b <= 1) {
            if (pending.empty()) return run;
            std::tie(b, e) = pending.back();
            pending.pop_back();
            continue;
        }
        trace.partition(b, e);
        std::size_t p = b + (e - b) / 2;
        const uint32_t pivot = key(r[p]);
        swap(p, e - 1);
        std::size_t left = b;
        std::size_t right = e;
        for (;;) {
            while (left != right && less(key(r[left]), pivot))
                ++left;
            if (left == right) break;
            do {
                --right;
            } while (right != left && !less(key(r[right]), pivot));
            if (right == left) break;
            swap(left, right);
            ++left;
        }
        const std::size_t split = left;
        swap(split, e - 1);
        ++run.splits;
        if (split == e - 1) ++run.splitsAtTheEnd;
        if (split == b) {
            for (++b; b != e && !less(pivot, key(r[b]));)
                ++b;
            continue;
        }
        pending.emplace_back(split + 1, e);
        run.depth = std::max(run.depth, pending.size());
        e = split;
    }
}

// Every partition and the swaps it made, in the order made. Each range is partitioned at most
// once, so two orderings that swap the same pairs in each partition compare equal, whichever part
// each takes first.
struct SwapLog {
    static constexpr std::size_t kPartition = SIZE_MAX;
    std::vector<std::array<std::size_t, 4>> entries;  // range begin, end, then the pair swapped
    std::size_t b = 0, e = 0;

    // Whether the partition went through the index does not change the swaps it must make.
    void partition(std::size_t begin, std::size_t end, bool = false) {
        b = begin;
        e = end;
        entries.push_back({b, e, kPartition, kPartition});
    }
    void swapped(std::size_t i, std::size_t j) { entries.push_back({b, e, i, j}); }

    friend bool operator==(SwapLog x, SwapLog y) {
        auto byRange = [](const std::array<std::size_t, 4>& l,
                          const std::array<std::size_t, 4>& r) {
            return std::pair(l[0], l[1]) < std::pair(r[0], r[1]);
        };
        std::stable_sort(x.entries.begin(), x.entries.end(), byRange);
        std::stable_sort(y.entries.begin(), y.entries.end(), byRange);
        return x.entries == y.entries;
    }
};

}  // namespace testorder
