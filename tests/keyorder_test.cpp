// The load orders (key, position) pairs and gathers the records afterwards. These tests hold that
// path to the result of ordering the records themselves, equal keys included.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ordering.h"
#include "recordorder.h"

namespace {

using testorder::filter;
using testorder::sectionAddrLess;
using testorder::symbolValueLess;
using testorder::tagsOf;

Elf32_Sym sym(uint32_t id, uint32_t value) {
    return testorder::taggedSymbol(id, value);
}
Elf32_Shdr shdr(uint32_t id, uint32_t addr) {
    return testorder::taggedSection(id, addr);
}

template <class R>
std::vector<uint32_t> ids(std::span<const R> records) {
    return tagsOf(records);
}

// Ordering by pairs and gathering, as the load does it.
template <class R, class Test, class Key>
ZeroedArray<R> orderByPairs(std::span<const R> records, Test test, Key key) {
    ZeroedArray<KeyIndex> order = selectKeys(test, records, key);
    sort(std::span<KeyIndex>(order), keyIndexLess);
    return gather(records, std::span<const KeyIndex>(order));
}

template <class R>
bool sameBytes(std::span<const R> a, std::span<const R> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(R)) == 0);
}

TEST(KeyOrder, WorkedExampleComesOutTheSame) {
    // A 0x10, B 0x20, C 0x10, D 0x20, E 0x10, F 0x20 end as E C A D F B.
    std::vector<Elf32_Sym> records = {sym(0, 0x10), sym(1, 0x20), sym(2, 0x10),
                                      sym(3, 0x20), sym(4, 0x10), sym(5, 0x20)};
    auto all = [](const Elf32_Sym&) { return true; };
    ZeroedArray<Elf32_Sym> ordered =
        orderByPairs(std::span<const Elf32_Sym>(records), all, symbolValue);
    EXPECT_EQ(ids(std::span<const Elf32_Sym>(ordered)), (std::vector<uint32_t>{4, 2, 0, 3, 5, 1}));
}

TEST(KeyOrder, PairsGiveTheRecordOrderOnRandomArrays) {
    // Few distinct keys make long runs of equal keys, whose order is the point; the extreme keys
    // check that the pairs compare unsigned as the records do.
    const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    std::mt19937 rng(20240611);
    for (int round = 0; round < 600; ++round) {
        std::size_t n = round < 70 ? static_cast<std::size_t>(round) : rng() % 3000;
        uint32_t distinct = std::vector<uint32_t>{1, 2, 3, 5, 16, 1000, 0xFFFFFFFF}[rng() % 7];
        bool useExtremes = rng() % 4 == 0;
        std::vector<Elf32_Sym> syms;
        std::vector<Elf32_Shdr> shdrs;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t key =
                useExtremes ? extremes[rng() % 5] : static_cast<uint32_t>(rng() % distinct * 16);
            syms.push_back(sym(i, key));
            shdrs.push_back(shdr(i, key));
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " records");

        std::vector<Elf32_Sym> bySyms = syms;
        sort(std::span<Elf32_Sym>(bySyms), symbolValueLess);
        auto all = [](const auto&) { return true; };
        ZeroedArray<Elf32_Sym> byPairs =
            orderByPairs(std::span<const Elf32_Sym>(syms), all, symbolValue);
        EXPECT_TRUE(
            sameBytes(std::span<const Elf32_Sym>(bySyms), std::span<const Elf32_Sym>(byPairs)));

        std::vector<Elf32_Shdr> byShdrs = shdrs;
        sort(std::span<Elf32_Shdr>(byShdrs), sectionAddrLess);
        ZeroedArray<Elf32_Shdr> shdrPairs =
            orderByPairs(std::span<const Elf32_Shdr>(shdrs), all, sectionAddr);
        EXPECT_TRUE(sameBytes(std::span<const Elf32_Shdr>(byShdrs),
                              std::span<const Elf32_Shdr>(shdrPairs)));

        // A selection with gaps: the pairs keep positions into the whole array.
        auto odd = [](const Elf32_Sym& s) { return s.st_name % 3 != 1; };
        std::vector<Elf32_Sym> filtered = filter(odd, std::span<const Elf32_Sym>(syms));
        sort(std::span<Elf32_Sym>(filtered), symbolValueLess);
        ZeroedArray<Elf32_Sym> selected =
            orderByPairs(std::span<const Elf32_Sym>(syms), odd, symbolValue);
        EXPECT_TRUE(
            sameBytes(std::span<const Elf32_Sym>(filtered), std::span<const Elf32_Sym>(selected)));
    }
}

TEST(KeyOrder, SelectionTestsInOrderAndLetsItsErrorLeave) {
    std::vector<Elf32_Sym> records = {sym(0, 0x30), sym(1, 0x10), sym(2, 0x20), sym(3, 0x10)};
    std::vector<uint32_t> seen;
    auto failOnTwo = [&](const Elf32_Sym& s) {
        seen.push_back(s.st_name);
        failif(s.st_name == 2, "test failed on 2");
        return s.st_name != 1;
    };
    try {
        selectKeys(failOnTwo, std::span<const Elf32_Sym>(records), symbolValue);
        ADD_FAILURE() << "the test's error did not leave";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "test failed on 2");
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));

    ZeroedArray<KeyIndex> none = selectKeys([](const Elf32_Sym&) { return false; },
                                            std::span<const Elf32_Sym>(records), symbolValue);
    EXPECT_TRUE(none.empty());
}

}  // namespace
