// Selecting, ordering and searching arrays of ELF records.
//
// sort is an unstable quicksort whose every comparison and swap is fixed, because the order it
// leaves among records of equal address decides which name a lookup prints: the lookup reports the
// last record of such a run. For example the keys A 0x10, B 0x20, C 0x10, D 0x20, E 0x10, F 0x20
// end up as E C A D F B, so 0x15 reports A and 0x2F reports B; n records that all share one key end
// with the last record in the middle, the middle one first and the first one last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

template <class R>
void swap(std::span<R> r, std::size_t i, std::size_t j) {
    std::swap(r[i], r[j]);
}

// The middle of [b, e); for an even count the upper of the two middle records.
inline std::size_t getPivot(std::size_t b, std::size_t e) {
    return b + (e - b) / 2;
}

// Requires: the pivot record stands at e - 1, where the partition never moves it. Returns the
// split: [b, split) holds the keys less than the pivot's, [split, e - 1) the others.
template <class R, class Less>
std::size_t partition(std::span<R> r, std::size_t b, std::size_t e, Less& less) {
    // The partition never moves the pivot record, so a copy of it compares the same and keeps its
    // key out of reach of the swaps.
    const R pivot = r[e - 1];
    std::size_t left = b;
    std::size_t right = e;
    for (;;) {
        while (left != right && less(r[left], pivot))
            ++left;
        if (left == right) return left;
        do {
            --right;
            if (right == left) return left;
        } while (!less(r[right], pivot));
        swap(r, left, right);
        ++left;
    }
}

// The nested call takes the smaller part and the loop the larger, so the nesting stays below
// log2(n) + 1 deep; the parts are disjoint, so the order of handling them does not change the
// result.
template <class R, class Less>
void sortImpl(std::span<R> r, std::size_t b, std::size_t e, Less& less) {
    while (e - b > 1) {
        swap(r, getPivot(b, e), e - 1);
        std::size_t split = partition(r, b, e, less);
        swap(r, split, e - 1);
        if (split == b) {
            // Nothing was less than the pivot: pass over it and the records equal to it.
            for (++b; b != e && !less(r[split], r[b]);)
                ++b;
        } else if (split - b <= e - split - 1) {
            sortImpl(r, b, split, less);
            b = split + 1;
        } else {
            sortImpl(r, split + 1, e, less);
            e = split;
        }
    }
}

template <class R, class Less>
bool isSorted(std::span<const R> r, Less& less) {
    for (std::size_t i = 1; i < r.size(); ++i) {
        if (less(r[i], r[i - 1])) return false;
    }
    return true;
}

}  // namespace ordering_detail

// Orders records in place by less, allocating nothing.
template <class R, class Less>
void sort(std::span<R> records, Less less) {
    ordering_detail::sortImpl(records, 0, records.size(), less);
    failif(!ordering_detail::isSorted(std::span<const R>(records), less),
           "internal error: sort left records out of order");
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
