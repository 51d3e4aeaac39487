// Writes the fuzzer's seed corpus from the in-test ELF writer: a loadable table with every kind of
// line, then variants that each break one field the loader checks, so the fuzzer starts next to
// every refusal. Usage: elflookup_fuzz_seeds <directory>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "elfwriter.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;

// The tests' base image with g of size 0, u undefined, and a section with bytes that is not
// allocated.
ElfImage reportTable() {
    // Later builders rely on the order of this base: forgedNames renames symbols[0] and
    // sections[1]. Additions go at the end so that those positions keep their meaning.
    ElfImage image = testelf::baseImage();
    image.sections.push_back(
        {.name = ".comment", .size = 0x20, .flags = 0, .contents = "GCC: seed"});
    image.symbols.push_back(
        {.name = "g", .value = 0x1200, .size = 0, .type = STT_FUNC, .section = ".text"});
    // An address and a nonzero size are given on purpose, so only the missing section reference
    // sets this entry apart from a defined function.
    image.symbols.push_back({.name = "u", .value = 0x3010, .size = 0x10, .type = STT_FUNC});
    return image;
}

// Six records over two keys, and several names at one address.
ElfImage equalAddresses() {
    ElfImage image;
    // Both sections start at 0x10 and overlap: .text covers 0x10 to 0x4F and .text2 covers 0x10 to
    // 0x2F, so every symbol address below lies in both, although each symbol names .text.
    image.sections = {{.name = ".text", .addr = 0x10, .size = 0x40},
                      {.name = ".text2", .addr = 0x10, .size = 0x20}};
    for (const char* name : {"A", "C", "E"}) {
        image.symbols.push_back({.name = name, .value = 0x10, .size = 0x10, .section = ".text"});
    }
    // The second key begins exactly where the first ends: A, C and E cover 0x10 to 0x1F, B, D and
    // F cover 0x20 to 0x2F. Address 0x20 therefore tests that an end is exclusive.
    for (const char* name : {"B", "D", "F"}) {
        image.symbols.push_back({.name = name, .value = 0x20, .size = 0x10, .section = ".text"});
    }
    return image;
}

// Values at the limits of 32-bit arithmetic, mixed with symbol types and unusual names. The end of
// .tdata is 0xFFFFFF00 + 0x100 = 0x100000000, which becomes 0 if the sum is kept in 32 bits.
ElfImage typesAndEdges() {
    ElfImage image;
    image.sections = {
        {.name = ".all", .addr = 0, .size = 0xFFFFFFFF},
        {.name = ".tdata",
         .addr = 0xFFFFFF00,
         .size = 0x100,
         .flags = SHF_ALLOC | testelf::SHF_WRITE},
        {.name = ".debug_info", .size = 0x10, .flags = 0, .contents = std::string(16, '\x01')},
    };
    // "wraps" ends at 0x100000100, or 0x100 when truncated, while "whole" stops one short of the
    // top address. "common" covers 0x7FFFFFFF and 0x80000000, the two sides of the sign bit.
    // "notype" and "sect" share address and size, so only their type differs. The empty, non-ASCII
    // and 300-character names exercise name handling rather than addresses.
    image.symbols = {
        {.name = "whole", .value = 0, .size = 0xFFFFFFFF, .section = ".all"},
        {.name = "wraps",
         .value = 0xFFFFFF00,
         .size = 0x200,
         .type = STT_OBJECT,
         .section = ".tdata"},
        {.name = "tls", .value = 0x80000000, .size = 8, .type = STT_TLS, .section = ".tdata"},
        {.name = "common", .value = 0x7FFFFFFF, .size = 2, .type = STT_COMMON, .section = ".all"},
        {.name = "", .value = 0x100, .size = 4, .type = STT_OBJECT, .section = ".all"},
        {.name = "\xff\x80\t\x1b", .value = 0x200, .size = 4, .section = ".all"},
        {.name = std::string(300, 'n'), .value = 0x300, .size = 4, .section = ".all"},
        {.name = "notype", .value = 0x400, .size = 4, .type = STT_NOTYPE, .section = ".all"},
        {.name = "sect", .value = 0x400, .size = 4, .type = STT_SECTION, .section = ".all"},
        {.name = "file", .type = STT_FILE, .shndx = testelf::SHN_ABS},
        {.name = "debug", .value = 0x500, .size = 4, .section = ".debug_info"},
    };
    return image;
}

// Thumb functions of an ARM file, whose odd values start one byte lower, beside an object at an
// odd address and two names that meet once the mode bit is cleared.
ElfImage thumbFunctions() {
    ElfImage image = reportTable();
    image.machine = EM_ARM;
    // With the low bit cleared, t1 covers 0x1100 to 0x111F, and t2 starts at 0x1120, right behind
    // it and together with t2even. The sizes 0x10 and 0x8 keep those two distinct: at 0x1128 only
    // t2 still matches.
    image.symbols.push_back({.name = "t1", .value = 0x1101, .size = 0x20, .section = ".text"});
    image.symbols.push_back({.name = "t2", .value = 0x1121, .size = 0x10, .section = ".text"});
    image.symbols.push_back({.name = "t2even", .value = 0x1120, .size = 0x8, .section = ".text"});
    // Data has no mode bit, so this object must keep its start at 0x3005; clearing the bit for
    // every type would move it to 0x3004.
    image.symbols.push_back(
        {.name = "odd", .value = 0x3005, .size = 3, .type = STT_OBJECT, .section = ".data"});
    return image;
}

// The index is written as given instead of being derived from a section name, because a reserved
// value has no section header behind it. The type is a parameter so that the same entry can also
// be made thread-local.
ElfImage withReservedIndex(uint16_t shndx, int32_t type = STT_OBJECT) {
    ElfImage image = reportTable();
    image.symbols.push_back(
        {.name = "reserved", .value = 4, .size = 4, .type = type, .shndx = shndx});
    return image;
}

// The same records in a relocatable object, where thread-local symbols are selected.
ElfImage relocatable(ElfImage image) {
    // The image is taken by value, so only this copy changes and the executable and relocatable
    // seeds differ in nothing but the file type.
    image.type = testelf::ET_REL;
    return image;
}

// Names that hold line breaks, in a report and in the message of a refused symbol.
ElfImage forgedNames() {
    ElfImage image = reportTable();
    // Printed raw, the text after the line break would read as a report line of its own.
    image.symbols[0].name = "f + 0 (.text)\n0x1000: in [0x1000, 4096] section .forged\r";
    image.sections[1].name = ".data\n\x7f";
    // Symbols refer to their section by name, so those in .data must follow the rename or they
    // would point at a name that no longer exists.
    for (testelf::Symbol& sym : image.symbols) {
        if (sym.section == ".data") sym.section = image.sections[1].name;
    }
    return image;
}

ElfImage forgedReserved() {
    ElfImage image = withReservedIndex(testelf::SHN_ABS);
    // back() is the reserved symbol only because withReservedIndex appends it last.
    image.symbols.back().name = "reserved\nError: forged";
    return image;
}

struct Variant {
    const char* name;
    // Runs on the laid-out file, where header fields hold final numbers and can be set to values
    // that no longer agree with the contents.
    std::function<void(RawElf&)> edit;
    std::size_t keep = 0;  // when not 0, the file is cut to this many bytes
};

// Several values sit right at a limit. An e_shstrndx equal to e_shnum is the first index out of
// range, and 0xFFFFFFF0 is a multiple of the 16-byte symbol entry, so a remainder check alone lets
// it through. Entry 0 of the section and symbol tables is the reserved null entry, hence the index
// 1 in the last two variants.
std::vector<Variant> variants() {
    return {
        {"header-only", [](RawElf&) {}, sizeof(Elf32_Ehdr)},
        {"short-header", [](RawElf&) {}, sizeof(Elf32_Ehdr) - 1},
        {"bad-magic", [](RawElf& r) { r.ehdr.e_ident[1] = 'e'; }},
        {"class64", [](RawElf& r) { r.ehdr.e_ident[EI_CLASS] = 2; }},
        {"big-endian", [](RawElf& r) { r.ehdr.e_ident[EI_DATA] = ELFDATA2MSB; }},
        {"data-zero", [](RawElf& r) { r.ehdr.e_ident[EI_DATA] = 0; }},
        {"shentsize-32", [](RawElf& r) { r.ehdr.e_shentsize = 32; }},
        {"shnum-zero", [](RawElf& r) { r.ehdr.e_shnum = 0; }},
        {"shnum-max", [](RawElf& r) { r.ehdr.e_shnum = 0xFFFF; }},
        {"shoff-2g", [](RawElf& r) { r.ehdr.e_shoff = 0x80000000; }},
        {"shstrndx-zero", [](RawElf& r) { r.ehdr.e_shstrndx = 0; }},
        {"shstrndx-past", [](RawElf& r) { r.ehdr.e_shstrndx = r.ehdr.e_shnum; }},
        {"shstrtab-not-strtab", [](RawElf& r) { r.sections[r.shstrtabIndex()].sh_type = 1; }},
        {"shstrtab-huge", [](RawElf& r) { r.sections[r.shstrtabIndex()].sh_size = 0xFFFFFFFF; }},
        {"symtab-entsize-zero", [](RawElf& r) { r.sections[r.symtabIndex()].sh_entsize = 0; }},
        {"symtab-entsize-24", [](RawElf& r) { r.sections[r.symtabIndex()].sh_entsize = 24; }},
        {"symtab-remainder", [](RawElf& r) { r.sections[r.symtabIndex()].sh_size += 5; }},
        {"symtab-huge", [](RawElf& r) { r.sections[r.symtabIndex()].sh_size = 0xFFFFFFF0; }},
        {"symtab-empty", [](RawElf& r) { r.sections[r.symtabIndex()].sh_size = 0; }},
        {"symtab-dynsym",
         [](RawElf& r) { r.sections[r.symtabIndex()].sh_type = testelf::SHT_DYNSYM; }},
        {"symtab-offset-2g", [](RawElf& r) { r.sections[r.symtabIndex()].sh_offset = 0x7FFFFFFF; }},
        {"link-zero", [](RawElf& r) { r.sections[r.symtabIndex()].sh_link = 0; }},
        {"link-past", [](RawElf& r) { r.sections[r.symtabIndex()].sh_link = 0x80000000; }},
        {"link-not-strtab",
         [](RawElf& r) {
             // The table links to itself: the index is in range, so only the type of the linked
             // section is wrong.
             r.sections[r.symtabIndex()].sh_link = static_cast<uint32_t>(r.symtabIndex());
         }},
        {"first-section-name-far", [](RawElf& r) { r.sections[1].sh_name = 0x7FFFFFFF; }},
        {"first-symbol-name-far", [](RawElf& r) { r.symbols[1].st_name = 0xFFFFFFFF; }},
    };
}

void writeSeed(const std::filesystem::path& dir, const std::string& name,
               const std::string& bytes) {
    // Binary mode keeps bytes equal to a line feed from being translated on platforms that do so,
    // and truncation lets a rerun replace longer old seeds.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state through the write, so this test reports
    // that case too.
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    // Creates missing parents as well and accepts a directory that already exists, so the corpus
    // can be regenerated in place.
    std::filesystem::create_directories(dir);
    // Each key becomes part of a file name and must be unique, since a repeated one would
    // overwrite the earlier seed. The default-constructed image adds no sections or symbols of its
    // own.
    const std::vector<std::pair<const char*, ElfImage>> tables = {
        {"report", reportTable()},
        {"equal", equalAddresses()},
        {"types", typesAndEdges()},
        {"abs", withReservedIndex(testelf::SHN_ABS)},
        {"common", withReservedIndex(testelf::SHN_COMMON)},
        {"empty", ElfImage{}},
        {"forged", forgedNames()},
        {"forged-reserved", forgedReserved()},
        {"types-rel", relocatable(typesAndEdges())},
        {"abs-tls", withReservedIndex(testelf::SHN_ABS, STT_TLS)},
        {"abs-tls-rel", relocatable(withReservedIndex(testelf::SHN_ABS, STT_TLS))},
        {"thumb", thumbFunctions()},
    };
    for (const auto& [table, image] : tables) {
        writeSeed(dir, std::string("writer-") + table + ".elf", image.bytes());
    }
    // The variants break the table with every kind of line, one field at a time.
    for (const Variant& v : variants()) {
        // Built anew for each variant, so that one edit cannot carry over into the next file.
        RawElf raw = reportTable().layout();
        v.edit(raw);
        std::string bytes = raw.bytes();
        // The cut comes after serialization, so the header still describes tables that the
        // shortened file lacks.
        if (v.keep != 0) bytes.resize(v.keep);
        writeSeed(dir, std::string("writer-report-") + v.name + ".elf", bytes);
    }
    return 0;
}
