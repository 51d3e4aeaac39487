#include "elfsymtab.h"

#include <bit>
#include <cstring>

void ElfSymTab::parseFile(const std::string& path) {
    auto file = std::make_unique<BufferedFile>(path, FileMode::Read, 8192);
    Stream& stream = *file;
    input_ = std::move(file);
    parseStream(stream);
}

void ElfSymTab::parseStream(Stream& stream) {
    Elf32_Ehdr header;
    stream.readExact(&header, sizeof header);
    checkHeader(header);

    sections = StructArrSect<Elf32_Shdr>::readFromStream(stream, header.e_shnum, header.e_shoff,
                                                         header.e_shentsize);
    sectionStrTab =
        ElfStrTab::readFromStream(stream, shdr(header.e_shstrndx, [] { return "section strtab"; }));

    // Only the first symbol table counts; the dynamic one (SHT_DYNSYM) is never read.
    for (const Elf32_Shdr& sh : sections) {
        if (sh.sh_type != SHT_SYMTAB) continue;
        symbols = StructArrSect<Elf32_Sym>::readFromStream(stream, sh);
        symbolStrTab = ElfStrTab::readFromStream(
            stream, shdr(static_cast<int32_t>(sh.sh_link), [] { return "symbol strtab"; }));
        break;
    }
    failif(symbols.empty(), "stripped ELF - no symbol table found");

    // Selected and ordered as (key, position) pairs, then copied once into place (see KeyIndex).
    ZeroedArray<KeyIndex> sectionOrder =
        selectKeys(isTargetSection, std::span<const Elf32_Shdr>(sections), sectionAddr);
    ZeroedArray<KeyIndex> symbolOrder =
        selectKeys([this](const Elf32_Sym& sym) { return isTargetSymbol(sym); },
                   std::span<const Elf32_Sym>(symbols), symbolValue);
    sort(std::span<KeyIndex>(sectionOrder), keyIndexLess);
    targetSections = gather(std::span<const Elf32_Shdr>(sections), sectionOrder);
    sort(std::span<KeyIndex>(symbolOrder), keyIndexLess);
    targetSymbols = gather(std::span<const Elf32_Sym>(symbols), symbolOrder);
}

void ElfSymTab::checkHeader(Elf32_Ehdr header) const {
    failif(std::memcmp(header.e_ident, ELFMAG, sizeof ELFMAG) != 0, "bad ELF magic number");
    failif(header.e_ident[EI_CLASS] != ELFCLASS32, "only 32-bit ELF files are supported");
    int32_t data = header.e_ident[EI_DATA];
    failif(std::endian::native == std::endian::little && data == ELFDATA2MSB,
           "big endian files can't be read on a little endian host");
    failif(std::endian::native == std::endian::big && data == ELFDATA2LSB,
           "little endian files can't be read on a big endian host");
}

template <class What>
Elf32_Shdr ElfSymTab::shdr(int32_t index, What what) const {
    failif(index == 0, [&] { return std::string(what()) + " index undefined"; });
    failif(index < 0 || static_cast<std::size_t>(index) >= sections.size(),
           [&] { return std::string(what()) + " index out of bounds"; });
    return sections[static_cast<std::size_t>(index)];
}

// Kept: a known type, and either undefined or in an allocated section. A reserved section index
// (SHN_ABS, SHN_COMMON) is past the section headers, and section() ends the load for it.
bool ElfSymTab::isTargetSymbol(const Elf32_Sym& sym) const {
    if (!DEF_SYM_TYPES.contains(ELF32_ST_TYPE(sym.st_info))) return false;
    return sym.st_shndx == SHN_UNDEF || isTargetSection(section(sym));
}

Elf32_Sym ElfSymTab::findSymbol(uint32_t address) const {
    std::size_t p = lowerBound(std::span<const Elf32_Sym>(targetSymbols), address, symbolAtOrBelow);
    failif(p == 0, "found no symbol containing the address");
    const Elf32_Sym& c = targetSymbols[p - 1];
    // The end wraps: a symbol at 0xFFFFFF00 of size 0x200 ends at 0x100 and contains nothing.
    failif(static_cast<uint32_t>(c.st_value + c.st_size) <= address,
           "found no symbol containing the address");
    return c;
}

Elf32_Shdr ElfSymTab::findSection(uint32_t address) const {
    std::size_t p = lowerBound(std::span<const Elf32_Shdr>(targetSections), address, sectionAtOrBelow);
    failif(p == 0, "found no section containing the address");
    const Elf32_Shdr& c = targetSections[p - 1];
    failif(static_cast<uint32_t>(c.sh_addr + c.sh_size) <= address,
           "found no section containing the address");
    return c;
}

Elf32_Shdr ElfSymTab::section(const Elf32_Sym& sym) const {
    return shdr(sym.st_shndx,
                [&] { return "section of symbol " + std::string(name(sym)); });
}

std::string_view ElfSymTab::name(const Elf32_Sym& sym) const {
    return symbolStrTab.get(static_cast<int32_t>(sym.st_name));
}

std::string_view ElfSymTab::name(const Elf32_Shdr& sh) const {
    return sectionStrTab.get(static_cast<int32_t>(sh.sh_name));
}
