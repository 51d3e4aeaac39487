// Key orders that are hard for sort: the ones whose partitions split lopsidedly, and the common
// patterns of equal keys. Each is made by replaying sort's moves on record identities and deciding
// at each range which records will be less than its pivot; the keys then follow from where the
// records end (record at final position i gets key i). A replay moves only what the partitions
// move, so even 10^7 keys take well under a second.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testorder {

// Returns the keys in the order in which the middle record of every range holds the least key
// left: each partition moves nothing and splits off only the pivot. With shared > 1 the shared - 1
// records just after the pivot's final place hold its key too, and the pass over the records equal
// to the pivot takes them along.
inline std::vector<uint32_t> pivotLeastKeys(std::size_t n, std::size_t shared = 1) {
    std::vector<std::size_t> at(n);  // at[position] = the input position of the record now there
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::vector<uint32_t> keys(n);
    uint32_t key = 0;
    std::size_t b = 0;
    for (const std::size_t e = n; e - b > shared; b += shared, ++key) {
        std::size_t pivot = b + (e - b) / 2;
        keys[at[pivot]] = key;
        // The pivot goes last; with nothing less than it the partition moves nothing and splits at
        // b, the pivot comes to b, and the loop goes on after it and the records equal to it.
        std::swap(at[pivot], at[e - 1]);
        std::swap(at[b], at[e - 1]);
        for (std::size_t i = b + 1; i < b + shared; ++i)
            keys[at[i]] = key;
    }
    for (; b < n; ++b)
        keys[at[b]] = key++;
    return keys;
}

// The order in which the middle record of every range holds the greatest key, so that every
// split leaves all but the pivot on the left. With shared > 1 the shared - 1 records just before
// the pivot's final place hold its key too: they are not less than it, so they stay, the pivot
// takes the first of their places, and the range shrinks by shared.
inline std::vector<uint32_t> pivotGreatestKeys(std::size_t n, std::size_t shared = 1) {
    std::vector<std::size_t> at(n);
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::vector<uint32_t> keys(n);
    auto key = static_cast<uint32_t>(n);
    std::size_t e = n;
    while (e >= 2 * shared + 1) {
        std::size_t pivot = e / 2;
        --key;
        keys[at[pivot]] = key;
        std::swap(at[pivot], at[e - 1]);
        for (std::size_t i = e - shared; i < e - 1; ++i)
            keys[at[i]] = key;
        std::swap(at[e - shared], at[e - 1]);
        e -= shared;
    }
    for (std::size_t i = 0; i < e; ++i)
        keys[at[i]] = static_cast<uint32_t>(i);
    return keys;
}

// How a replayed partition of a range of m records (pivot included) is to split: `less` of the
// m - 1 others are less than the pivot. `still` puts them at the start, where the partition
// leaves them; otherwise they are at the end, and the partition swaps every one of them. `random`
// instead makes each other record less with probability one half. `scattered`, when not zero,
// instead makes that many less (fewer where the split would not be lopsided or the leaves are too
// few): each alone in a leaf of the ordering's index, the leaves spread evenly past the split and
// never adjacent, so that the partition swaps every one of them and searches for each.
struct Split {
    std::size_t less = 0;
    bool still = true;
    bool random = false;
    std::size_t scattered = 0;
};

// The positions per leaf of the ordering's index (ordering_detail::kLeaf) and the shortest range
// it partitions (ordering_detail::kIndexFrom), which the scattered splits are laid out by.
inline constexpr std::size_t kLeafPositions = 32;
inline constexpr std::size_t kIndexedFrom = 256;

// Replays sort on n records, splitting each range as plan(m, depth) says, where depth counts the
// partitions on the way to the range. Returns the keys: the final position of each record.
template <class Plan>
std::vector<uint32_t> replayKeys(std::size_t n, Plan plan) {
    std::vector<uint32_t> at(n);
    std::iota(at.begin(), at.end(), uint32_t{0});
    std::vector<uint8_t> isLess(n);
    std::mt19937 random(20240611);
    struct Range {
        std::size_t b, e, depth;
    };
    std::vector<Range> pending = {{0, n, 0}};
    while (!pending.empty()) {
        auto [b, e, depth] = pending.back();
        pending.pop_back();
        if (e - b < 2) continue;
        std::size_t pivot = b + (e - b) / 2;
        std::swap(at[pivot], at[e - 1]);
        Split s = plan(e - b, depth);
        std::size_t split;
        if (s.random) {
            std::size_t count = 0;
            for (std::size_t i = b; i < e - 1; ++i)
                count += isLess[i] = random() & 1;
            split = b + count;
            // The scan's pairs: the records not less from the left, the less ones from the right.
            std::size_t l = b, r = e - 1;
            for (;;) {
                while (l < split && isLess[l])
                    ++l;
                do
                    --r;
                while (r >= split && r > l && !isLess[r]);
                if (l >= split || r < split) break;
                std::swap(at[l], at[r]);
                ++l;
            }
        } else if (s.scattered != 0) {
            // The whole leaves of [start, e - 1), where start is the first leaf boundary at or
            // after the split b + c.
            auto start = [&](std::size_t c) {
                return (b + c + kLeafPositions - 1) / kLeafPositions * kLeafPositions;
            };
            auto leaves = [&](std::size_t c) {
                return start(c) < e - 1 ? (e - 1 - start(c)) / kLeafPositions : 0;
            };
            // Lopsided: the c less records are under a sixteenth of the range.
            std::size_t c = std::min(s.scattered, (e - b) / 16 == 0 ? 0 : (e - b) / 16 - 1);
            while (c != 0 && leaves(c) < 2 * c)
                --c;
            split = b + c;
            // The k-th less record stands in the middle of leaf (2k + 1) L / 2c of the L: the
            // leaves are at least L / c >= 2 apart. [b, split) holds none, so the scan pairs b with
            // the last of them, b + 1 with the one before it, and so on.
            for (std::size_t i = 0; i < c; ++i) {
                const std::size_t k = c - 1 - i;
                const std::size_t leaf = (2 * k + 1) * leaves(c) / (2 * c);
                std::swap(at[b + i], at[start(c) + leaf * kLeafPositions + kLeafPositions / 2]);
            }
        } else {
            std::size_t c = std::min(s.less, e - b - 1);
            split = b + c;
            // The less records stand at the end, the others at the start: each pair is swapped.
            if (!s.still) {
                std::size_t pairs = std::min(c, e - 1 - split);
                for (std::size_t i = 0; i < pairs; ++i)
                    std::swap(at[b + i], at[e - 2 - i]);
            }
        }
        std::swap(at[split], at[e - 1]);
        pending.push_back({b, split, depth + 1});
        pending.push_back({split + 1, e, depth + 1});
    }
    std::vector<uint32_t> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[at[i]] = static_cast<uint32_t>(i);
    return keys;
}

struct Family {
    const char* name;
    const char* description;
};

inline const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"least", "one-sided: the pivot is always the least key left"},
        {"greatest", "one-sided: the pivot is always the greatest key"},
        {"least-shared2", "least, every key shared by two symbols"},
        {"least-shared4", "least, every key shared by four symbols"},
        {"greatest-shared2", "greatest, every key shared by two symbols"},
        {"fraction8-still", "every split at 1/8 of the range, nothing moved but the pivot"},
        {"fraction8-swaps", "every split at 1/8 of the range, every less record swapped"},
        {"fraction32-still", "the same at 1/32"},
        {"fraction32-swaps", "the same at 1/32"},
        {"fraction128-still", "the same at 1/128"},
        {"fraction128-swaps", "the same at 1/128"},
        {"interleaved", "runs of 48 one-sided splits (least, then greatest) between random splits"},
        {"scattered", "every split lopsided: 64 less records, each alone in its leaf, far apart"},
        {"organ-pipe", "ascending to the middle, then descending: every key twice"},
        {"sawtooth", "ascending runs of 1024 keys, over and over"},
        {"all-equal", "one key for every symbol"},
        {"two-keys", "two keys in a random order"},
    };
    return all;
}

// The keys of the named family for n symbols; empty for an unknown name (or n = 0).
inline std::vector<uint32_t> familyKeys(std::string_view name, std::size_t n) {
    auto fraction = [&](std::size_t denominator, bool still) {
        return replayKeys(n, [=](std::size_t m, std::size_t) {
            return Split{(m - 1) / denominator, still, false};
        });
    };
    if (name == "least") return pivotLeastKeys(n);
    if (name == "greatest") return pivotGreatestKeys(n);
    if (name == "least-shared2") return pivotLeastKeys(n, 2);
    if (name == "least-shared4") return pivotLeastKeys(n, 4);
    if (name == "greatest-shared2") return pivotGreatestKeys(n, 2);
    if (name == "fraction8-still") return fraction(8, true);
    if (name == "fraction8-swaps") return fraction(8, false);
    if (name == "fraction32-still") return fraction(32, true);
    if (name == "fraction32-swaps") return fraction(32, false);
    if (name == "fraction128-still") return fraction(128, true);
    if (name == "fraction128-swaps") return fraction(128, false);
    if (name == "scattered") {
        // Each record is swapped about once, and each swap costs the index a search over the
        // leaves between and a refresh up to where they meet: O(log(m / 64)) apiece.
        return replayKeys(n, [](std::size_t m, std::size_t) {
            // Ranges too short for the index split in half, as a random order's do.
            if (m < kIndexedFrom) return Split{(m - 1) / 2, true, false};
            return Split{0, true, false, 64};
        });
    }
    if (name == "interleaved") {
        return replayKeys(n, [](std::size_t m, std::size_t depth) {
            if (depth % 49 == 48) return Split{0, true, true};
            return Split{(depth / 49) % 2 == 0 ? 0 : m - 1, true, false};
        });
    }
    std::vector<uint32_t> keys(n);
    if (name == "organ-pipe") {
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = static_cast<uint32_t>(std::min(i, n - 1 - i));
    } else if (name == "sawtooth") {
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = static_cast<uint32_t>(i % 1024);
    } else if (name == "two-keys") {
        std::mt19937 random(7);
        for (uint32_t& k : keys)
            k = random() & 1;
    } else if (name != "all-equal") {
        keys.clear();
    }
    return keys;
}

// The same keys in a random order: what each family is timed against.
inline std::vector<uint32_t> shuffled(std::vector<uint32_t> keys) {
    std::mt19937 random(12345);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

}  // namespace testorder
