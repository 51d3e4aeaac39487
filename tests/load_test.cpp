/*
 * Runs the tool on small ELF files built in memory and compares the whole outcome with the
 * expected one. Most cases start from loadable(), change its records before or after the layout,
 * and go through editedBytes() to a temporary file. The tests cover files that must be refused,
 * unusual files that must still load, the kinds of symbols that take part in a lookup, and the
 * choice between two symbol tables. Since the loader stops at the first fault it meets, the
 * refusal cases also pin down the order of its checks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "elfsymtab.h"
#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::editedBytes;
using testelf::ElfImage;
using testelf::RawElf;
using testutil::failsWith;
using testutil::prints;
using testutil::runTool;
using testutil::TempDir;
using testutil::toolArgs;

// The base image and one more symbol that each case can spoil: symbols are f, v and last.
ElfImage loadable() {
    // The layout gives six sections: null, .text, .data, .symtab at 3, .strtab at 4 and .shstrtab
    // at 5. The symbol last lies in .text well past the end of f, so it does not affect lookups
    // near 0x1000.
    ElfImage image = testelf::baseImage();
    image.symbols.push_back(
        {.name = "last", .value = 0x1800, .size = 8, .type = STT_FUNC, .section = ".text"});
    return image;
}

// The data byte this host refuses, and what it says about it.
constexpr uint8_t kForeignData =
    std::endian::native == std::endian::little ? ELFDATA2MSB : ELFDATA2LSB;
// This must follow the same host test as kForeignData, since the message names both the file's
// byte order and the host's.
const char* const kForeignMessage = std::endian::native == std::endian::little
                                        ? "big endian files can't be read on a little endian host"
                                        : "little endian files can't be read on a big endian host";

// The file is a function, so its bytes are built when the case runs, under the trace that names
// the case.
struct Refusal {
    std::string name;
    std::function<std::string()> file;
    std::string message;
};

// A file from loadable() after one change to its records.
std::function<std::string()> edited(std::function<void(RawElf&)> edit,
                                    std::function<void(ElfImage&)> editImage = nullptr) {
    // The closure is called after edited() has returned, so it captures both edits by value;
    // references to the parameters would dangle.
    return [=] { return editedBytes(loadable(), editImage, edit); };
}

// The table is found by its place from the end of the section list, so this holds as long as an
// edit adds or removes no section records.
Elf32_Shdr& symtab(RawElf& raw) {
    return raw.sections[raw.symtabIndex()];
}
Elf32_Shdr& strtab(RawElf& raw) {
    return raw.sections[raw.strtabIndex()];
}
Elf32_Shdr& shstrtab(RawElf& raw) {
    return raw.sections[raw.shstrtabIndex()];
}

// Every refusal of the loader, in the order in which the checks meet a file; where two faults are
// present, the one met first is reported. Tables placed at and past 2^31 are in bounds_test, and
// what the file layer refuses before any ELF check (paths, directories, FIFOs) is in stream_test.
std::vector<Refusal> refusals() {
    // This file has 408 bytes. The header takes 52, four symbols 64, the symbol names 10 and the
    // section names 39, which ends at 165; the six section headers of 40 bytes start at 168. They
    // end the file, so moving e_shoff by 40 or counting one more header already runs past the end.
    const std::string good = loadable().bytes();
    // At 64 bytes the text is longer than the 52-byte header, so the read succeeds and the magic
    // number is what fails. The four-byte case has a bad magic too, but is refused for its length.
    std::string text(64, '#');
    std::memcpy(text.data(), "#!/bin/sh\n", 10);
    return {
        {"empty file", [] { return std::string(); }, "not enough data in stream"},
        {"51 bytes of a header", [good] { return good.substr(0, 51); },
         "not enough data in stream"},
        {"short file with a bad magic", [] { return std::string("MZ\x90\x00", 4); },
         "not enough data in stream"},
        {"bad magic", [text] { return text; }, "bad ELF magic number"},
        {"magic off by one byte", edited([](RawElf& r) { r.ehdr.e_ident[3] = 'G'; }),
         "bad ELF magic number"},
        {"bad magic before bad class", edited([](RawElf& r) {
             // Both fields are wrong, and the expected message shows which check comes first. The
             // other cases named "before" work the same way.
             r.ehdr.e_ident[0] = 0;
             r.ehdr.e_ident[EI_CLASS] = 2;
         }),
         "bad ELF magic number"},
        {"64-bit class", edited([](RawElf& r) { r.ehdr.e_ident[EI_CLASS] = 2; }),
         "only 32-bit ELF files are supported"},
        {"class 0", edited([](RawElf& r) { r.ehdr.e_ident[EI_CLASS] = 0; }),
         "only 32-bit ELF files are supported"},
        {"class before byte order", edited([](RawElf& r) {
             r.ehdr.e_ident[EI_CLASS] = 2;
             r.ehdr.e_ident[EI_DATA] = kForeignData;
         }),
         "only 32-bit ELF files are supported"},
        {"foreign byte order", edited([](RawElf& r) { r.ehdr.e_ident[EI_DATA] = kForeignData; }),
         kForeignMessage},
        {"foreign byte order before the entity size", edited([](RawElf& r) {
             // The byte order has to be settled first, because until then no field wider than a
             // byte can be trusted to mean what it says.
             r.ehdr.e_ident[EI_DATA] = kForeignData;
             r.ehdr.e_shentsize = 0x2800;  // 40 as the other byte order would store it
         }),
         kForeignMessage},
        {"section header size 32", edited([](RawElf& r) { r.ehdr.e_shentsize = 32; }),
         "Elf32_Shdr size differs from the entity size recorded in the ELF file"},
        {"section header size 0 with no sections", edited([](RawElf& r) {
             // The entry size is checked even though there are no entries to read.
             r.ehdr.e_shentsize = 0;
             r.ehdr.e_shnum = 0;
             r.ehdr.e_shstrndx = 0;
         }),
         "Elf32_Shdr size differs from the entity size recorded in the ELF file"},
        {"section headers run past the end", edited([](RawElf& r) { r.ehdr.e_shoff += 40; }),
         "not enough data in stream"},
        {"one more section header than the file holds",
         edited([](RawElf& r) { r.ehdr.e_shnum += 1; }), "not enough data in stream"},
        {"section headers begin past the end", edited([](RawElf& r) { r.ehdr.e_shoff = 0x100000; }),
         "not enough data in stream"},
        {"section headers at 2^31 even when there are none", edited([](RawElf& r) {
             // The move to the table is tried whatever the count, so an offset this large fails
             // before e_shnum can make it harmless.
             r.ehdr.e_shoff = 0xFFFFFFFF;
             r.ehdr.e_shnum = 0;
         }),
         "unable to move file pointer"},
        {"no section headers, so no section names", edited([](RawElf& r) {
             // Index 0 is reported as undefined before it is compared with the count. With e_shnum
             // 0 and the index left at 5, the message is the one for a bound instead.
             r.ehdr.e_shnum = 0;
             r.ehdr.e_shstrndx = 0;
         }),
         "section strtab index undefined"},
        {"section-name index 0", edited([](RawElf& r) { r.ehdr.e_shstrndx = 0; }),
         "section strtab index undefined"},
        {"section-name index e_shnum",
         edited([](RawElf& r) { r.ehdr.e_shstrndx = r.ehdr.e_shnum; }),
         "section strtab index out of bounds"},
        {"section-name index 0xFFFF", edited([](RawElf& r) { r.ehdr.e_shstrndx = 0xFFFF; }),
         "section strtab index out of bounds"},
        {"section names without sections", edited([](RawElf& r) { r.ehdr.e_shnum = 0; }),
         "section strtab index out of bounds"},
        {"section names in a non-string section",
         edited([](RawElf& r) { shstrtab(r).sh_type = testelf::SHT_PROGBITS; }),
         "attempt to create a string table from a non-SHT_STRTAB section"},
        {"section names are the symbol table",
         edited([](RawElf& r) { r.ehdr.e_shstrndx = static_cast<uint16_t>(r.symtabIndex()); }),
         "attempt to create a string table from a non-SHT_STRTAB section"},
        {"section names run past the end",
         edited([](RawElf& r) { shstrtab(r).sh_size = 0x100000; }), "not enough data in stream"},
        {"symbol size 0", edited([](RawElf& r) { symtab(r).sh_entsize = 0; }),
         "Elf32_Sym size differs from the entity size recorded in the ELF file"},
        {"symbol size 24", edited([](RawElf& r) { symtab(r).sh_entsize = 24; }),
         "Elf32_Sym size differs from the entity size recorded in the ELF file"},
        {"symbol size before its string table", edited([](RawElf& r) {
             // Link 0 would be refused as undefined, but the entry size is looked at first.
             symtab(r).sh_entsize = 0;
             symtab(r).sh_link = 0;
         }),
         "Elf32_Sym size differs from the entity size recorded in the ELF file"},
        {"symbols run past the end", edited([](RawElf& r) { symtab(r).sh_size = 0x100000; }),
         "not enough data in stream"},
        {"symbols run past the end before their string table", edited([](RawElf& r) {
             // The symbols are read before the section of their names is looked up, so the short
             // read is reported and not the link.
             symtab(r).sh_size = 0x100000;
             symtab(r).sh_link = 0;
         }),
         "not enough data in stream"},
        {"symbol-name index 0", edited([](RawElf& r) { symtab(r).sh_link = 0; }),
         "symbol strtab index undefined"},
        {"symbol-name index e_shnum", edited([](RawElf& r) { symtab(r).sh_link = r.ehdr.e_shnum; }),
         "symbol strtab index out of bounds"},
        {"symbol-name index 2^31", edited([](RawElf& r) { symtab(r).sh_link = 0x80000000; }),
         "symbol strtab index out of bounds"},
        {"symbol-name index 0xFFFFFFFF", edited([](RawElf& r) { symtab(r).sh_link = 0xFFFFFFFF; }),
         "symbol strtab index out of bounds"},
        {"symbol names in the symbol table itself",
         edited([](RawElf& r) { symtab(r).sh_link = static_cast<uint32_t>(r.symtabIndex()); }),
         "attempt to create a string table from a non-SHT_STRTAB section"},
        {"symbol names run past the end", edited([](RawElf& r) { strtab(r).sh_size = 0x100000; }),
         "not enough data in stream"},
        {"no symbol table", edited([](RawElf& r) { symtab(r).sh_type = testelf::SHT_PROGBITS; }),
         "stripped ELF - no symbol table found"},
        {"only a dynamic symbol table",
         edited([](RawElf& r) { symtab(r).sh_type = testelf::SHT_DYNSYM; }),
         "stripped ELF - no symbol table found"},
        {"a symbol table of size 0", edited([](RawElf& r) { symtab(r).sh_size = 0; }),
         "stripped ELF - no symbol table found"},
        {"a symbol table smaller than one symbol",
         edited([](RawElf& r) { symtab(r).sh_size = 15; }), "stripped ELF - no symbol table found"},
        {"stripped before a bad symbol",
         edited([](RawElf& r) { symtab(r).sh_size = 0; },
                [](ElfImage& s) { s.symbols[0].shndx = testelf::SHN_ABS; }),
         "stripped ELF - no symbol table found"},
        {"a function at SHN_ABS",
         edited([](RawElf&) {}, [](ElfImage& s) { s.symbols[1].shndx = testelf::SHN_ABS; }),
         "section of symbol v index out of bounds"},
        {"a common object at SHN_COMMON",
         edited([](RawElf&) {},
                [](ElfImage& s) {
                    // The new symbol has no section name, and layout() takes the raw index as it
                    // stands. 0xFFF2 is far above the six sections, so the reserved index fails
                    // the ordinary bounds check.
                    s.symbols[1] = {.name = "shared",
                                    .value = 4,
                                    .size = 4,
                                    .type = STT_OBJECT,
                                    .shndx = testelf::SHN_COMMON};
                }),
         "section of symbol shared index out of bounds"},
        {"a symbol of type common at section e_shnum",
         edited([](RawElf& r) { r.symbol("last").st_shndx = r.ehdr.e_shnum; },
                [](ElfImage& s) { s.symbols[2].type = STT_COMMON; }),
         "section of symbol last index out of bounds"},
        {"the first of two bad symbols",
         edited([](RawElf&) {},
                [](ElfImage& s) {
                    // The symbol f comes before last in the table, so f is the one named.
                    // Reporting the final bad symbol instead would name last.
                    s.symbols[0].shndx = 0xFFF1;
                    s.symbols[2].shndx = 0xFFF2;
                }),
         "section of symbol f index out of bounds"},
        {"a bad symbol without a name",
         edited([](RawElf& r) { r.symbol("v").st_name = 0; },
                [](ElfImage& s) { s.symbols[1].shndx = 0xFFFF; }),
         "section of symbol  index out of bounds"},
        // The name in the message comes from the file, so it is escaped as on a report line.
        {"a bad symbol whose name holds a newline and an escape sequence",
         edited([](RawElf&) {},
                [](ElfImage& s) {
                    // Control bytes, 0x7f among them, become a backslash, x and two hex digits,
                    // while the bytes c3 a9 pass unchanged. Without the escapes the name could
                    // start a line of its own in the output or send a command to the terminal.
                    s.symbols[1].name = "v\nError: forged\x1b[2J\r\t\x7f\xc3\xa9";
                    s.symbols[1].shndx = testelf::SHN_ABS;
                }),
         "section of symbol v\\x0aError: forged\\x1b[2J\\x0d\\x09\\x7f\xc3\xa9 index out of "
         "bounds"},
        {"a bad symbol with a 40000-byte name, never cut in a message",
         edited([](RawElf&) {},
                [](ElfImage& s) {
                    // The newline is the last of the 40000 bytes, so its escape appears in the
                    // expected message only when the name is carried through to its end.
                    s.symbols[1].name = std::string(39999, 'v') + "\n";
                    s.symbols[1].shndx = testelf::SHN_COMMON;
                }),
         "section of symbol " + std::string(39999, 'v') + "\\x0a index out of bounds"},
        {"a bad symbol whose name is outside the table",
         edited([](RawElf& r) { r.symbol("v").st_name = 0x10000; },
                [](ElfImage& s) { s.symbols[1].shndx = testelf::SHN_ABS; }),
         "strtab index out of range"},
    };
}

// The arguments mix an unreadable address, a good one and an empty one. The expected outcome is
// the loader's message whatever they are, so a run that looked at them first would differ.
TEST(Load, EveryRefusalEndsTheRunBeforeAnyAddress) {
    TempDir dir;
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("refused.elf", c.file());
        EXPECT_EQ(runTool({path, "zz", "1000", ""}), failsWith(c.message));
    }
}

// Either edit may be null, which editedBytes() skips. Both start from a fresh loadable(), so no
// case sees the changes of another.
struct Loads {
    std::string name;
    std::function<void(ElfImage&)> editImage;
    std::function<void(RawElf&)> editRaw;
    std::vector<std::string> addresses;
    std::string out;
};

// The usual answer for address 1000: a case expecting it shows that its oddity left the lookup of
// f alone.
const std::string kFLine = "0x1000: in [0x1000, 256] function f + 0 (.text)\n";

// Files the loader accepts although something about them is unusual.
TEST(Load, AcceptedFiles) {
    // Of the data bytes, the foreign one is refused, while 0 and 0xFF load as the host's own
    // order. A symbol table lengthened by 15 bytes has 79, which still makes four whole symbols,
    // 79 / 16 rounded down. Without section names nothing can be reported, not even f, because a
    // line needs the name of the section as well.
    const std::vector<Loads> cases = {
        {"data byte 0", nullptr, [](RawElf& r) { r.ehdr.e_ident[EI_DATA] = 0; }, {"1000"}, kFLine},
        {"data byte 0xFF",
         nullptr,
         [](RawElf& r) { r.ehdr.e_ident[EI_DATA] = 0xFF; },
         {"1000"},
         kFLine},
        {"header fields that are not checked (e_type only matters to thread-local symbols)",
         nullptr,
         [](RawElf& r) {
             // None of these fields may stop the load. The program header offset points far
             // outside the file, which would fail if anything were read from there.
             r.ehdr.e_ident[6] = 0xEE;
             r.ehdr.e_type = 0xFFFF;
             r.ehdr.e_machine = 0x3E;
             r.ehdr.e_version = 0;
             r.ehdr.e_ehsize = 0;
             r.ehdr.e_phoff = 0xFFFFFFFF;
         },
         {"1000"},
         kFLine},
        {"a symbol table size that is not a multiple of 16",
         nullptr,
         [](RawElf& r) { symtab(r).sh_size += 15; },
         {"1000"},
         kFLine},
        {"the null symbol is not selected",
         [](ElfImage& s) {
             // Index 0 here is .text, since the image's list has no null section; layout() adds
             // that later. Moving .text and f to 0 puts f at the same value as the null symbol.
             s.sections[0].addr = 0;
             s.symbols[0].value = 0;
         },
         // Were the null symbol (value 0, size 0) selected, it would hide f from every address.
         nullptr,
         {"4"},
         "0x4: in [0x0, 256] function f + 4 (.text)\n"},
        {"symbols of unknown types only",
         [](ElfImage& s) {
             // The symbols keep their values and sections, so it is the type alone that takes them
             // out of the lookup, and the sections answer instead.
             for (auto& sym : s.symbols)
                 sym.type = STT_NOTYPE;
         },
         nullptr,
         {"1000", "3002", "0"},
         "0x1000: in [0x1000, 4096] section .text\n0x3002: in [0x3000, 256] section .data\n"
         "0x0 not found\n"},
        {"no allocated section and no selected symbol",
         [](ElfImage& s) {
             // Without SHF_ALLOC a section is not reported, and neither are the symbols that
             // belong to it, so f is lost along with .text.
             for (auto& sec : s.sections)
                 sec.flags = 0;
         },
         nullptr,
         {"1000", "3002"},
         "0x1000 not found\n0x3002 not found\n"},
        {"reserved section indices of unknown types",
         [](ElfImage& s) {
             // The same indices on a function or an object end the load, as refusals() shows.
             // Symbols of these types are left out of the lookup, and their index is not held
             // against the file.
             s.symbols.push_back({.name = "file.c", .type = STT_FILE, .shndx = testelf::SHN_ABS});
             s.symbols.push_back(
                 {.name = "abs", .value = 0x1000, .type = STT_NOTYPE, .shndx = testelf::SHN_ABS});
             s.symbols.push_back({.name = "sec",
                                  .value = 0x1000,
                                  .type = STT_SECTION,
                                  .shndx = testelf::SHN_COMMON});
         },
         nullptr,
         {"1000"},
         kFLine},
        // Its name is needed only for a message about its section index, which is in range.
        {"a symbol outside allocated sections with a name outside the table",
         [](ElfImage& s) {
             // The symbol lost starts at 0x1000 just like f. If it were selected, it would compete
             // for that address and its name offset, 0x10000, would lie outside the table.
             s.sections.push_back({.name = ".comment", .size = 0x10, .flags = 0});
             s.symbols.push_back({.name = "lost",
                                  .value = 0x1000,
                                  .size = 0x10,
                                  .type = STT_OBJECT,
                                  .section = ".comment"});
         },
         [](RawElf& r) { r.symbol("lost").st_name = 0x10000; },
         {"1000"},
         kFLine},
        {"no names for sections at all",
         nullptr,
         [](RawElf& r) { shstrtab(r).sh_size = 0; },
         {"1000", "1100", "0"},
         "0x1000 not found\n0x1100 not found\n0x0 not found\n"},
    };
    TempDir dir;
    for (const Loads& c : cases) {
        SCOPED_TRACE(c.name);
        std::string elf = editedBytes(loadable(), c.editImage, c.editRaw);
        EXPECT_EQ(runTool(toolArgs(dir.write("accepted.elf", elf), c.addresses)), prints(c.out));
    }
}

// A symbol h inside f, at 0x1080 of size 0x10: whether it is selected shows at 0x1084, where a
// selected h is the candidate (reported, or hiding f when it cannot be named with its section).
TEST(Load, WhichSymbolsAreSelected) {
    // A case gives h its type, section and binding; the loop fills in the name, value and size,
    // which are the same for every case.
    struct Case {
        std::string name;
        testelf::Symbol h;
        std::string out;
        uint16_t fileType = ET_EXEC;
    };
    // f starts at 0x1000, and 0x1084 - 0x1000 is 0x84, or 132. This line means that h was not
    // selected.
    const std::string fAt1084 = "0x1084: in [0x1000, 256] function f + 132 (.text)\n";
    // Here h was selected but has no section to be named with. The answer then falls to the
    // section around the address and does not go back to f, although f covers it too.
    const std::string hidden = "0x1084: in [0x1000, 4096] section .text\n";
    // The binding makes no difference, and the type and section decide, with the file type
    // counting for thread-local symbols. The .bss case expects h at 0x1080 although .bss lies at
    // 0x5000: the section in a line comes from the symbol's index, not from its address.
    const std::vector<Case> cases = {
        {"function",
         {.type = STT_FUNC, .section = ".text"},
         "0x1084: in [0x1080, 16] function h + 4 (.text)\n"},
        {"object",
         {.type = STT_OBJECT, .section = ".text"},
         "0x1084: in [0x1080, 16] object h + 4 (.text)\n"},
        {"common",
         {.type = STT_COMMON, .section = ".text"},
         "0x1084: in [0x1080, 16] common h + 4 (.text)\n"},
        {"tls in a relocatable object",
         {.type = STT_TLS, .section = ".text"},
         "0x1084: in [0x1080, 16] tls h + 4 (.text)\n",
         testelf::ET_REL},
        // Its value is an offset into the thread's block, so it would name unrelated addresses.
        {"tls in an executable", {.type = STT_TLS, .section = ".text"}, fAt1084},
        {"tls in a shared object", {.type = STT_TLS, .section = ".text"}, fAt1084, ET_DYN},
        {"undefined tls in a shared object", {.type = STT_TLS}, fAt1084, ET_DYN},
        {"undefined tls in a relocatable object", {.type = STT_TLS}, hidden, testelf::ET_REL},
        {"local binding",
         {.type = STT_FUNC, .section = ".text", .bind = testelf::STB_LOCAL},
         "0x1084: in [0x1080, 16] function h + 4 (.text)\n"},
        {"in a zero-filled allocated section",
         {.type = STT_OBJECT, .section = ".bss"},
         "0x1084: in [0x1080, 16] object h + 4 (.bss)\n"},
        {"undefined function", {.type = STT_FUNC}, hidden},
        {"undefined object", {.type = STT_OBJECT}, hidden},
        {"notype", {.type = STT_NOTYPE, .section = ".text"}, fAt1084},
        {"section symbol", {.type = STT_SECTION, .section = ".text"}, fAt1084},
        {"file symbol", {.type = STT_FILE, .section = ".text"}, fAt1084},
        {"type 7", {.type = 7, .section = ".text"}, fAt1084},
        {"type 10", {.type = 10, .section = ".text"}, fAt1084},
        {"type 15", {.type = 15, .section = ".text"}, fAt1084},
        {"function in a section without SHF_ALLOC",
         {.type = STT_FUNC, .section = ".debug_info"},
         fAt1084},
        {"undefined notype", {.type = STT_NOTYPE}, fAt1084},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image = loadable();
        image.type = c.fileType;
        // This section covers 0x1084 as well, so the case that puts h in it also shows that a
        // section without SHF_ALLOC does not answer for the address.
        image.sections.push_back(
            {.name = ".debug_info", .addr = 0x1080, .size = 0x100, .flags = 0});
        image.sections.push_back({.name = ".bss",
                                  .addr = 0x5000,
                                  .size = 0x100,
                                  .flags = SHF_ALLOC | testelf::SHF_WRITE,
                                  .type = testelf::SHT_NOBITS});
        // The cases are const, so the shared fields go into a copy.
        testelf::Symbol h = c.h;
        h.name = "h";
        h.value = 0x1080;
        h.size = 0x10;
        image.symbols.push_back(h);
        EXPECT_EQ(runTool({dir.write("selection.elf", image.bytes()), "1084"}), prints(c.out));
    }
}

// Only the first symbol table is read: a second one, which would name 0x1000 differently and add a
// symbol at 0x2000, is ignored; and the first one may come before the writer's own.
TEST(Load, OnlyTheFirstSymbolTableIsRead) {
    ElfImage image = loadable();
    // Sections of the image come before the writer's own tables, which makes this the first symbol
    // table. Its 48 zero bytes reserve file space during the layout; the real records need offsets
    // and indices that are known only afterwards.
    image.sections.push_back({.name = ".symtab.first",
                              .flags = 0,
                              .type = SHT_SYMTAB,
                              .contents = std::string(3 * sizeof(Elf32_Sym), '\0')});
    RawElf raw = image.layout();
    // The early table: the null symbol, then "last" at 0x1000 of size 0x20 and v at 0x2000.
    std::vector<Elf32_Sym> first(3);
    // A copied record keeps its name offset, type and section, and the offset stays valid because
    // the early table is linked to the same .strtab below.
    first[1] = raw.symbol("last");
    first[1].st_value = 0x1000;
    first[1].st_size = 0x20;
    first[2] = raw.symbol("v");
    first[2].st_value = 0x2000;
    // The symbol v moves to .text, whose last address is 0x1FFF. Its value 0x2000 is just past
    // that, and the expected line still names .text, following the index.
    first[2].st_shndx = static_cast<uint16_t>(raw.sectionIndex(".text"));
    for (auto& [offset, bytes] : raw.contents) {
        // The reserved bytes are recognised by their length of 48; no other section of this image
        // has contents.
        if (bytes.size() == 3 * sizeof(Elf32_Sym))
            std::memcpy(bytes.data(), first.data(), bytes.size());
    }
    // The reference points into raw.sections and is used again further down, so no section may be
    // added in between.
    Elf32_Shdr& early = raw.section(".symtab.first");
    early.sh_link = static_cast<uint32_t>(raw.strtabIndex());
    early.sh_entsize = sizeof(Elf32_Sym);
    // The section was given no size, so layout() left 0 here, and a table of size 0 would count as
    // no symbol table at all.
    early.sh_size = 3 * sizeof(Elf32_Sym);

    TempDir dir;
    std::string path = dir.write("two.elf", raw.bytes());
    // Two of these addresses would be answered differently by the second table: its f covers
    // 0x1020, and its v lies at 0x3000. With the early table, last ends at 0x1020 and the sections
    // answer for both.
    EXPECT_EQ(runTool({path, "1000", "1020", "2000", "3000"}),
              prints("0x1000: in [0x1000, 32] function last + 0 (.text)\n"
                     "0x1020: in [0x1000, 4096] section .text\n"
                     "0x2000: in [0x2000, 4] object v + 0 (.text)\n"
                     "0x3000: in [0x3000, 256] section .data\n"));

    // The same file with the early table made unreadable: the loader does not fall back to the
    // second table.
    early.sh_entsize = 24;
    // bytes() builds the file again from the changed record, and the write reuses the earlier
    // name. The writer's own table is still intact, so falling back to it would give an answer
    // instead of this failure.
    path = dir.write("two.elf", raw.bytes());
    EXPECT_EQ(runTool({path, "1000"}),
              failsWith("Elf32_Sym size differs from the entity size recorded in the ELF file"));
}

}  // namespace
