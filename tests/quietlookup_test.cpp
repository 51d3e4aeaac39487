// The report uses lookups that give nothing instead of raising; they must agree with the raising
// ones everywhere: nothing exactly where those raise the program error, the same record otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "elfsymtab.h"
#include "elfwriter.h"
#include "testutil.h"
#include "workedexample.h"

namespace {

using testelf::ElfImage;
using testutil::TempDir;

template <class R, class Raising>
std::optional<R> caught(Raising raising, const std::string& message) {
    try {
        return raising();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), message);
        return std::nullopt;
    }
}

template <class R>
void expectSame(const R* quiet, const std::optional<R>& raised) {
    ASSERT_EQ(quiet != nullptr, raised.has_value());
    if (quiet) {
        EXPECT_EQ(std::memcmp(quiet, &*raised, sizeof(R)), 0);
    }
}

TEST(Lookup, QuietLookupsAgreeWithTheRaisingOnes) {
    ElfImage image;
    image.sections = {
        {.name = ".text", .addr = 0x1000, .size = 0x1000},
        {.name = ".data", .addr = 0x3000, .size = 0x100, .flags = SHF_ALLOC | testelf::SHF_WRITE},
        {.name = ".badname", .addr = 0x5000, .size = 0x100},
        {.name = ".top", .addr = 0xFFFFFF00, .size = 0x100},
        {.name = ".comment", .size = 0x20, .flags = 0},
    };
    image.symbols = {
        {.name = "a", .value = 0x1000, .size = 0x100, .section = ".text"},
        {.name = "b", .value = 0x1080, .size = 0, .section = ".text"},  // hides a from 0x1080 on
        {.name = "first", .value = 0x1200, .size = 0x10, .section = ".text"},
        {.name = "second", .value = 0x1200, .size = 0x20, .section = ".text"},
        {.name = "v", .value = 0x3000, .size = 4, .type = STT_OBJECT, .section = ".data"},
        {.name = "u", .value = 0x3010, .size = 0x10},  // undefined
        {.name = "noname", .value = 0x3020, .size = 0x10, .type = STT_OBJECT, .section = ".data"},
        {.name = "inbad", .value = 0x5000, .size = 0x10, .section = ".badname"},
        {.name = "wraps", .value = 0xFFFFFF00, .size = 0x200, .section = ".top"},
    };
    testelf::RawElf raw = image.layout();
    raw.symbol("noname").st_name = 0x7FFFFFFF;
    raw.section(".badname").sh_name = 0x80000000;
    TempDir dir;
    std::string path = dir.write("lookup.elf", raw.bytes());
    ElfSymTab table;
    table.parseFile(path);

    std::set<uint32_t> addresses = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (const Elf32_Sym& s : table.allSymbols()) {
        for (uint32_t d : {0u, 1u, 0x7Fu, 0x80u, 0xFFu})
            addresses.insert(s.st_value + d), addresses.insert(s.st_value - 1);
    }
    for (const Elf32_Shdr& sh : table.allSections()) {
        for (uint32_t d : {0u, 1u, 0xFFu, 0x100u, 0x1000u})
            addresses.insert(sh.sh_addr + d), addresses.insert(sh.sh_addr - 1);
    }
    for (uint32_t address : addresses) {
        SCOPED_TRACE(address);
        expectSame(table.symbolAt(address),
                   caught<Elf32_Sym>([&] { return table.findSymbol(address); },
                                     "found no symbol containing the address"));
        expectSame(table.sectionAt(address),
                   caught<Elf32_Shdr>([&] { return table.findSection(address); },
                                      "found no section containing the address"));
    }
    EXPECT_NE(table.symbolAt(0x1000), nullptr);
    EXPECT_EQ(table.symbolAt(0x1080), nullptr);
    EXPECT_EQ(table.symbolAt(0xFFFFFF80), nullptr);   // it runs past 2^32
    EXPECT_NE(table.sectionAt(0xFFFFFFFF), nullptr);  // .top ends exactly at 2^32

    for (const Elf32_Sym& s : table.selectedSymbols()) {
        SCOPED_TRACE(s.st_name);
        std::optional<std::string_view> name = table.nameOf(s);
        auto raisedName =
            caught<std::string_view>([&] { return table.name(s); }, "strtab index out of range");
        EXPECT_EQ(name, raisedName);
        if (!name) continue;  // section()'s message would need the name
        const char* what = s.st_shndx == 0 ? " index undefined" : " index out of bounds";
        expectSame(table.sectionOf(s),
                   caught<Elf32_Shdr>([&] { return table.section(s); },
                                      "section of symbol " + std::string(*name) + what));
    }
    for (const Elf32_Shdr& sh : table.allSections()) {
        EXPECT_EQ(table.nameOf(sh), caught<std::string_view>([&] { return table.name(sh); },
                                                             "strtab index out of range"));
    }
}

TEST(Lookup, SelectedSymbolsAreTheOrderedSelection) {
    // The worked example of the ordering, with a section symbol and a symbol outside allocated
    // sections among its records, after C: neither is selected, and the rest end as in the example.
    ElfImage image;
    image.sections = {{.name = ".text", .addr = 0x10, .size = 0x100},
                      {.name = ".note", .flags = 0}};
    image.symbols = workedexample::symbols();
    image.symbols.insert(image.symbols.begin() + 3,
                         {{.name = "sec", .value = 0x10, .type = STT_SECTION, .section = ".text"},
                          {.name = "note", .value = 0x10, .section = ".note"}});
    TempDir dir;
    ElfSymTab table;
    table.parseFile(dir.write("order.elf", image.bytes()));
    std::string order;
    for (const Elf32_Sym& s : table.selectedSymbols())
        order += std::string(table.name(s));
    EXPECT_EQ(order, workedexample::kOrderedNames);
    for (const workedexample::Probe& p : workedexample::kProbes)
        EXPECT_EQ(table.name(table.findSymbol(p.address)), std::string(1, p.reported));
}

TEST(Lookup, PreparedAddressesFindWhatTheOrderedTableFinds) {
    // Prepared for a few addresses, the table may skip the ordering; every lookup of those must
    // still give what the ordered table gives, however often and in whatever order it is made, and
    // so must the selection. It orders after all for more than a handful of addresses or for a tie
    // among one's candidates, and then answers any address; otherwise any other address is refused.
    std::mt19937 rng(77);
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool distinct = round % 2 == 0;
        ElfImage image;
        image.sections = {{.name = ".text", .addr = 0x1000, .size = 0x1000}};
        std::vector<uint32_t> keys;
        for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
            uint32_t key =
                distinct ? 0x1000 + 8 * static_cast<uint32_t>(i) : 0x1000 + 8 * (rng() % 4);
            keys.push_back(key);
            image.symbols.push_back({.name = "s" + std::to_string(i),
                                     .value = key,
                                     .size = static_cast<uint32_t>(rng() % 3 * 8),
                                     .section = rng() % 8 ? ".text" : ""});
        }
        std::string path = dir.write("few.elf", image.bytes());
        std::vector<uint32_t> given;
        for (std::size_t i = 0, k = rng() % (ElfSymTab::kScanLookups + 4); i < k; ++i) {
            uint32_t base = keys.empty() ? 0x1000 : keys[rng() % keys.size()];
            given.push_back(base + static_cast<uint32_t>(rng() % 12) - 2);
        }
        ElfSymTab ordered;
        ordered.parseFile(path);
        ElfSymTab few;
        few.deferOrdering();
        few.parseFile(path);
        few.prepareLookups(given);

        // Whether the candidate key of an address is shared: then only the order can tell.
        ZeroedArray<Elf32_Sym> selected = ordered.selectedSymbols();
        auto tie = [&](uint32_t address) {
            std::size_t below = 0, same = 0;
            for (const Elf32_Sym& s : selected)
                below += s.st_value <= address;
            for (const Elf32_Sym& s : selected)
                same += below != 0 && s.st_value == selected[below - 1].st_value;
            return same > 1;
        };
        bool mustOrder =
            given.size() > ElfSymTab::kScanLookups || std::any_of(given.begin(), given.end(), tie);

        auto expectSame = [&](uint32_t address, const Elf32_Sym* b) {
            SCOPED_TRACE(address);
            const Elf32_Sym* a = ordered.symbolAt(address);
            ASSERT_EQ(a != nullptr, b != nullptr);
            if (a) {
                EXPECT_EQ(std::memcmp(a, b, sizeof *a), 0);
            }
        };
        std::vector<uint32_t> twice = given;
        twice.insert(twice.end(), given.rbegin(), given.rend());
        for (uint32_t address : twice)
            expectSame(address, few.symbolAt(address));
        std::vector<uint32_t> ascending = given;
        std::sort(ascending.begin(), ascending.end());
        ElfSymTab::Cursor cursor;
        for (uint32_t address : ascending)
            expectSame(address, few.symbolAt(address, cursor));

        for (uint32_t address : {0xFFFu, 0x1004u, 0x1011u, 0x2000u}) {
            if (std::find(given.begin(), given.end(), address) != given.end()) continue;
            if (mustOrder) {
                expectSame(address, few.symbolAt(address));
            } else {
                EXPECT_FALSE(caught<const Elf32_Sym*>(
                                 [&] { return few.symbolAt(address); },
                                 "internal error: a symbol lookup the table was not prepared for")
                                 .has_value());
            }
        }
        ZeroedArray<Elf32_Sym> sb = few.selectedSymbols();
        ASSERT_EQ(selected.size(), sb.size());
        EXPECT_TRUE(selected.empty() ||
                    std::memcmp(selected.data(), sb.data(), sb.size() * sizeof(Elf32_Sym)) == 0);
    }
}

// A load that leaves the ordering for later selects no pairs, but must still end where the
// selection would, at the same record and with the same message, and pass where it would.
TEST(Lookup, ADeferredLoadEndsWhereTheSelectionWould) {
    struct Case {
        const char* name;
        std::vector<testelf::Symbol> extra;
        uint16_t type;
        std::string error;  // empty: the load passes
    };
    const testelf::Symbol absFunc = {.name = "abs_f", .value = 4, .shndx = testelf::SHN_ABS};
    const testelf::Symbol absNoType = {
        .name = "abs_n", .value = 4, .type = STT_NOTYPE, .shndx = testelf::SHN_ABS};
    const testelf::Symbol absTls = {
        .name = "abs_t", .value = 4, .type = STT_TLS, .shndx = testelf::SHN_ABS};
    // The index one past the last section header, the least that names none.
    const auto headers = static_cast<uint16_t>(testelf::baseImage().layout().sections.size());
    const testelf::Symbol pastHeaders = {.name = "far", .value = 4, .shndx = headers};
    const std::vector<Case> cases = {
        {"a function at SHN_ABS",
         {absFunc},
         ET_EXEC,
         "section of symbol abs_f index out of bounds"},
        {"the first of two",
         {pastHeaders, absFunc},
         ET_EXEC,
         "section of symbol far index out of bounds"},
        {"an untyped one at SHN_ABS", {absNoType}, ET_EXEC, ""},
        {"thread-local in an executable", {absTls}, ET_EXEC, ""},
        {"thread-local in an object",
         {absTls},
         testelf::ET_REL,
         "section of symbol abs_t index out of bounds"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image = testelf::baseImage();
        image.type = c.type;
        image.symbols.insert(image.symbols.end(), c.extra.begin(), c.extra.end());
        std::string path = dir.write("deferred.elf", image.bytes());
        for (bool defer : {false, true}) {
            ElfSymTab table;
            if (defer) table.deferOrdering();
            std::string error;
            try {
                table.parseFile(path);
            } catch (const Exception& e) {
                error = e.message();
            }
            EXPECT_EQ(error, c.error) << (defer ? "deferred" : "ordered at the load");
        }
    }
}

TEST(Lookup, FewAddressesOnTheToolsCommandLine) {
    // The worked example, where 0x15 and 0x2F meet ties and report A and B, and G after it: 0x35
    // has the one candidate G.
    ElfImage image;
    image.sections = {{.name = ".text", .addr = 0x10, .size = 0x100}};
    image.symbols = workedexample::symbols();
    image.symbols.push_back({.name = "G", .value = 0x30, .size = 0x10, .section = ".text"});
    TempDir dir;
    std::string elf = dir.write("ties.elf", image.bytes());
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"35"}, "0x35: in [0x30, 16] function G + 5 (.text)\n"},
        {{"15"}, "0x15: in [0x10, 16] function A + 5 (.text)\n"},
        {{"35", "zz", "2f"},
         "0x35: in [0x30, 16] function G + 5 (.text)\nzz: expected a hexadecimal address\n"
         "0x2f: in [0x20, 16] function B + 15 (.text)\n"},
        {{"f", "200"}, "0xf not found\n0x200 not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {elf};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testutil::runTool(args);
        EXPECT_EQ(r, testutil::prints(c.out));
    }
}

}  // namespace
