// The order of distinct keys that makes sort do the most work: at every step the middle record of
// the range, which sort takes as its pivot, holds the least key left, so each partition splits off
// only the pivot and the range shrinks by one. n keys then cost about n^2 / 2 comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace testorder {

// Returns the keys 0 .. n - 1 in that order. It replays sort's moves on record identities and
// gives each pivot the next key as the step reaches it.
inline std::vector<uint32_t> quicksortWorstCaseKeys(std::size_t n) {
    std::vector<std::size_t> at(n);  // at[position] = the input position of the record now there
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::vector<uint32_t> keys(n);
    uint32_t next = 0;
    for (std::size_t b = 0, e = n; e - b > 1; ++b) {
        std::size_t pivot = b + (e - b) / 2;
        keys[at[pivot]] = next++;
        // The pivot goes last; with nothing less than it the partition moves nothing and splits at
        // b, the pivot comes to b, and the loop goes on with the rest of the range.
        std::swap(at[pivot], at[e - 1]);
        std::swap(at[b], at[e - 1]);
    }
    if (n != 0) keys[at[n - 1]] = next;
    return keys;
}

}  // namespace testorder
