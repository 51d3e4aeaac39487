// The run looks its addresses up in address order: the requests are sorted by address, and each
// lookup carries a cursor on from where the one before it ended. Both are held here to the plain
// ways: a plain sort, and lookups that search each address from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "elflookup.h"
#include "elfsymtab.h"
#include "elfwriter.h"
#include "memorystream.h"

namespace {

using elflookup::Request;
using testelf::ElfImage;

std::vector<Request> requestsFor(const std::vector<uint32_t>& addresses) {
    std::vector<Request> requests;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        requests.push_back({addresses[i], static_cast<uint32_t>(i)});
    return requests;
}

// Sorted by address, and every request still there once: the order of equal addresses is free.
void expectSortedPermutation(const std::vector<Request>& input) {
    std::vector<Request> sorted = input;
    elflookup::sortByAddress(sorted);
    std::vector<uint32_t> byAddress, expected;
    for (const Request& r : sorted)
        byAddress.push_back(r.address);
    for (const Request& r : input)
        expected.push_back(r.address);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(byAddress, expected);
    auto key = [](const Request& r) { return std::tie(r.argument, r.address); };
    auto byArgument = [&](const Request& a, const Request& b) { return key(a) < key(b); };
    std::sort(sorted.begin(), sorted.end(), byArgument);
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ(key(sorted[i]), key(input[i])) << "request " << i << " lost or changed";
}

// The sort takes 11 bits at a time and skips the digits all addresses share, so each digit must
// count alone as well as among the others, and so must bits on either side of a digit's edge.
TEST(AddressOrder, SortByAddressMatchesAPlainSort) {
    std::mt19937 random(20261225);
    struct Case {
        std::string name;
        std::function<uint32_t(std::size_t)> address;
        std::size_t count;
    };
    std::vector<Case> cases = {
        {"none", [](std::size_t) { return 0u; }, 0},
        {"one", [](std::size_t) { return 0xDEADBEEFu; }, 1},
        {"all equal", [](std::size_t) { return 0x08049010u; }, 300},
        {"any 32 bits", [&](std::size_t) { return static_cast<uint32_t>(random()); }, 5000},
        {"a few values", [&](std::size_t) { return 0x8000 + static_cast<uint32_t>(random() % 5); },
         2000},
        {"descending", [](std::size_t i) { return 0xFFFFFFFFu - static_cast<uint32_t>(i) * 977; },
         3000},
        {"two that differ in the top byte alone",
         [](std::size_t i) { return i == 0 ? 0x80001000u : 0x00001000u; }, 2},
    };
    // Random bits in one byte, or in one 11-bit digit, the rest fixed.
    for (unsigned width : {8u, 11u}) {
        for (unsigned shift = 0; shift < 32; shift += width) {
            cases.push_back({std::to_string(width) + " bits at " + std::to_string(shift) + " alone",
                             [&random, width, shift](std::size_t) {
                                 const uint32_t bits =
                                     static_cast<uint32_t>(random()) & ((1u << width) - 1);
                                 return 0x5A5A5A5Au ^ (bits << shift);
                             },
                             3000});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> addresses;
        for (std::size_t i = 0; i < c.count; ++i)
            addresses.push_back(c.address(i));
        expectSortedPermutation(requestsFor(addresses));
    }
}

// A table with ties, nested and zero-size symbols, undefined ones, overlapping sections and extents
// at the top of the address space: random, but drawn from few values so that runs of equal keys and
// edges meet the addresses often.
std::string randomTable(std::mt19937& random, std::vector<uint32_t>* edges) {
    const uint32_t bases[] = {0x0, 0x1000, 0x1010, 0x2000, 0x7FFFFFF0, 0x80000000, 0xFFFFFF00};
    auto pick = [&] { return bases[random() % 7] + static_cast<uint32_t>(random() % 64); };
    ElfImage image;
    for (int i = 0, n = static_cast<int>(random() % 6); i < n; ++i) {
        uint32_t addr = pick();
        uint32_t size = std::vector<uint32_t>{0, 0x10, 0x100, 0x2000, 0x100000}[random() % 5];
        image.sections.push_back({.name = ".s" + std::to_string(i), .addr = addr, .size = size});
        edges->insert(edges->end(), {addr, addr + size - 1, addr + size});
    }
    image.sections.push_back({.name = ".text", .addr = 0x1000, .size = 0x1000});
    for (int i = 0, n = static_cast<int>(random() % 60); i < n; ++i) {
        uint32_t value = pick();
        uint32_t size = std::vector<uint32_t>{0, 1, 8, 0x40, 0x200}[random() % 5];
        image.symbols.push_back({.name = "f" + std::to_string(i),
                                 .value = value,
                                 .size = size,
                                 .type = random() % 4 ? STT_FUNC : STT_OBJECT,
                                 .section = random() % 8 ? ".text" : ""});
        edges->insert(edges->end(), {value, value + size - 1, value + size});
    }
    return image.bytes();
}

// Lookups made in ascending order with one cursor, symbols and sections alike, as the run makes
// them, give what lookups from the start give.
TEST(AddressOrder, CursorLookupsMatchTheLookupsFromTheStart) {
    std::mt19937 random(20261226);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint32_t> addresses = {0, 0xFFFFFFFF};
        testutil::MemoryStream stream(randomTable(random, &addresses));
        ElfSymTab table;
        table.parseStream(stream);
        for (int i = 0; i < 30; ++i)
            addresses.push_back(addresses[random() % addresses.size()] +
                                static_cast<uint32_t>(random() % 5) - 2);
        std::sort(addresses.begin(), addresses.end());  // repeats stay: each is looked up again

        ElfSymTab::Cursor cursor;
        for (uint32_t address : addresses) {
            SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << address);
            // The run asks for the section only where the symbol does not answer; here every other
            // time, so that the two positions of the cursor move apart.
            const Elf32_Sym* sym = table.symbolAt(address, cursor);
            ASSERT_EQ(sym, table.symbolAt(address));
            if (random() % 2) {
                const Elf32_Shdr* sh = table.sectionAt(address, cursor);
                ASSERT_EQ(sh, table.sectionAt(address));
            }
        }
    }
}

}  // namespace
