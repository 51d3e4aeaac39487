// The bound searches over ordered records: one address at a time, and onward from where the search
// for a smaller address ended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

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
