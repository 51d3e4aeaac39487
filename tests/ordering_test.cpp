#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <exception>
#include <functional>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "elflookup.h"
#include "ordering.h"
#include "recordorder.h"
#include "referencesort.h"
#include "workedexample.h"
#include "worstorder.h"

namespace {

using testorder::filter;
using testorder::sectionAddrLess;
using testorder::symbolAtOrBelow;
using testorder::symbolValueLess;
using testorder::tagged;
using testorder::tagOf;
using testorder::tagsOf;

uint32_t keyOf(const Elf32_Sym& s) {
    return s.st_value;
}

// Sorts symbols and sections with these keys and returns where the input positions ended up; both
// kinds must end alike.
std::vector<uint32_t> sortedTags(const std::vector<uint32_t>& keys) {
    std::vector<Elf32_Sym> symbols = tagged<Elf32_Sym>(keys);
    std::vector<Elf32_Shdr> sections = tagged<Elf32_Shdr>(keys);
    sort(std::span<Elf32_Sym>(symbols), symbolValueLess);
    sort(std::span<Elf32_Shdr>(sections), sectionAddrLess);
    EXPECT_EQ(tagsOf(sections), tagsOf(symbols)) << "sections and symbols ordered differently";
    return tagsOf(symbols);
}

TEST(Sort, FixedExamples) {
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        std::vector<uint32_t> tags;
    };
    const std::vector<Case> cases = {
        {"the worked example, A to F", workedexample::kKeys, workedexample::kOrder},
        {"ascending with equal keys still changes", {0x10, 0x10, 0x20, 0x20}, {1, 0, 2, 3}},
        {"keys compare unsigned", {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF}, {2, 1, 0}},
        {"distinct ascending keys stay", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"distinct descending keys turn", {8, 7, 6, 5, 4, 3, 2, 1}, {7, 6, 5, 4, 3, 2, 1, 0}},
        {"two distinct keys, descending", {2, 1}, {1, 0}},
        {"two equal keys are exchanged", {5, 5}, {1, 0}},
        {"three equal keys", {5, 5, 5}, {1, 2, 0}},
        {"six equal keys", {5, 5, 5, 5, 5, 5}, {3, 1, 2, 5, 4, 0}},
        {"a single record", {0x10}, {0}},
        {"no records", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sortedTags(c.keys), c.tags);
    }
}

// Equal keys end with the last record in the middle, the middle one first and the first one last.
TEST(Sort, AllEqualKeysMoveThreeRecordsOnly) {
    for (uint32_t n = 2; n <= 100; ++n) {
        SCOPED_TRACE(testing::Message() << n << " records");
        std::vector<uint32_t> expected(n);
        std::iota(expected.begin(), expected.end(), 0u);
        expected[n / 2] = n - 1;
        expected[0] = n / 2;
        expected[n - 1] = 0;
        EXPECT_EQ(sortedTags(std::vector<uint32_t>(n, 0x8000)), expected);
    }
}

TEST(LowerBound, CountsTheRecordsAtOrBelowTheAddress) {
    struct Case {
        std::vector<uint32_t> keys;  // already in order
        uint32_t address;
        std::size_t position;
    };
    const std::vector<uint32_t> runs = {0x10, 0x20, 0x20, 0x20, 0x30};
    const std::vector<uint32_t> wide = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const std::vector<Case> cases = {
        {runs, 0x0, 0},        {runs, 0x0F, 0},
        {runs, 0x10, 1},       {runs, 0x1F, 1},
        {runs, 0x20, 4},       {runs, 0x2F, 4},
        {runs, 0x30, 5},       {runs, 0xFFFFFFFF, 5},
        {wide, 0x7FFFFFFE, 0}, {wide, 0x7FFFFFFF, 1},
        {wide, 0x80000000, 2}, {wide, 0xFFFFFFFE, 2},
        {wide, 0xFFFFFFFF, 3}, {{}, 0, 0},
        {{}, 0xFFFFFFFF, 0},   {{0x10}, 0x0F, 0},
        {{0x10}, 0x10, 1},     {{0x10}, 0xFFFFFFFF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.keys.size() << " records, address 0x" << std::hex << c.address);
        std::vector<Elf32_Sym> symbols = tagged<Elf32_Sym>(c.keys);
        std::vector<Elf32_Shdr> sections = tagged<Elf32_Shdr>(c.keys);
        EXPECT_EQ(lowerBound(std::span<const Elf32_Sym>(symbols), c.address, symbolAtOrBelow),
                  c.position);
        EXPECT_EQ(lowerBound(std::span<const Elf32_Shdr>(sections), c.address, sectionAtOrBelow),
                  c.position);
    }
}

// The lookup examines the record before the bound: the last of the run with the greatest key not
// above the address, in the order sort left.
TEST(LowerBound, WorkedExampleFindsTheLastOfEachRun) {
    std::vector<Elf32_Sym> records = tagged<Elf32_Sym>(workedexample::kKeys);
    sort(std::span<Elf32_Sym>(records), symbolValueLess);
    for (const workedexample::Probe& p : workedexample::kProbes) {
        SCOPED_TRACE(p.reported);
        std::size_t bound =
            lowerBound(std::span<const Elf32_Sym>(records), p.address, symbolAtOrBelow);
        EXPECT_EQ(bound, p.bound);
        ASSERT_GT(bound, 0u);
        EXPECT_EQ(workedexample::kNames[tagOf(records[bound - 1])], p.reported);
    }
}

// Ordered pairs with these keys, each tagged with its position.
std::vector<KeyIndex> orderedPairs(std::vector<uint32_t> keys) {
    std::sort(keys.begin(), keys.end());
    std::vector<KeyIndex> pairs;
    for (std::size_t i = 0; i < keys.size(); ++i)
        pairs.push_back({keys[i], static_cast<uint32_t>(i)});
    return pairs;
}

// lowerBoundFrom gallops from a start that the searches before it have reached. From every start
// that its requirement allows it must find what lowerBound finds, and a run over ascending
// addresses that carries each result on to the next search, as the lookups do, must too. Its cost
// follows the distance it moves: a run over many addresses reads the records about once.
TEST(LowerBound, FromAnyAllowedStartFindsThePlainBound) {
    std::mt19937 random(20261224);
    for (int round = 0; round < 300; ++round) {
        const auto n = std::uniform_int_distribution<uint32_t>(0, 400)(random);
        const uint32_t spans[] = {1, 2, 4, 16, n + 1, 0xFFFFFFFF};
        const uint32_t span = spans[round % 6];
        std::vector<uint32_t> keys(n);
        for (uint32_t& k : keys)
            k = span == 0xFFFFFFFF ? static_cast<uint32_t>(random())
                                   : 0x7FFFFFF0 + static_cast<uint32_t>(random() % span);
        const std::vector<KeyIndex> pairs = orderedPairs(keys);
        const std::span<const KeyIndex> view(pairs);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " records");

        std::vector<uint32_t> addresses = {0, 0x7FFFFFEF, 0xFFFFFFFF};
        for (int i = 0; i < 40; ++i) {
            uint32_t near =
                n == 0 ? 0 : keys[random() % n] + static_cast<uint32_t>(random() % 3) - 1;
            addresses.push_back(i % 4 == 0 ? static_cast<uint32_t>(random()) : near);
        }
        for (uint32_t address : addresses) {
            const std::size_t bound = lowerBound(view, address, keyIndexAtOrBelow);
            for (std::size_t from = 0; from <= bound; ++from) {
                std::size_t comparisons = 0;
                auto counted = [&comparisons](const KeyIndex& k, uint32_t a) {
                    ++comparisons;
                    return keyIndexAtOrBelow(k, a);
                };
                ASSERT_EQ(lowerBoundFrom(view, from, address, counted), bound)
                    << "from " << from << ", address 0x" << std::hex << address;
                ASSERT_LE(comparisons, 3 * std::bit_width(bound - from + 1) + 2)
                    << "from " << from << " to " << bound;
            }
        }

        std::sort(addresses.begin(), addresses.end());
        std::size_t from = 0;
        for (uint32_t address : addresses) {
            from = lowerBoundFrom(view, from, address, keyIndexAtOrBelow);
            ASSERT_EQ(from, lowerBound(view, address, keyIndexAtOrBelow))
                << "carried on to 0x" << std::hex << address;
        }
    }
}

TEST(Filter, CopiesThePassingRecordsInOrderAndStopsAtAnError) {
    std::vector<Elf32_Sym> input = tagged<Elf32_Sym>({5, 1, 4, 1, 3, 9, 2, 6});
    const std::vector<Elf32_Sym> before = input;
    uint32_t limit = 4;  // the context the test is bound to
    std::vector<Elf32_Sym> kept =
        filter([&limit](const Elf32_Sym& s) { return s.st_value < limit; },
               std::span<const Elf32_Sym>(input));
    EXPECT_EQ(tagsOf(kept), (std::vector<uint32_t>{1, 3, 4, 6}));
    EXPECT_EQ(tagsOf(input), tagsOf(before));

    EXPECT_TRUE(
        filter([](const Elf32_Sym&) { return false; }, std::span<const Elf32_Sym>(input)).empty());

    int calls = 0;
    auto failOnThird = [&calls](const Elf32_Sym&) {
        if (++calls == 3) throw Error("section of symbol x index out of bounds");
        return true;
    };
    try {
        filter(failOnThird, std::span<const Elf32_Sym>(input));
        ADD_FAILURE() << "the error did not leave filter";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "section of symbol x index out of bounds");
    }
    EXPECT_EQ(calls, 3) << "filter went on after the error";

    calls = 0;
    EXPECT_TRUE(filter(failOnThird, std::span<const Elf32_Sym>()).empty());
    EXPECT_EQ(calls, 0);
}

using testorder::ReferenceRun;

ReferenceRun referenceSort(std::vector<Elf32_Sym>& r) {
    return testorder::referenceSort(std::span<Elf32_Sym>(r), keyOf);
}

// Sorts a copy with sort and counts its comparisons.
std::pair<std::vector<Elf32_Sym>, std::size_t> sortCounting(std::vector<Elf32_Sym> records) {
    std::size_t comparisons = 0;
    sort(std::span<Elf32_Sym>(records), [&comparisons](const Elf32_Sym& a, const Elf32_Sym& b) {
        ++comparisons;
        return symbolValueLess(a, b);
    });
    return {std::move(records), comparisons};
}

bool ordered(const std::vector<Elf32_Sym>& r) {
    return std::is_sorted(r.begin(), r.end(), [](const Elf32_Sym& a, const Elf32_Sym& b) {
        return a.st_value < b.st_value;
    });
}

// Whatever path the ordering takes, it must leave the permutation of the steps, and the bound
// search must agree with a plain count.
TEST(Sort, RandomArraysAreOrderedPermutationsAsTheStepsPrescribe) {
    std::mt19937 random(20240617);
    for (int round = 0; round < 600; ++round) {
        const auto n =
            static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(0, 300)(random));
        // Key ranges from a handful of values (long runs of equal keys) to the full 32 bits.
        const uint32_t spans[] = {1, 2, 4, 16, n + 1, 0xFFFFFFFF};
        const uint32_t span = spans[round % 6];
        std::uniform_int_distribution<uint32_t> pick(0, span - 1);
        std::vector<uint32_t> keys(n);
        for (uint32_t& k : keys)
            k = span == 0xFFFFFFFF ? static_cast<uint32_t>(random()) : 0x7FFFFFF0 + pick(random);
        if (round % 5 == 4) std::sort(keys.begin(), keys.end());
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " records");

        std::vector<Elf32_Sym> input = tagged<Elf32_Sym>(keys);
        std::vector<Elf32_Sym> result = sortCounting(input).first;
        std::vector<Elf32_Sym> expected = input;
        referenceSort(expected);

        ASSERT_TRUE(ordered(result));
        std::vector<uint32_t> tags = tagsOf(result);
        std::vector<uint32_t> sortedTagList = tags;
        std::sort(sortedTagList.begin(), sortedTagList.end());
        std::vector<uint32_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0u);
        ASSERT_EQ(sortedTagList, identity) << "not a permutation of the input";
        for (const Elf32_Sym& s : result)
            ASSERT_EQ(s.st_value, keys[tagOf(s)]);
        ASSERT_EQ(tags, tagsOf(expected));

        std::uniform_int_distribution<uint32_t> anyAddress;
        for (int probe = 0; probe < 8; ++probe) {
            uint32_t address = probe < 4 && n > 0 ? keys[anyAddress(random) % n] - (probe & 1)
                                                  : anyAddress(random);
            std::size_t atOrBelow = 0;
            for (uint32_t k : keys)
                atOrBelow += k <= address;
            std::size_t calls = 0;
            std::size_t position = lowerBound(std::span<const Elf32_Sym>(result), address,
                                              [&calls](const Elf32_Sym& s, uint32_t a) {
                                                  ++calls;
                                                  return symbolAtOrBelow(s, a);
                                              });
            ASSERT_EQ(position, atOrBelow) << "address 0x" << std::hex << address;
            ASSERT_LE(calls, n == 0 ? 0u : static_cast<std::size_t>(std::bit_width(n)));
        }
    }
}

// The ordering finds each partition's pairs a block at a time and, once splits come out lopsided,
// through an index over the keys. Every partition must still swap exactly the pairs the steps swap,
// on the hard orders and their shuffles and on arrays with long runs of equal keys. An allowance of
// zero indexes every range from the start, so that small arrays reach the indexed partition too.
TEST(Sort, HardOrdersAndLongTiesSwapThePairsOfTheSteps) {
    auto expectSameSwaps = [](const std::vector<uint32_t>& keys) {
        for (bool indexFirst : {false, true}) {
            SCOPED_TRACE(indexFirst ? "indexed from the start" : "indexed once lopsided");
            std::vector<Elf32_Sym> result = tagged<Elf32_Sym>(keys);
            std::vector<Elf32_Sym> expected = result;
            testorder::SwapLog made, prescribed;
            ordering_detail::sortTraced(
                std::span<Elf32_Sym>(result), symbolValueLess, made,
                indexFirst ? 0 : ordering_detail::defaultAllowance(keys.size()));
            testorder::referenceSort(std::span<Elf32_Sym>(expected), keyOf, prescribed);
            ASSERT_EQ(tagsOf(result), tagsOf(expected));
            ASSERT_TRUE(made == prescribed) << "the same order by other swaps";
        }
    };
    for (const testorder::Family& family : testorder::families()) {
        for (std::size_t n : {2, 255, 256, 257, 1000, 4099}) {
            SCOPED_TRACE(testing::Message() << family.name << ", " << n << " records");
            std::vector<uint32_t> keys = testorder::familyKeys(family.name, n);
            expectSameSwaps(keys);
            expectSameSwaps(testorder::shuffled(keys));
        }
    }
    std::mt19937 random(20261223);
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 6000)(random);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " records");
        // Runs of up to 300 equal keys drawn from a few values, sorted or not.
        std::vector<uint32_t> keys;
        while (keys.size() < n) {
            std::size_t run = std::min<std::size_t>(1 + random() % 300, n - keys.size());
            keys.insert(keys.end(), run, 0xFFFFFFF0 + random() % (2 + round % 7));
        }
        if (round % 3 == 1) std::sort(keys.begin(), keys.end());
        expectSameSwaps(keys);
    }
}

// The index must answer as a look at every leaf does: over ranges that start and end anywhere
// among the leaves, at sizes where a search climbs and descends several levels, and again after
// records change and their leaves are refreshed. Keys are mostly alike with rare ones above and
// below, so that the leaf sought may lie far away or nowhere, and the pivots are keys that occur.
TEST(BoundsIndex, SearchesFindWhatALookAtEveryLeafFinds) {
    constexpr std::size_t kLeaf = ordering_detail::kLeaf;
    constexpr uint32_t kCommon = 1500;
    std::mt19937 random(20261224);
    for (std::size_t n : {std::size_t{700}, std::size_t{5000}, (std::size_t{1} << 20) + 77}) {
        for (uint32_t rarity : {64u, 4096u}) {
            SCOPED_TRACE(testing::Message() << n << " records, one in " << rarity << " rare");
            auto anyKey = [&]() -> uint32_t {
                const uint32_t roll = random() % rarity, value = random() % 1000;
                return roll == 0 ? value : roll == 1 ? 2000 + value : kCommon;
            };
            std::vector<KeyIndex> r(n);
            for (std::size_t i = 0; i < n; ++i)
                r[i] = {anyKey(), static_cast<uint32_t>(i)};
            KeyIndexLess less;
            ordering_detail::BoundsIndex<KeyIndex, KeyIndexLess> index(n, less);
            for (int round = 0; round < 4; ++round) {
                const std::size_t b = random() % (n / 3), e = n - random() % (n / 3);
                index.build(r, b, e);
                const std::size_t x = (b + kLeaf - 1) / kLeaf, y = e / kLeaf;
                for (int change = 0; change < 3; ++change) {
                    std::vector<uint32_t> least(y), greatest(y), bounds;
                    for (std::size_t leaf = x; leaf < y; ++leaf) {
                        auto [lo, hi] = std::minmax_element(
                            r.begin() + leaf * kLeaf, r.begin() + (leaf + 1) * kLeaf,
                            [](const KeyIndex& p, const KeyIndex& q) { return p.key < q.key; });
                        least[leaf] = lo->key;
                        greatest[leaf] = hi->key;
                        for (uint32_t bound : {lo->key, hi->key})
                            if (bound != kCommon) bounds.push_back(bound);
                    }
                    for (int query = 0; query < 300; ++query) {
                        std::size_t from = x + random() % (y - x + 1);
                        std::size_t to = x + random() % (y - x + 1);
                        if (from > to) std::swap(from, to);
                        const uint32_t key = query % 4 == 0 || bounds.empty()
                                                 ? kCommon
                                                 : bounds[random() % bounds.size()];
                        const KeyIndex pivot = {key + static_cast<uint32_t>(random() % 2), 0u};
                        std::size_t first = from;
                        while (first < to && greatest[first] < pivot.key)
                            ++first;
                        std::size_t last = to;
                        for (std::size_t leaf = from; leaf < to; ++leaf)
                            if (least[leaf] < pivot.key) last = leaf;
                        ASSERT_EQ(index.firstNotLess(from, to, pivot), first)
                            << "round " << round << ", leaves [" << from << ", " << to
                            << "), pivot " << pivot.key;
                        ASSERT_EQ(index.lastLess(from, to, pivot), last)
                            << "round " << round << ", leaves [" << from << ", " << to
                            << "), pivot " << pivot.key;
                    }
                    // Rare keys come, and leaves lose all theirs, as a partition's swaps do; each
                    // changed leaf is refreshed.
                    for (int k = 0; k < 20; ++k) {
                        std::size_t at = b + random() % (e - b);
                        r[at].key = random() % 2 == 0 ? random() % 3000 : kCommon;
                        index.refresh(r, at / kLeaf, b, e);
                        std::size_t leaf = x + random() % (y - x);
                        while (leaf < y && least[leaf] == kCommon && greatest[leaf] == kCommon)
                            ++leaf;
                        if (leaf == y) continue;
                        for (std::size_t i = leaf * kLeaf; i < (leaf + 1) * kLeaf; ++i)
                            r[i].key = kCommon;
                        index.refresh(r, leaf, b, e);
                    }
                }
            }
        }
    }
}

// Each partition of the steps: its range, its split, and the pairs its scan swapped (the lower
// position first). The steps move the pivot to e - 1 first, unless it stands there, and from there
// to the split last, unless the split is e - 1; the scan never touches e - 1.
struct Partitions {
    struct Partition {
        std::size_t b, e, split;
        std::vector<std::pair<std::size_t, std::size_t>> swaps;
    };
    std::vector<Partition> all;
    bool pivotMoved = false;

    void partition(std::size_t b, std::size_t e) {
        all.push_back({b, e, e - 1, {}});
        pivotMoved = ordering_detail::getPivot(b, e) == e - 1;
    }
    void swapped(std::size_t i, std::size_t j) {
        Partition& p = all.back();
        if (i == p.e - 1 || j == p.e - 1) {
            // After the pivot's first move, a move to e - 1 can only be its last, to the split.
            if (pivotMoved) p.split = i == p.e - 1 ? j : i;
            pivotMoved = true;
        } else {
            p.swaps.emplace_back(std::min(i, j), std::max(i, j));
        }
    }
};

// The scattered order is built against the index: every range long enough for it splits lopsidedly,
// so that once a range's allowance is spent every such range is partitioned with the index, and the
// scan swaps every record less than the pivot from a leaf of its own, never beside another such
// leaf, so that each swap costs the index a search and a refresh.
TEST(Sort, ScatteredOrderSwapsEachRecordFromALeafOfItsOwn) {
    ASSERT_EQ(testorder::kLeafPositions, ordering_detail::kLeaf);
    ASSERT_EQ(testorder::kIndexedFrom, ordering_detail::kIndexFrom);
    for (std::size_t n : {std::size_t{4099}, std::size_t{1} << 16, std::size_t{100003}}) {
        SCOPED_TRACE(testing::Message() << n << " records");
        std::vector<Elf32_Sym> records = tagged<Elf32_Sym>(testorder::familyKeys("scattered", n));
        Partitions steps;
        testorder::referenceSort(std::span<Elf32_Sym>(records), keyOf, steps);
        ASSERT_TRUE(ordered(records));
        std::size_t indexable = 0, swaps = 0;
        for (const Partitions::Partition& p : steps.all) {
            const std::size_t m = p.e - p.b, less = p.split - p.b;
            if (m < ordering_detail::kIndexFrom) continue;
            SCOPED_TRACE(testing::Message() << "range [" << p.b << ", " << p.e << ")");
            ++indexable;
            ASSERT_LT(std::min(less, p.e - p.split - 1), m / 16) << "not lopsided";
            ASSERT_LE(less, 64u);
            if (m >= 64 * 2 * ordering_detail::kLeaf * 2) {
                ASSERT_EQ(less, 64u);
            }
            // Every record of [b, split) was swapped in, each from a leaf of its own.
            ASSERT_EQ(p.swaps.size(), less);
            std::vector<std::size_t> lower, leaves;
            for (auto [i, j] : p.swaps) {
                lower.push_back(i);
                leaves.push_back(j / ordering_detail::kLeaf);
            }
            std::sort(lower.begin(), lower.end());
            std::vector<std::size_t> before(less);
            std::iota(before.begin(), before.end(), p.b);
            ASSERT_EQ(lower, before);
            std::sort(leaves.begin(), leaves.end());
            for (std::size_t k = 1; k < leaves.size(); ++k)
                ASSERT_GE(leaves[k], leaves[k - 1] + 2) << "two swaps from one leaf or two beside";
            swaps += less;
        }
        // Nearly every record but the last short range's is swapped once, from far away.
        EXPECT_GT(indexable, n / 100);
        EXPECT_GT(swaps, (n - ordering_detail::kIndexFrom) * 9 / 10);
    }
}

// Runs body on a thread whose whole stack is the given size.
void runOnStack(std::size_t stackSize, const std::function<void()>& body) {
    struct Job {
        const std::function<void()>* body;
        std::exception_ptr error;
    } job{&body, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
    pthread_t thread;
    auto start = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            (*j->body)();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (job.error) std::rethrow_exception(job.error);
}

// Input whose middle record is the greatest of its range at every split, so that each split leaves
// all but the pivot on the left. Such a split only exchanges the middle and the last record, so the
// input is the sorted keys with those exchanges undone, from the smallest range up.
std::vector<uint32_t> everySplitAtTheEnd(uint32_t n) {
    std::vector<uint32_t> keys(n);
    std::iota(keys.begin(), keys.end(), 0u);
    for (uint32_t m = 2; m <= n; ++m)
        std::swap(keys[m / 2], keys[m - 1]);
    return keys;
}

TEST(Sort, LopsidedSplitsFitASmallStack) {
    constexpr uint32_t n = 20000;
    std::vector<Elf32_Sym> input = tagged<Elf32_Sym>(everySplitAtTheEnd(n));

    std::vector<Elf32_Sym> expected = input;
    ReferenceRun reference = referenceSort(expected);
    ASSERT_EQ(reference.splits, n - 1);
    ASSERT_EQ(reference.splitsAtTheEnd, n - 1) << "some split was not lopsided";
    // Nested calls on the left part would go this deep, a frame each: far beyond 64 KiB.
    ASSERT_EQ(reference.depth, n - 1);

    std::vector<Elf32_Sym> result;
    std::size_t comparisons = 0;
    runOnStack(64 * 1024, [&] { std::tie(result, comparisons) = sortCounting(input); });
    EXPECT_TRUE(ordered(result));
    EXPECT_EQ(tagsOf(result), tagsOf(expected));
    EXPECT_LT(comparisons, reference.comparisons / 10) << "the one-sided splits were scanned";
}

// Adds up the lengths of the ranges partitioned plainly and through the index.
struct PartitionLengths {
    std::size_t plain = 0;
    std::size_t indexed = 0;
    void partition(std::size_t b, std::size_t e, bool throughIndex) {
        (throughIndex ? indexed : plain) += e - b;
    }
    void swapped(std::size_t, std::size_t) {}
};

// The sort's claim 4: along the chain of ranges that hold one record, plain partitions happen only
// while the allowance of lopsided splits lasts, after a balanced split, or on ranges under
// kIndexFrom, so that together they cost O(n (log n + kIndexFrom)). On the one-sided orders every
// split is lopsided: were the allowance never spent, every range would be partitioned plainly, some
// n^2 / 2 records in all.
TEST(Sort, PlainPartitionsStayWithinTheirShareOnHardOrders) {
    const std::size_t n = std::size_t{1} << 14;
    const auto log = static_cast<std::size_t>(std::bit_width(n));
    // The allowance and the partition after it, 11 log2(n) balanced splits of 15/16 at most, and
    // kIndexFrom partitions of short ranges.
    const std::size_t share = n * (log + 2 + 11 * log + ordering_detail::kIndexFrom);
    for (const testorder::Family& family : testorder::families()) {
        for (bool shuffle : {false, true}) {
            SCOPED_TRACE(testing::Message() << family.name << (shuffle ? ", shuffled" : ""));
            std::vector<uint32_t> keys = testorder::familyKeys(family.name, n);
            if (shuffle) keys = testorder::shuffled(keys);
            std::vector<KeyIndex> pairs(n);
            for (std::size_t i = 0; i < n; ++i)
                pairs[i] = {keys[i], static_cast<uint32_t>(i)};
            PartitionLengths lengths;
            ordering_detail::sortTraced(std::span<KeyIndex>(pairs), keyIndexLess, lengths,
                                        ordering_detail::defaultAllowance(n));
            EXPECT_LE(lengths.plain, share);
            if (!shuffle && (family.name == std::string_view("least") ||
                             family.name == std::string_view("greatest"))) {
                EXPECT_GT(lengths.indexed, 0u) << "the one-sided splits never reached the index";
            }
        }
    }
}

// The memory the README and the index's note give: an eighth of the pairs it orders, a quarter of
// whole records, for every size the index may be made for (only a range of kIndexFrom records or
// more is partitioned with it; below that its lines of sixteen bounds have a floor).
TEST(Sort, IndexTakesAnEighthOfThePairs) {
    using PairsIndex = ordering_detail::BoundsIndex<KeyIndex, KeyIndexLess>;
    auto recordsLess = [](const Elf32_Sym& a, const Elf32_Sym& b) {
        return a.st_value < b.st_value;
    };
    using RecordsIndex = ordering_detail::BoundsIndex<Elf32_Sym, decltype(recordsLess)>;
    KeyIndexLess pairsLess;
    for (std::size_t n = ordering_detail::kIndexFrom; n < 300000; n += 1 + n / 7) {
        for (std::size_t m : {n, n / 32 * 32 + 1}) {
            if (m < ordering_detail::kIndexFrom) continue;
            SCOPED_TRACE(m);
            EXPECT_LE(PairsIndex(m, pairsLess).bytes(), m * sizeof(KeyIndex) / 8);
            EXPECT_LE(RecordsIndex(m, recordsLess).bytes(), m * sizeof(Elf32_Sym) / 4);
        }
    }
}

// A comparison that is not an order leaves the array unsorted; the final check turns that into an
// error that the top-level report prints.
TEST(Sort, UnorderedResultIsAnInternalError) {
    std::vector<Elf32_Sym> records = tagged<Elf32_Sym>({1, 2});
    auto differ = [](const Elf32_Sym& a, const Elf32_Sym& b) { return a.st_value != b.st_value; };
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    int status = elflookup::reportErrors(
        [&] {
            sort(std::span<Elf32_Sym>(records), differ);
            return 0;
        },
        err);
    EXPECT_EQ(status, 1);
    std::rewind(err);
    char line[200] = {};
    std::size_t got = std::fread(line, 1, sizeof line - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(line, got), "Error: internal error: sort left records out of order\n");
}

}  // namespace
