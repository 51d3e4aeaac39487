/*
 * Runs the tool on small generated ELF images and compares what it prints, to pin down which
 * symbol or section gets an address when extents overlap, share a start, are empty or reach 2^32.
 * The first test walks a table of symbol lists over one fixed .text section; the second keeps
 * functions out of play and puts the same questions to sections. In both, an image is filled in
 * and written to a temporary directory, and its path goes to the tool ahead of the addresses. The
 * expected text shows the fallback: a function line, else a section line, else "not found".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elfwriter.h"
#include "testutil.h"
#include "workedexample.h"

namespace {

using testelf::ElfImage;
using testutil::runTool;
using testutil::TempDir;

// One run of the tool: the symbols go into a fresh image, the addresses onto the command line, and
// the output must equal out.
struct Case {
    std::string name;
    // List order matters where starts are equal: of two symbols with the same value, the one
    // listed first is expected to be reported.
    std::vector<testelf::Symbol> symbols;  // all functions in .text unless they say otherwise
    // Hexadecimal without a 0x prefix, as the tool takes them: "1000" is reported as 0x1000.
    std::vector<std::string> addresses;
    // One line per address, in the order of addresses.
    std::string out;
};

// .text spans 0x800 to 0x2800, so an address that no symbol claims gets its section line.
std::string text(uint32_t address) {
    // The longest result, with eight hex digits, takes 43 characters and the terminator, so 64
    // bytes hold it.
    char buf[64];
    // The start and size are written out, not taken from an image, so they must change together
    // with the .text section that OneCandidatePerAddress builds: 8192 is its size 0x2000 in
    // decimal. Pass only addresses inside that span; one outside it is expected as "not found".
    std::snprintf(buf, sizeof buf, "0x%x: in [0x800, 8192] section .text\n", address);
    return buf;
}

// Ties the symbol to .text by name, whatever its value: one at 0xFFFFFF00 lies far outside the
// section's span, yet its expected line still ends in "(.text)".
testelf::Symbol fn(std::string name, uint32_t value, uint32_t size) {
    return {.name = std::move(name), .value = value, .size = size, .section = ".text"};
}

// Of the symbols that start at one address only one is ever reported, and a symbol hides every
// earlier one from the addresses at and after its start.
TEST(Lookup, OneCandidatePerAddress) {
    // Hiding, traced: inner covers 0x1010 to 0x101f, and at 0x1020 it is still the nearest start,
    // so outer is not tried although it runs to 0x10ff, and the section line appears. The upper
    // limit, traced: 1 + 0xFFFFFFFF is exactly 2^32, so "all" holds its addresses, while 0x900 +
    // 0xFFFFFFFF is 0x1000008FF, so "over" does not hold even its own start. In the last case the
    // symbols are listed from high to low; a signed comparison would put 0x80000000 before
    // 0x7FFFFFF0.
    const std::vector<Case> cases = {
        {"two names for one function: the first listed is ordered last",
         {fn("step", 0x1000, 0x20), fn("advance", 0x1000, 0x20)},
         {"1000", "101f"},
         "0x1000: in [0x1000, 32] function step + 0 (.text)\n"
         "0x101f: in [0x1000, 32] function step + 31 (.text)\n"},
        {"the same two names listed the other way round",
         {fn("advance", 0x1000, 0x20), fn("step", 0x1000, 0x20)},
         {"1000"},
         "0x1000: in [0x1000, 32] function advance + 0 (.text)\n"},
        {"three names for one function",
         {fn("a", 0x1000, 0x20), fn("b", 0x1000, 0x20), fn("c", 0x1000, 0x20)},
         {"1010"},
         "0x1010: in [0x1000, 32] function a + 16 (.text)\n"},
        {"an alias of another size decides alone",
         {fn("big", 0x1000, 0x100), fn("small", 0x1000, 0x10)},
         {"1008", "1010", "10ff"},
         "0x1008: in [0x1000, 256] function big + 8 (.text)\n"
         "0x1010: in [0x1000, 256] function big + 16 (.text)\n"
         "0x10ff: in [0x1000, 256] function big + 255 (.text)\n"},
        {"the ordered-last alias of size 0 hides its twin",
         {fn("empty", 0x1000, 0), fn("full", 0x1000, 0x100)},
         {"1000", "1080"},
         text(0x1000) + text(0x1080)},
        {"A and B, the zero-size B inside A",
         {fn("A", 0x1000, 0x100), fn("B", 0x1080, 0)},
         {"fff", "1000", "107f", "1080", "10ff", "1100"},
         text(0xfff) + "0x1000: in [0x1000, 256] function A + 0 (.text)\n" +
             "0x107f: in [0x1000, 256] function A + 127 (.text)\n" + text(0x1080) + text(0x10ff) +
             text(0x1100)},
        {"A alone",
         {fn("A", 0x1000, 0x100)},
         {"10ff", "1100"},
         "0x10ff: in [0x1000, 256] function A + 255 (.text)\n" + text(0x1100)},
        {"a nested symbol hides the larger one past its own end",
         {fn("outer", 0x1000, 0x100), fn("inner", 0x1010, 0x10)},
         {"100f", "1010", "101f", "1020", "10ff"},
         "0x100f: in [0x1000, 256] function outer + 15 (.text)\n"
         "0x1010: in [0x1010, 16] function inner + 0 (.text)\n"
         "0x101f: in [0x1010, 16] function inner + 15 (.text)\n" +
             text(0x1020) + text(0x10ff)},
        {"an undefined symbol inside a function hides it too",
         {fn("f", 0x1000, 0x100), {.name = "u", .value = 0x1040, .size = 0x10}},
         {"103f", "1040", "1080"},
         "0x103f: in [0x1000, 256] function f + 63 (.text)\n" + text(0x1040) + text(0x1080)},
        // An extent may end at 2^32, but one that runs past it holds nothing.
        {"a symbol that runs past 2^32",
         {fn("past", 0xFFFFFF00, 0x200)},
         {"ffffff00", "ffffffff", "0", "ff"},
         "0xffffff00 not found\n0xffffffff not found\n0x0 not found\n0xff not found\n"},
        {"a symbol that ends exactly at 2^32",
         {fn("top", 0xFFFFFF00, 0x100)},
         {"fffffeff", "ffffff00", "ffffffff", "0"},
         "0xfffffeff not found\n"
         "0xffffff00: in [0xffffff00, 256] function top + 0 (.text)\n"
         "0xffffffff: in [0xffffff00, 256] function top + 255 (.text)\n"
         "0x0 not found\n"},
        {"the last byte alone",
         {fn("last", 0xFFFFFFFF, 1)},
         {"fffffffe", "ffffffff"},
         "0xfffffffe not found\n0xffffffff: in [0xffffffff, 1] function last + 0 (.text)\n"},
        {"a symbol from 1 up to 2^32",
         {fn("all", 1, 0xFFFFFFFF)},
         {"0", "1", "ffffffff"},
         "0x0 not found\n0x1: in [0x1, 4294967295] function all + 0 (.text)\n"
         "0xffffffff: in [0x1, 4294967295] function all + 4294967294 (.text)\n"},
        {"a symbol of the greatest size that starts in .text runs past 2^32",
         {fn("over", 0x900, 0xFFFFFFFF)},
         {"900", "ffffffff"},
         text(0x900) + "0xffffffff not found\n"},
        {"a symbol that ends one byte below 2^32",
         {fn("top", 0xFFFFFF00, 0xFF)},
         {"ffffff00", "fffffffe", "ffffffff"},
         "0xffffff00: in [0xffffff00, 255] function top + 0 (.text)\n"
         "0xfffffffe: in [0xffffff00, 255] function top + 254 (.text)\n"
         "0xffffffff not found\n"},
        {"the ordering's worked example",
         workedexample::symbols(0x1000),
         {"1015", "102f"},
         "0x1015: in [0x1010, 16] function A + 5 (.text)\n"
         "0x102f: in [0x1020, 16] function B + 15 (.text)\n"},
        {"six names for one function",
         {fn("n0", 0x1000, 8), fn("n1", 0x1000, 8), fn("n2", 0x1000, 8), fn("n3", 0x1000, 8),
          fn("n4", 0x1000, 8), fn("n5", 0x1000, 8)},
         {"1007"},
         "0x1007: in [0x1000, 8] function n0 + 7 (.text)\n"},
        {"keys at and above 2^31 order unsigned",
         {fn("top", 0xFFFFFFF0, 0xF), fn("high", 0x80000000, 0x10), fn("low", 0x7FFFFFF0, 0x10)},
         {"7ffffff8", "80000008", "fffffff8"},
         "0x7ffffff8: in [0x7ffffff0, 16] function low + 8 (.text)\n"
         "0x80000008: in [0x80000000, 16] function high + 8 (.text)\n"
         "0xfffffff8: in [0xfffffff0, 15] function top + 8 (.text)\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image;
        image.sections = {{.name = ".text", .addr = 0x800, .size = 0x2000}};
        image.symbols = c.symbols;
        // The file's path must come first, before the addresses. Every case reuses the one file
        // name, so its run has to finish before the next case writes.
        std::vector<std::string> args = {dir.write("lookup.elf", image.bytes())};
        args.insert(args.end(), c.addresses.begin(), c.addresses.end());
        auto r = runTool(args);
        EXPECT_EQ(r, testutil::prints(c.out));
    }
}

// Sections follow the same rules: the last of equal starts, a later start hides an earlier one,
// and an extent may end at 2^32 but not past it.
TEST(Lookup, SectionsHaveOneCandidateToo) {
    // .high is listed first, so file order is not address order. .one ends at 0x1100, which leaves
    // 0x1150 unfound although .two reaches 0x11ff. The empty .empty cuts .wide off from 0x3800 on.
    // .debug has no flags and is passed over, so 0x4000, just past the end of .wide, belongs to
    // nothing.
    ElfImage image;
    image.sections = {
        {.name = ".high", .addr = 0x5000, .size = 0x100},
        {.name = ".one", .addr = 0x1000, .size = 0x100},
        {.name = ".two", .addr = 0x1000, .size = 0x200},
        {.name = ".wide", .addr = 0x3000, .size = 0x1000},
        {.name = ".empty", .addr = 0x3800, .size = 0},
        {.name = ".debug", .addr = 0x4000, .size = 0x100, .flags = 0},
    };
    // With no function in the image, the answers can come only from the sections. This symbol
    // stays in place for the second image too.
    image.symbols = {{.name = "x", .type = STT_NOTYPE}};
    TempDir dir;
    auto r = runTool({dir.write("sections.elf", image.bytes()), "1000", "1150", "37ff", "3800",
                      "4000", "50ff", "5100"});
    EXPECT_EQ(r, testutil::prints("0x1000: in [0x1000, 256] section .one\n"
                                  "0x1150 not found\n"
                                  "0x37ff: in [0x3000, 4096] section .wide\n"
                                  "0x3800 not found\n"
                                  "0x4000 not found\n"
                                  "0x50ff: in [0x5000, 256] section .high\n"
                                  "0x5100 not found\n"));

    // .past would end at 0xFFFF0000 + 0x20000 = 0x100010000, so it does not hold even its own
    // start. Address 0 checks that such an end is not wrapped round to the bottom of the address
    // space.
    image.sections = {
        {.name = ".past", .addr = 0xFFFF0000, .size = 0x20000},  // runs past 2^32
        {.name = ".top", .addr = 0xFFFFFF00, .size = 0x100},     // ends exactly there
    };
    r = runTool(
        {dir.write("top.elf", image.bytes()), "ffff0000", "fffffeff", "ffffff00", "ffffffff", "0"});
    EXPECT_EQ(r, testutil::prints("0xffff0000 not found\n"
                                  "0xfffffeff not found\n"
                                  "0xffffff00: in [0xffffff00, 256] section .top\n"
                                  "0xffffffff: in [0xffffff00, 256] section .top\n"
                                  "0x0 not found\n"));
}

}  // namespace
