// The load orders (key, position) pairs and gathers the records afterwards. These tests hold that
// path to the result of ordering the records themselves, equal keys included.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ordering.h"
#include "recordorder.h"
#include "workedexample.h"

namespace {

using testorder::filter;
using testorder::sectionAddrLess;
using testorder::symbolValueLess;
using testorder::tagOf;
using testorder::tagsOf;

// Ordering by pairs and gathering, as the load does it.
template <class R, class Test, class Key>
ZeroedArray<R> orderByPairs(std::span<const R> records, Test test, Key key) {
    // Each pair must carry the record's position in the whole array, not its rank among the
    // selected ones, since gather() is given the whole array.
    ZeroedArray<KeyIndex> order = selectKeys(test, records, key);
    sort(std::span<KeyIndex>(order), keyIndexLess);
    return gather(records, std::span<const KeyIndex>(order));
}

// Comparing whole records, tags included, shows a swap of two records with equal keys, which a
// comparison of keys would miss. Empty spans skip memcmp because their pointers may be null.
template <class R>
bool sameBytes(std::span<const R> a, std::span<const R> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(R)) == 0);
}

TEST(KeyOrder, WorkedExampleComesOutTheSame) {
    std::vector<Elf32_Sym> records = testorder::tagged<Elf32_Sym>(workedexample::kKeys);
    auto all = [](const Elf32_Sym&) { return true; };
    ZeroedArray<Elf32_Sym> ordered =
        orderByPairs(std::span<const Elf32_Sym>(records), all, symbolValue);
    EXPECT_EQ(tagsOf(std::span<const Elf32_Sym>(ordered)), workedexample::kOrder);
}

TEST(KeyOrder, PairsGiveTheRecordOrderOnRandomArrays) {
    // Few distinct keys make long runs of equal keys, whose order is the point; the extreme keys
    // check that the pairs compare unsigned as the records do.
    const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // The fixed seed, with plain remainders instead of library distributions, repeats the same
    // arrays on every run.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 600; ++round) {
        // The first 70 rounds take the lengths 0 to 69 in turn, so the small arrays are covered
        // without relying on chance; later ones have up to 2999 records.
        std::size_t n = round < 70 ? static_cast<std::size_t>(round) : rng() % 3000;
        uint32_t distinct = std::vector<uint32_t>{1, 2, 3, 5, 16, 1000, 0xFFFFFFFF}[rng() % 7];
        bool useExtremes = rng() % 4 == 0;
        std::vector<Elf32_Sym> syms;
        std::vector<Elf32_Shdr> shdrs;
        for (uint32_t i = 0; i < n; ++i) {
            // With 3 distinct values the keys are 0, 16 and 32. For the largest setting the
            // product can pass 32 bits, and its low 32 bits are the key.
            uint32_t key =
                useExtremes ? extremes[rng() % 5] : static_cast<uint32_t>(rng() % distinct * 16);
            syms.push_back(testorder::taggedSymbol(i, key));
            shdrs.push_back(testorder::taggedSection(i, key));
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " records");

        // The sort works in place, so it gets a copy; the pairs must start from the same unsorted
        // array.
        std::vector<Elf32_Sym> bySyms = syms;
        sort(std::span<Elf32_Sym>(bySyms), symbolValueLess);
        auto all = [](const auto&) { return true; };
        ZeroedArray<Elf32_Sym> byPairs =
            orderByPairs(std::span<const Elf32_Sym>(syms), all, symbolValue);
        // Equal keys need not keep their input order here; what counts is that both ways leave
        // them in the same one.
        EXPECT_TRUE(
            sameBytes(std::span<const Elf32_Sym>(bySyms), std::span<const Elf32_Sym>(byPairs)));

        std::vector<Elf32_Shdr> byShdrs = shdrs;
        sort(std::span<Elf32_Shdr>(byShdrs), sectionAddrLess);
        ZeroedArray<Elf32_Shdr> shdrPairs =
            orderByPairs(std::span<const Elf32_Shdr>(shdrs), all, sectionAddr);
        EXPECT_TRUE(sameBytes(std::span<const Elf32_Shdr>(byShdrs),
                              std::span<const Elf32_Shdr>(shdrPairs)));

        // A selection with gaps: the pairs keep positions into the whole array.
        auto odd = [](const Elf32_Sym& s) { return tagOf(s) % 3 != 1; };
        // Despite its name this drops the tags 1, 4, 7 and so on. Record 2 is then the second one
        // selected, so a rank used as a position would fetch record 1.
        std::vector<Elf32_Sym> filtered = filter(odd, std::span<const Elf32_Sym>(syms));
        sort(std::span<Elf32_Sym>(filtered), symbolValueLess);
        ZeroedArray<Elf32_Sym> selected =
            orderByPairs(std::span<const Elf32_Sym>(syms), odd, symbolValue);
        EXPECT_TRUE(
            sameBytes(std::span<const Elf32_Sym>(filtered), std::span<const Elf32_Sym>(selected)));
    }
}

TEST(KeyOrder, SelectionTestsInOrderAndLetsItsErrorLeave) {
    std::vector<Elf32_Sym> records = testorder::tagged<Elf32_Sym>({0x30, 0x10, 0x20, 0x10});
    std::vector<uint32_t> seen;
    auto failOnTwo = [&](const Elf32_Sym& s) {
        // The tag is noted before the failure, so the call that throws is in the list too.
        seen.push_back(tagOf(s));
        failif(tagOf(s) == 2, "test failed on 2");
        return tagOf(s) != 1;
    };
    try {
        selectKeys(failOnTwo, std::span<const Elf32_Sym>(records), symbolValue);
        // Reached only when selectKeys() returns normally, which would mean that the error was
        // swallowed.
        ADD_FAILURE() << "the test's error did not leave";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "test failed on 2");
    }
    // Record 3 is missing because the error at record 2 ends the selection, and the order shows
    // that the records are tested from the front.
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));

    // A selection that matches nothing is an empty array, not an error.
    ZeroedArray<KeyIndex> none = selectKeys([](const Elf32_Sym&) { return false; },
                                            std::span<const Elf32_Sym>(records), symbolValue);
    EXPECT_TRUE(none.empty());
}

}  // namespace
