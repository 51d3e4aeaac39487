// The ordering on several threads must leave the permutation of the steps, whichever thread makes
// which swap. The plans below lower the lengths from which parts are handed off and partitions are
// shared, so that arrays small enough to hold against the literal steps take every threaded path.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "elfsymtab.h"
#include "elfwriter.h"
#include "keyindex.h"
#include "memorystream.h"
#include "parallelorder.h"
#include "referencesort.h"
#include "worstorder.h"

namespace {

using ordering_detail::Crew;
using ordering_detail::SharePlan;

std::vector<KeyIndex> pairsOf(const std::vector<uint32_t>& keys) {
    std::vector<KeyIndex> pairs(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        pairs[i] = {keys[i], static_cast<uint32_t>(i)};
    return pairs;
}

std::vector<uint32_t> positionsOf(const std::vector<KeyIndex>& pairs) {
    std::vector<uint32_t> positions;
    for (const KeyIndex& p : pairs)
        positions.push_back(p.index);
    return positions;
}

std::vector<uint32_t> prescribed(const std::vector<uint32_t>& keys) {
    std::vector<KeyIndex> pairs = pairsOf(keys);
    testorder::referenceSort(std::span<KeyIndex>(pairs), KeyIndexLess::key);
    return positionsOf(pairs);
}

struct NamedPlan {
    const char* name;
    SharePlan plan;
    std::size_t threads;
};

// Each plan takes one kind of sharing, or both; 3 threads leave the units of a shared partition
// unevenly divided among them.
const std::vector<NamedPlan>& plans() {
    static const std::vector<NamedPlan> all = {
        {"parts handed off", {64, SIZE_MAX, 8, false}, 4},
        {"partitions shared", {SIZE_MAX, 300, 8, false}, 4},
        {"both, one swap a unit", {32, 2, 1, false}, 3},
        {"both", {100, 600, 16, false}, 4},
        {"both, shared only while a thread is idle", {100, 600, 16, true}, 4},
    };
    return all;
}

Crew& crewOf(std::size_t threads) {
    static Crew three(3), four(4);
    return threads == 3 ? three : four;
}

std::vector<uint32_t> sortedOnCrew(const std::vector<uint32_t>& keys, const NamedPlan& p,
                                   std::size_t allowance) {
    std::vector<KeyIndex> pairs = pairsOf(keys);
    ordering_detail::NoTrace none;
    ordering_detail::sortShared(std::span<KeyIndex>(pairs), keyIndexLess, none, allowance,
                                crewOf(p.threads), p.plan);
    return positionsOf(pairs);
}

// Holds the threaded sort to the steps under every plan, spending the allowance as the tool does
// and with none (every long range indexed from the start, so indexed parts change threads too).
void expectThePermutationOfTheSteps(const std::vector<uint32_t>& keys) {
    const std::vector<uint32_t> expected = prescribed(keys);
    for (const NamedPlan& p : plans()) {
        for (std::size_t allowance : {ordering_detail::defaultAllowance(keys.size()), size_t{0}}) {
            SCOPED_TRACE(testing::Message() << p.name << ", allowance " << allowance);
            ASSERT_EQ(sortedOnCrew(keys, p, allowance), expected);
        }
    }
}

TEST(SharedSort, HardOrdersLeaveThePermutationOfTheSteps) {
    for (const testorder::Family& family : testorder::families()) {
        for (std::size_t n : {257, 1000, 4099, 20000}) {
            SCOPED_TRACE(testing::Message() << family.name << ", " << n << " records");
            std::vector<uint32_t> keys = testorder::familyKeys(family.name, n);
            expectThePermutationOfTheSteps(keys);
            expectThePermutationOfTheSteps(testorder::shuffled(keys));
        }
    }
}

TEST(SharedSort, RandomArraysWithLongTiesLeaveThePermutationOfTheSteps) {
    std::mt19937 random(20260301);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 30000)(random);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " records");
        std::vector<uint32_t> keys;
        if (round % 4 == 0) {
            for (std::size_t i = 0; i < n; ++i)
                keys.push_back(static_cast<uint32_t>(random()));
        } else {
            // Runs of up to 500 equal keys from a few values, sorted or not.
            while (keys.size() < n) {
                std::size_t run = std::min<std::size_t>(1 + random() % 500, n - keys.size());
                keys.insert(keys.end(), run, 0xFFFFFF00 + random() % (2 + round % 9));
            }
            if (round % 4 == 3) std::sort(keys.begin(), keys.end());
        }
        expectThePermutationOfTheSteps(keys);
    }
}

// The tool's own plan, with partitions shared from a length these arrays reach: its units of swaps
// and of counts, on file-like order (ascending runs with local disorder and aliases) and at random.
TEST(SharedSort, TheToolsPlanLeavesThePermutationOfTheSteps) {
    std::mt19937 random(5);
    const std::size_t n = 400000;
    std::vector<uint32_t> fileLike(n), randomKeys(n);
    for (std::size_t i = 0; i < n; ++i) {
        fileLike[i] = static_cast<uint32_t>(0x8048000 + 16 * (i / 3) + random() % 64);
        randomKeys[i] = static_cast<uint32_t>(random() % (n / 4));
    }
    for (const std::vector<uint32_t>* keys : {&fileLike, &randomKeys}) {
        const std::vector<uint32_t> expected = prescribed(*keys);
        for (std::size_t threads : {3, 4}) {
            SharePlan plan;
            plan.wideFrom = 100000;
            NamedPlan tools{"the tool's", plan, threads};
            ASSERT_EQ(sortedOnCrew(*keys, tools, ordering_detail::defaultAllowance(n)), expected);
        }
    }
}

// Each partition's swaps, heard from several threads: a thread's swaps belong to the partition
// it last began or joined.
class SharedSwapLog {
public:
    using Entry = std::array<std::size_t, 4>;  // range begin, end, then the pair swapped
    static constexpr std::size_t kPartition = SIZE_MAX;

    void partition(std::size_t b, std::size_t e, bool) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_[std::this_thread::get_id()] = {b, e};
        entries_.push_back({b, e, kPartition, kPartition});
    }
    void helping(std::size_t b, std::size_t e) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_[std::this_thread::get_id()] = {b, e};
    }
    void swapped(std::size_t i, std::size_t j) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [b, e] = current_.at(std::this_thread::get_id());
        entries_.push_back({b, e, i, j});
    }

    // Every partition with the set of its swaps.
    std::vector<Entry> bySet() const {
        std::vector<Entry> sorted = entries_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    std::mutex mutex_;
    std::map<std::thread::id, std::pair<std::size_t, std::size_t>> current_;
    std::vector<Entry> entries_;
};

std::vector<SharedSwapLog::Entry> referenceSwaps(const std::vector<uint32_t>& keys) {
    std::vector<KeyIndex> pairs = pairsOf(keys);
    testorder::SwapLog log;
    testorder::referenceSort(std::span<KeyIndex>(pairs), KeyIndexLess::key, log);
    std::vector<SharedSwapLog::Entry> sorted = log.entries;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

TEST(SharedSort, EveryPartitionSwapsThePairsOfTheSteps) {
    std::mt19937 random(11);
    std::vector<std::vector<uint32_t>> inputs;
    for (const char* family : {"fraction8-swaps", "interleaved", "organ-pipe", "two-keys"})
        inputs.push_back(testorder::shuffled(testorder::familyKeys(family, 5000)));
    inputs.push_back(testorder::familyKeys("fraction32-swaps", 5000));
    inputs.push_back(testorder::familyKeys("least-shared2", 3000));
    std::vector<uint32_t> keys(6000);
    for (uint32_t& k : keys)
        k = static_cast<uint32_t>(random() % 40);
    inputs.push_back(keys);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<SharedSwapLog::Entry> expected = referenceSwaps(inputs[i]);
        for (const NamedPlan& p : plans()) {
            for (std::size_t allowance : {size_t{3}, size_t{0}}) {
                SCOPED_TRACE(testing::Message()
                             << "input " << i << ", " << p.name << ", allowance " << allowance);
                std::vector<KeyIndex> pairs = pairsOf(inputs[i]);
                SharedSwapLog log;
                ordering_detail::sortShared(std::span<KeyIndex>(pairs), keyIndexLess, log,
                                            allowance, crewOf(p.threads), p.plan);
                ASSERT_TRUE(log.bySet() == expected) << "the same partitions by other swaps";
            }
        }
    }
}

// A fault in the comparison still reaches the final check on the threaded path.
TEST(SharedSort, UnorderedResultIsAnInternalError) {
    std::vector<KeyIndex> pairs = pairsOf(std::vector<uint32_t>(300000, 7));
    pairs[1000].key = 8;
    auto differ = [](const KeyIndex& a, const KeyIndex& b) { return a.key != b.key; };
    ordering_detail::NoTrace none;
    try {
        ordering_detail::sortShared(std::span<KeyIndex>(pairs), differ, none, 20, crewOf(4));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "internal error: sort left records out of order");
    }
}

// Runs body on a thread allowed onto the first `cpus` CPUs of this process's mask.
template <class Body>
void onCpus(std::size_t cpus, Body body) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && static_cast<std::size_t>(taken) < cpus; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            ++taken;
        }
    }
    std::thread worker([&] {
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof some, &some), 0);
        body();
    });
    worker.join();
}

TEST(SharedSort, ThreadsFollowTheAffinityMaskAndTheLength) {
    const std::size_t mine = ordering_detail::affinityCpus();
    ASSERT_GE(mine, 1u);
    EXPECT_EQ(ordering_detail::orderingThreads(ordering_detail::kThreadsFrom - 1), 1u);
    EXPECT_EQ(ordering_detail::orderingThreads(ordering_detail::kThreadsFrom),
              std::min(mine, ordering_detail::kMaxThreads));
    for (std::size_t cpus : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (cpus > mine) continue;
        SCOPED_TRACE(testing::Message() << cpus << " CPUs");
        onCpus(cpus, [&] {
            EXPECT_EQ(ordering_detail::affinityCpus(), cpus);
            EXPECT_EQ(ordering_detail::orderingThreads(std::size_t{1} << 24), cpus);
            EXPECT_EQ(ordering_detail::orderingThreads(1000), 1u);
        });
    }
}

// The table orders its symbols on the threads of its mask: a large table with many aliases, on all
// of this process's CPUs and on one, must select its symbols in the order of the steps, whether it
// orders them at the load, in prepareLookups, or in a copy while they are left unordered.
TEST(SharedSort, TheTableOrdersLargeSelectionsAsTheSteps) {
    const std::size_t n = 3 * ordering_detail::kThreadsFrom;
    testelf::ElfImage image = testelf::baseImage();
    image.sections[0].size = 0x100000;
    std::mt19937 random(3);
    std::vector<uint32_t> keys;
    for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(0x1000 + 16 * static_cast<uint32_t>(random() % (n / 8)));
        image.symbols.push_back({"s" + std::to_string(i), keys.back(), 16, STT_FUNC, ".text"});
    }
    const std::string bytes = image.bytes();
    // The selection is the base image's two symbols, then these, in the file's order.
    std::vector<uint32_t> all = {0x1000, 0x3000};
    all.insert(all.end(), keys.begin(), keys.end());
    std::vector<uint32_t> expected = prescribed(all);

    enum class When { kLoad, kPrepare, kCopy };
    auto selectedPositions = [&](When when) {
        ElfSymTab t;
        if (when != When::kLoad) t.deferOrdering();
        testutil::MemoryStream s(bytes);
        t.parseStream(s);
        // Many addresses, more than a scan settles: the pairs are ordered.
        std::vector<uint32_t> addresses(100, 0x1000);
        if (when == When::kPrepare) t.prepareLookups(addresses);
        std::vector<uint32_t> positions;
        std::span<const Elf32_Sym> symbols = t.allSymbols();
        ZeroedArray<Elf32_Sym> selected = t.selectedSymbols();
        // Records are found by their name's offset, which is unique to each.
        std::map<uint32_t, uint32_t> byName;
        for (std::size_t i = 1; i < symbols.size(); ++i)
            byName[symbols[i].st_name] = static_cast<uint32_t>(i - 1);
        for (const Elf32_Sym& sym : selected)
            positions.push_back(byName.at(sym.st_name));
        return positions;
    };
    for (When when : {When::kLoad, When::kPrepare, When::kCopy}) {
        SCOPED_TRACE(testing::Message() << "ordered at " << static_cast<int>(when));
        EXPECT_EQ(selectedPositions(when), expected)
            << "on " << ordering_detail::affinityCpus() << " CPUs";
        onCpus(1, [&] { EXPECT_EQ(selectedPositions(when), expected) << "on one CPU"; });
    }
}

}  // namespace
