// Resource bounds: headers that claim the largest tables the formats allow, positions at and past
// 2^31 and 2^32, name offsets at the top of their range, and the orders of symbols that are hard
// for sort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "elfwriter.h"
#include "ordering.h"
#include "testutil.h"
#include "worstorder.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;
using testutil::failsWith;
using testutil::prints;
using testutil::runTool;
using testutil::TempDir;

// Generous: the tool needs a few MiB; a table read up front for its claimed size would need GiBs.
constexpr long kPeakLimitKiB = 64 * 1024;

// The base image and a debugging section the loader passes over.
ElfImage smallTable() {
    ElfImage image = testelf::baseImage();
    image.sections.push_back(
        {.name = ".debug_info", .size = 8, .flags = 0, .contents = std::string(8, '\x5a')});
    return image;
}

struct Case {
    std::string name;
    std::function<void(RawElf&)> edit;
    std::string err;
    std::vector<std::string> addresses = {};
    std::string out = "";
    int status = 1;
};

testutil::RunResult runEdited(const TempDir& dir, const Case& c, RawElf raw) {
    c.edit(raw);
    std::string elf = dir.write("edited.elf", raw.bytes());
    return testutil::runMeasured(testutil::toolArgs(elf, c.addresses));
}

void expectRun(const testutil::RunResult& r, const Case& c) {
    EXPECT_EQ(r, (testutil::Outcome{c.out, c.err, c.status}));
}

constexpr uint32_t kSymbolsMax = (1u << 28) - 1;  // a 32-bit sh_size over 16 bytes a record

TEST(Bounds, LargestClaimedTablesEndInAShortReadWithLittleMemory) {
    const std::vector<Case> cases = {
        {"65535 section headers", [](RawElf& r) { r.ehdr.e_shnum = 0xFFFF; },
         "Error: not enough data in stream\n"},
        {"section names of 0xFFFFFFFF bytes",
         [](RawElf& r) { r.sections[r.shstrtabIndex()].sh_size = 0xFFFFFFFF; },
         "Error: not enough data in stream\n"},
        {"2^28 - 1 symbols",
         [](RawElf& r) { r.sections[r.symtabIndex()].sh_size = kSymbolsMax * 16; },
         "Error: not enough data in stream\n"},
        {"2^28 - 1 symbols and 15 bytes over",
         [](RawElf& r) { r.sections[r.symtabIndex()].sh_size = 0xFFFFFFFF; },
         "Error: not enough data in stream\n"},
        {"symbol names of 0xFFFFFFFF bytes",
         [](RawElf& r) { r.sections[r.strtabIndex()].sh_size = 0xFFFFFFFF; },
         "Error: not enough data in stream\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runEdited(dir, c, smallTable().layout());
        expectRun(r, c);
        EXPECT_LT(r.maxRssKiB, kPeakLimitKiB);
    }
}

// The largest section header table there can be, present in full: the null headers past the
// writer's own are passed over.
TEST(Bounds, FullSectionTableOf65535HeadersLoads) {
    RawElf raw = smallTable().layout();
    raw.ehdr.e_shnum = 0xFFFF;
    std::string bytes = raw.bytes();
    ASSERT_EQ(bytes.size(), raw.sectionTableOffset + raw.sections.size() * sizeof(Elf32_Shdr));
    bytes.resize(raw.sectionTableOffset + std::size_t{0xFFFF} * sizeof(Elf32_Shdr));
    TempDir dir;
    auto r = testutil::runMeasured({dir.write("wide.elf", bytes), "1000", "3002", "2000"});
    EXPECT_EQ(r, prints("0x1000: in [0x1000, 256] function f + 0 (.text)\n"
                        "0x3002: in [0x3000, 4] object v + 2 (.data)\n"
                        "0x2000 not found\n"));
    EXPECT_LT(r.maxRssKiB, kPeakLimitKiB);
}

// Positions are 32-bit and signed at the file layer: 2^31 - 1 is the last one, where nothing can be
// read from this small file; 2^31 and 2^32 - 1 are refused before any read. A table is positioned
// to even when it is empty.
TEST(Bounds, TableOffsetsAtTheTopOfTheRange) {
    struct Table {
        const char* name;
        std::function<uint32_t&(RawElf&)> offset;
    };
    const std::vector<Table> tables = {
        {"section headers", [](RawElf& r) -> uint32_t& { return r.ehdr.e_shoff; }},
        {"section names",
         [](RawElf& r) -> uint32_t& { return r.sections[r.shstrtabIndex()].sh_offset; }},
        {"symbols", [](RawElf& r) -> uint32_t& { return r.sections[r.symtabIndex()].sh_offset; }},
        {"symbol names",
         [](RawElf& r) -> uint32_t& { return r.sections[r.strtabIndex()].sh_offset; }},
    };
    const std::vector<std::pair<uint32_t, std::string>> offsets = {
        {0x7FFFFFFF, "Error: not enough data in stream\n"},
        {0x80000000, "Error: unable to move file pointer\n"},
        {0xFFFFFFFF, "Error: unable to move file pointer\n"},
    };
    std::vector<Case> cases;
    for (const Table& t : tables) {
        for (const auto& [offset, err] : offsets) {
            cases.push_back({std::string(t.name) + " at " + std::to_string(offset),
                             [&t, offset](RawElf& r) { t.offset(r) = offset; }, err});
        }
    }
    cases.push_back({"no section headers at 2^31",
                     [](RawElf& r) {
                         r.ehdr.e_shnum = 0;
                         r.ehdr.e_shoff = 0x80000000;
                     },
                     "Error: unable to move file pointer\n"});
    cases.push_back({"no section headers at 2^31 - 1",
                     [](RawElf& r) {
                         r.ehdr.e_shnum = 0;
                         r.ehdr.e_shoff = 0x7FFFFFFF;
                     },
                     "Error: section strtab index out of bounds\n"});
    cases.push_back({"empty section names at 2^32 - 1",
                     [](RawElf& r) {
                         r.sections[r.shstrtabIndex()].sh_size = 0;
                         r.sections[r.shstrtabIndex()].sh_offset = 0xFFFFFFFF;
                     },
                     "Error: unable to move file pointer\n"});
    cases.push_back({"symbol names across 2^31",
                     [](RawElf& r) {
                         r.sections[r.strtabIndex()].sh_offset = 0x7FFFFFF0;
                         r.sections[r.strtabIndex()].sh_size = 0x20;
                     },
                     "Error: not enough data in stream\n"});
    // Empty names at the last position load; every name then is out of range, so the report
    // falls back to the end.
    cases.push_back({"empty section names at 2^31 - 1",
                     [](RawElf& r) {
                         r.sections[r.shstrtabIndex()].sh_size = 0;
                         r.sections[r.shstrtabIndex()].sh_offset = 0x7FFFFFFF;
                     },
                     "",
                     {"1000"},
                     "0x1000 not found\n",
                     0});
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRun(runEdited(dir, c, smallTable().layout()), c);
    }
}

// A file of 2^31 - 1 bytes is the largest that opens, and a table that ends at its last byte is
// read; one byte more and the file is refused. Both files are sparse.
TEST(Bounds, SymbolNamesThatEndAtTheLastPosition) {
    RawElf raw = smallTable().layout();
    constexpr off_t kLargest = 0x7FFFFFFF;
    const std::string names = raw.symbolNames;
    raw.sections[raw.strtabIndex()].sh_offset = static_cast<uint32_t>(kLargest - names.size());
    TempDir dir;
    std::string path = dir.write("large.elf", raw.bytes());
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, names.data(), names.size(), kLargest - static_cast<off_t>(names.size())),
              static_cast<ssize_t>(names.size()));
    ::close(fd);
    ASSERT_EQ(::truncate(path.c_str(), kLargest), 0);

    EXPECT_EQ(runTool({path, "1000"}), prints("0x1000: in [0x1000, 256] function f + 0 (.text)\n"));

    ASSERT_EQ(::truncate(path.c_str(), kLargest + 1), 0);
    EXPECT_EQ(runTool({path, "1000"}), failsWith("Cannot open or create file '" + path + "'"));
}

// Name offsets are taken as signed, so 2^31 - 1 and 2^32 - 1 are both out of range: a report
// falls back to its section or to not found, and a load that needs the name for its message
// ends with the name's own error.
TEST(Bounds, NameOffsetsAtTheTopOfTheRange) {
    std::vector<Case> cases;
    for (uint32_t offset : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::string at = " at " + std::to_string(offset);
        cases.push_back({"st_name of f" + at,
                         [offset](RawElf& r) { r.symbol("f").st_name = offset; },
                         "",
                         {"1000", "3002"},
                         "0x1000: in [0x1000, 4096] section .text\n"
                         "0x3002: in [0x3000, 4] object v + 2 (.data)\n",
                         0});
        cases.push_back({"sh_name of .text" + at,
                         [offset](RawElf& r) { r.section(".text").sh_name = offset; },
                         "",
                         {"1000", "3002"},
                         "0x1000 not found\n"
                         "0x3002: in [0x3000, 4] object v + 2 (.data)\n",
                         0});
        cases.push_back({"st_name of a symbol past the sections" + at,
                         [offset](RawElf& r) {
                             r.symbol("v").st_shndx = testelf::SHN_ABS;
                             r.symbol("v").st_name = offset;
                         },
                         "Error: strtab index out of range\n",
                         {"1000"}});
    }
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRun(runEdited(dir, c, smallTable().layout()), c);
    }
}

// The message that names a symbol is written from the table, never made whole: a name of 16 MiB of
// control bytes gives a 64 MiB message (each byte escaped) for little more than the file's memory,
// where making it whole would take several times the file.
TEST(Bounds, MessageWithAHugeNameIsWrittenNotBuilt) {
    constexpr std::size_t kName = 16 << 20;
    // The symbol names move to the end of the file, where the name is written a piece at a time:
    // the run's peak counts what this process holds when it starts the run.
    ElfImage image = testelf::baseImage();
    image.symbols[0].shndx = testelf::SHN_ABS;
    RawElf raw = image.layout();
    const auto end = static_cast<uint32_t>(raw.bytes().size());
    raw.sections[raw.strtabIndex()].sh_offset = end;
    raw.sections[raw.strtabIndex()].sh_size = 1 + kName;
    raw.symbol("f").st_name = 1;
    TempDir dir;
    std::string path = dir.write("huge-name.elf", raw.bytes() + '\0');
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string piece(1 << 20, '\x01');
        for (std::size_t i = 0; i < kName / piece.size(); ++i)
            out << piece;
        ASSERT_TRUE(out);
    }
    auto r = testutil::runMeasured({path, "1000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string before = "Error: section of symbol ", after = " index out of bounds\n";
    ASSERT_EQ(r.err.size(), before.size() + 4 * kName + after.size());
    EXPECT_TRUE(r.err.starts_with(before) && r.err.ends_with(after));
    std::size_t wrong = 0;
    for (std::size_t i = before.size(); i < r.err.size() - after.size(); i += 4)
        wrong += r.err.compare(i, 4, "\\x01") != 0;
    EXPECT_EQ(wrong, 0u) << "escapes that are not \\x01";
    EXPECT_LT(r.maxRssKiB, static_cast<long>(kName / 1024) + kPeakLimitKiB / 2);
}

// The orders that are hard for a quicksort: one-sided splits, splits at a small fixed fraction,
// long runs of equal keys. Each must cost O(n log^2 n) comparisons, not the n^2 / 2 that the plain
// steps take on the one-sided ones, and come out ordered.
TEST(Bounds, HardSymbolOrdersCostFewComparisons) {
    for (const testorder::Family& family : testorder::families()) {
        for (std::size_t n :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1} << 14}) {
            SCOPED_TRACE(testing::Message() << family.name << ", " << n << " symbols");
            std::vector<uint32_t> keys = testorder::familyKeys(family.name, n);
            ASSERT_EQ(keys.size(), n);
            std::vector<Elf32_Sym> symbols(n);
            for (std::size_t i = 0; i < n; ++i)
                symbols[i].st_value = keys[i];
            std::size_t comparisons = 0;
            sort(std::span<Elf32_Sym>(symbols), [&](const Elf32_Sym& a, const Elf32_Sym& b) {
                ++comparisons;
                return a.st_value < b.st_value;
            });
            std::sort(keys.begin(), keys.end());
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(symbols[i].st_value, keys[i]);
            const std::size_t log = std::bit_width(n);
            EXPECT_LE(comparisons, 2 * n * log * log + 10);
        }
    }
}

}  // namespace
