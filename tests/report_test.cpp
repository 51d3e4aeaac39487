/*
 * Runs the tool on small ELF files built in memory and compares its whole output with the expected
 * text. A table of sections and symbols is built, optionally edited before and after layout,
 * written to a temporary directory and passed to the tool with a list of addresses. The expected
 * lines show the order of the search: a symbol that holds the address and can be named, then a
 * section, then "not found". The later cases cover the names themselves, which may be cut off,
 * very long or full of control bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;
using testutil::prints;
using testutil::runTool;
using testutil::TempDir;
using testutil::toolArgs;

// The base image (f in .text, v in .data) with g of size 0 in .text, u undefined, and a section
// that is not allocated.
ElfImage reportTable() {
    ElfImage image = testelf::baseImage();
    image.sections.push_back({.name = ".comment", .size = 0x20, .flags = 0});
    // With size 0, g holds no address, not even its own start, so 0x1200 is reported as plain
    // .text.
    image.symbols.push_back(
        {.name = "g", .value = 0x1200, .size = 0, .type = STT_FUNC, .section = ".text"});
    // No section is given, which leaves u undefined. Its range 0x3010 to 0x301f covers 0x3014, yet
    // that address must still be answered with .data.
    image.symbols.push_back({.name = "u", .value = 0x3010, .size = 0x10, .type = STT_FUNC});
    return image;
}

// The addresses sit on both sides of each edge. The function f covers 0x1000 to 0x10ff, so 0x10ff
// is its last byte, at offset 255, and 0x1100 falls to the section. The section .text ends before
// 0x2000, and 0xfff is one below its start.
TEST(Report, EachKindOfLine) {
    TempDir dir;
    std::string elf = dir.write("table.elf", reportTable().bytes());
    EXPECT_EQ(runTool({elf, "1000", "10ff", "1100", "1200", "1234", "3002", "3014", "2000", "fff",
                       "0", "ffffffff"}),
              prints("0x1000: in [0x1000, 256] function f + 0 (.text)\n"
                     "0x10ff: in [0x1000, 256] function f + 255 (.text)\n"
                     "0x1100: in [0x1000, 4096] section .text\n"
                     "0x1200: in [0x1000, 4096] section .text\n"
                     "0x1234: in [0x1000, 4096] section .text\n"
                     "0x3002: in [0x3000, 4] object v + 2 (.data)\n"
                     "0x3014: in [0x3000, 256] section .data\n"
                     "0x2000 not found\n"
                     "0xfff not found\n"
                     "0x0 not found\n"
                     "0xffffffff not found\n"));
}

// One change to the table above, or a table of its own, and the lines it gives.
struct Variant {
    std::string name;
    // Names and symbols changed here still go through layout, so the string tables are built to
    // match them.
    std::function<void(ElfImage&)> editImage;  // before layout; may be empty
    // Changes made here reach states that layout would not give, such as a name offset outside its
    // table or a table cut short.
    std::function<void(RawElf&)> editRaw;      // after layout; may be empty
    std::vector<std::string> addresses;
    // One line for each entry of addresses, in the same order.
    std::string out;
};

std::string fLineNamed(const std::string& name) {
    return "0x1000: in [0x1000, 256] function " + name + " + 0 (.text)\n";
}

// f renamed; shown is how its name is written (escaped where the name holds control bytes).
Variant renamedF(std::string what, std::string name, std::optional<std::string> shown = {}) {
    // The edit takes its own copy of the name because it runs after this function has returned. It
    // relies on f being the first symbol of the table. Without shown, the name is expected
    // unchanged.
    return {std::move(what),
            [name](ElfImage& s) { s.symbols[0].name = name; },
            nullptr,
            {"1000"},
            fLineNamed(shown.value_or(name))};
}

std::vector<Variant> variants() {
    std::string high;
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and the loop would
    // not end.
    for (int b = 0x80; b <= 0xFF; ++b)
        high.push_back(static_cast<char>(b));
    // Output keeps 32766 bytes of a name, indexes 0 to 32765. The two marker letters make a cut
    // that is one byte early or late show up as a different last letter.
    std::string longName(40000, 'n');
    longName[32765] = 'L';  // the last byte that is written
    longName[32766] = 'X';  // the first that is not

    // d belongs to .data but lies in .text.
    auto addD = [](ElfImage& s) {
        // Two variants below share this symbol. It covers 0x1400 to 0x140f, so 0x1410 is the first
        // address past it.
        s.symbols.push_back(
            {.name = "d", .value = 0x1400, .size = 0x10, .type = STT_OBJECT, .section = ".data"});
    };
    std::vector<Variant> v = {
        {".text's name outside the section-name table",
         nullptr,
         [](RawElf& raw) { raw.section(".text").sh_name = 0x7FFFFFF0; },
         {"1000", "1100", "3002"},
         // The symbol attempt fails at the name of f's section, the section attempt at the same
         // name.
         "0x1000 not found\n0x1100 not found\n0x3002: in [0x3000, 4] object v + 2 (.data)\n"},
        {".text's name offset 2^31 or more",
         nullptr,
         [](RawElf& raw) { raw.section(".text").sh_name = 0x80000000; },
         {"1000"},
         "0x1000 not found\n"},
        {".text's name one past the table's end",
         nullptr,
         [](RawElf& raw) {
             // The table's size is the smallest offset that lies outside it, so this catches a
             // bounds check that is off by one.
             raw.section(".text").sh_name = static_cast<uint32_t>(raw.sectionNames.size());
         },
         {"1000"},
         "0x1000 not found\n"},
        {"f's name outside the symbol-name table",
         nullptr,
         [](RawElf& raw) { raw.symbol("f").st_name = 0x10000; },
         {"1000", "10ff"},
         "0x1000: in [0x1000, 4096] section .text\n0x10ff: in [0x1000, 4096] section .text\n"},
        {"f's name offset 2^31 or more",
         nullptr,
         [](RawElf& raw) { raw.symbol("f").st_name = 0x80000000; },
         {"1000"},
         "0x1000: in [0x1000, 4096] section .text\n"},
        {"f's name is the empty string",
         nullptr,
         [](RawElf& raw) { raw.symbol("f").st_name = 0; },
         {"1000"},
         "0x1000: in [0x1000, 256] function  + 0 (.text)\n"},
        {"v's section unnamed while .text is named",
         addD,
         [](RawElf& raw) { raw.section(".data").sh_name = 0x7FFFFFF0; },
         {"1404", "3002"},
         // d's own section cannot be named, so its address falls back to the section holding it.
         "0x1404: in [0x1000, 4096] section .text\n0x3002 not found\n"},
        {"a symbol of .data whose value lies in .text",
         addD,
         nullptr,
         {"1404", "140f", "1410"},
         "0x1404: in [0x1400, 16] object d + 4 (.data)\n"
         "0x140f: in [0x1400, 16] object d + 15 (.data)\n"
         "0x1410: in [0x1000, 4096] section .text\n"},
        {"the same address twice",
         nullptr,
         nullptr,
         {"1000", "1000", "2000", "0x2000"},
         "0x1000: in [0x1000, 256] function f + 0 (.text)\n"
         "0x1000: in [0x1000, 256] function f + 0 (.text)\n"
         "0x2000 not found\n0x2000 not found\n"},
        {"one symbol of size 4294967295 at 0",
         [](ElfImage& s) {
             // The range is 0 to 0xfffffffe, which makes 0xffffffff the one address outside it.
             // Offsets such as 2147483648 exceed a signed 32-bit integer and must still print as
             // positive numbers.
             s.symbols = {{.name = "s", .value = 0, .size = 0xFFFFFFFF, .section = ".text"}};
         },
         nullptr,
         {"80000000", "0", "fffffffe", "ffffffff"},
         "0x80000000: in [0x0, 4294967295] function s + 2147483648 (.text)\n"
         "0x0: in [0x0, 4294967295] function s + 0 (.text)\n"
         "0xfffffffe: in [0x0, 4294967295] function s + 4294967294 (.text)\n"
         "0xffffffff not found\n"},
        {"a 40000-byte symbol name",
         [longName](ElfImage& s) { s.symbols[0].name = longName; },
         nullptr,
         {"1000"},
         "0x1000: in [0x1000, 256] function " + longName.substr(0, 32766) + " + 0 (.text)\n"},
        {"a 40000-byte section name",
         [longName](ElfImage& s) {
             s.sections[0].name = longName;
             // Symbols refer to their section by name, so those in .text have to follow the rename
             // or they would point to a section that no longer exists.
             for (auto& sym : s.symbols) {
                 if (sym.section == ".text") sym.section = longName;
             }
         },
         nullptr,
         {"1100", "1000"},
         "0x1100: in [0x1000, 4096] section " + longName.substr(0, 32766) +
             "\n"
             "0x1000: in [0x1000, 256] function f + 0 (" +
             longName.substr(0, 32766) + ")\n"},
    };
    // w's name is the last of the table, which is cut before its terminator: the name runs to the
    // table's end.
    for (const std::string& name : {std::string("w"), longName}) {
        // Both lengths are tried because a name may end in two ways: w stops at the table's end,
        // while the long one reaches the 32766-byte limit first.
        v.push_back({name.size() == 1 ? "an unterminated name at the table's end"
                                      : "an unterminated 40000-byte name at the table's end",
                     [name](ElfImage& s) {
                         // Appending the symbol last is what puts its name at the end of the
                         // table, where taking one byte off sh_size removes only that name's
                         // terminator. The line for f checks that earlier names still read
                         // normally.
                         s.symbols.push_back({.name = name,
                                              .value = 0x1300,
                                              .size = 0x10,
                                              .type = STT_OBJECT,
                                              .section = ".text"});
                     },
                     [](RawElf& raw) { --raw.section(".strtab").sh_size; },
                     {"1300", "130f", "1000"},
                     "0x1300: in [0x1300, 16] object " + name.substr(0, 32766) +
                         " + 0 (.text)\n0x130f: in [0x1300, 16] object " + name.substr(0, 32766) +
                         " + 15 (.text)\n" + fLineNamed("f")});
    }
    // Names are bytes: none is decoded or checked, and only the bytes that could break or rewrite
    // a line are escaped.
    v.push_back(renamedF("bytes 0x80 to 0xFF", high));
    v.push_back(renamedF("invalid UTF-8", "bad\xc3\x28\xe2\x82\xc0\xaf\xed\xa0\x80"));
    v.push_back(renamedF("a lone 0xFF", "\xff"));
    // The name must be printed as data. Used as a format string, its %s and %d would be expanded.
    v.push_back(renamedF("a percent sign", "100%s%d%x"));
    v.push_back(renamedF("a tab", "with\ttab", "with\\x09tab"));
    v.push_back(renamedF("an escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"));
    v.push_back(renamedF("a carriage return", "hidden\rshown", "hidden\\x0dshown"));
    v.push_back(renamedF("a newline", "one\ntwo", "one\\x0atwo"));
    // 0x7f is a control byte and is escaped, although its neighbours from 0x80 up are written as
    // they are.
    v.push_back(renamedF("0x7f", "del\x7f", "del\\x7f"));
    v.push_back({"a section name with a newline",
                 [](ElfImage& s) {
                     // A section name appears in two places, in parentheses after a symbol and
                     // alone on a section line, so one address is asked for each.
                     s.sections[0].name = ".te\nxt";
                     for (auto& sym : s.symbols) {
                         if (sym.section == ".text") sym.section = ".te\nxt";
                     }
                 },
                 nullptr,
                 {"1000", "1100"},
                 "0x1000: in [0x1000, 256] function f + 0 (.te\\x0axt)\n"
                 "0x1100: in [0x1000, 4096] section .te\\x0axt\n"});
    // The limit counts bytes as written, after escaping. The 32765 letters leave room for one more
    // byte, but the newline's escape \x0a needs four. It is dropped whole instead of being split,
    // and nothing from "tail" follows it.
    std::string cut(32765, 'c');
    v.push_back(renamedF("a long name whose cap falls inside an escape", cut + "\n" + "tail", cut));
    return v;
}

TEST(Report, Variants) {
    TempDir dir;
    for (const Variant& c : variants()) {
        SCOPED_TRACE(c.name);
        // Each variant starts from a fresh table, so edits do not carry over to the next one.
        std::string elf = testelf::editedBytes(reportTable(), c.editImage, c.editRaw);
        EXPECT_EQ(runTool(toolArgs(dir.write("variant.elf", elf), c.addresses)), prints(c.out));
    }
}

// A file whose names hold whole forged lines still gives one line per address argument.
TEST(Report, NamesCannotForgeLines) {
    ElfImage image;
    image.sections = {
        {.name = ".text", .addr = 0x8049000, .size = 0x100},
        {.name = ".bss\n0x804b030: in [0x804b020, 64] object forged + 16 (.bss)",
         .addr = 0x804b020,
         .size = 0x40,
         .flags = SHF_ALLOC | testelf::SHF_WRITE},
    };
    // This name would finish its own line believably and then add a complete second one. The
    // symbol starts at 0x8049003, so 0x8049010 lies 13 bytes in, and the real " + 13 (.text)" must
    // come after the whole escaped name.
    image.symbols = {
        {.name = "advance + 13 (.text)\n0x804b030: in [0x804b020, 64] object forged + 16 (.bss)\r",
         .value = 0x8049003,
         .size = 37,
         .section = ".text"},
    };
    TempDir dir;
    // No symbol holds 0x804b030, so it is answered with the section, whose name carries the other
    // forged line.
    auto r = runTool({dir.write("forged.elf", image.bytes()), "8049010", "804b030"});
    EXPECT_EQ(
        r, prints("0x8049010: in [0x8049003, 37] function advance + 13 (.text)\\x0a0x804b030: in "
                  "[0x804b020, 64] object forged + 16 (.bss)\\x0d + 13 (.text)\n"
                  "0x804b030: in [0x804b020, 64] section .bss\\x0a0x804b030: in [0x804b020, 64] "
                  "object forged + 16 (.bss)\n"));
    // Two addresses must give exactly two newlines. Written raw, the newline inside each name
    // would bring the count to four.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

}  // namespace
