#include "elfsymtab.h"

#include <bit>
#include <cstring>

#include "nametext.h"

void ElfSymTab::parseFile(const std::string& path) {
    parseStream(openInput(path));
}

void ElfSymTab::parseFileFor(const std::string& path, std::span<const uint32_t> addresses) {
    load(openInput(path), &addresses);
}

Stream& ElfSymTab::openInput(const std::string& path) {
    input_ = std::make_unique<BufferedFile>(path, FileMode::Read, 8192);
    return *input_;
}

void ElfSymTab::parseStream(Stream& stream) {
    load(stream, nullptr);
}

void ElfSymTab::load(Stream& stream, const std::span<const uint32_t>* only) {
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

    // Selected and ordered as (key, position) pairs (see KeyIndex). The few sections are copied
    // into place; the symbols stay where they were read.
    ZeroedArray<KeyIndex> sectionOrder =
        selectKeys(isTargetSection, std::span<const Elf32_Shdr>(sections), sectionAddr);
    targetSymbols = selectKeys([this](const Elf32_Sym& sym) { return isTargetSymbol(sym); },
                               std::span<const Elf32_Sym>(symbols), symbolValue);
    sort(std::span<KeyIndex>(sectionOrder), keyIndexLess);
    targetSections = gather(std::span<const Elf32_Shdr>(sections), sectionOrder);
    if (only && findUniqueCandidates(*only)) return;
    orderSymbols();
}

// For each address, the greatest key at or below it and how many selected symbols have that key.
// Only a tie needs the order; without one the order is never looked at, and sort, which raises
// nothing, can be left out without a trace.
bool ElfSymTab::findUniqueCandidates(std::span<const uint32_t> addresses) {
    std::vector<Candidate> found;
    for (uint32_t address : addresses) {
        int64_t best = -1;
        uint32_t position = kNoCandidate;
        bool tie = false;
        for (std::size_t i = 0; i < targetSymbols.size(); ++i) {
            uint32_t key = targetSymbols[i].key;
            if (key > address || key < best) continue;
            tie = key == best;
            best = key;
            position = static_cast<uint32_t>(i);
        }
        if (tie) return false;
        found.push_back({address, position});
    }
    candidates_ = std::move(found);
    symbolsOrdered_ = false;
    return true;
}

void ElfSymTab::orderSymbols() const {
    sort(std::span<KeyIndex>(targetSymbols), keyIndexLess);
    symbolsOrdered_ = true;
}

// The last pair, in the order, of those whose key is the greatest at or below the address.
const KeyIndex* ElfSymTab::candidate(uint32_t address) const {
    if (!symbolsOrdered_) {
        for (const Candidate& c : candidates_) {
            if (c.address == address)
                return c.position == kNoCandidate ? nullptr : &targetSymbols[c.position];
        }
        orderSymbols();  // an address the load was not told of
    }
    std::size_t p =
        lowerBound(std::span<const KeyIndex>(targetSymbols), address, keyIndexAtOrBelow);
    return p == 0 ? nullptr : &targetSymbols[p - 1];
}

std::span<const Elf32_Sym> ElfSymTab::selectedSymbols() const {
    if (!symbolsOrdered_) orderSymbols();
    if (!gatheredSymbols_)
        gatheredSymbols_ = gather(std::span<const Elf32_Sym>(symbols), targetSymbols);
    return *gatheredSymbols_;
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
    if (sym.st_shndx == SHN_UNDEF) return true;
    // What section() returns for an index below the count, without building its error text's
    // closure for each of a million symbols; past the count, section() raises as it must.
    if (sym.st_shndx < sections.size()) return isTargetSection(sections[sym.st_shndx]);
    return isTargetSection(section(sym));
}

Elf32_Sym ElfSymTab::findSymbol(uint32_t address) const {
    const Elf32_Sym* sym = symbolAt(address);
    failif(!sym, "found no symbol containing the address");
    return *sym;
}

Elf32_Shdr ElfSymTab::findSection(uint32_t address) const {
    const Elf32_Shdr* sh = sectionAt(address);
    failif(!sh, "found no section containing the address");
    return *sh;
}

Elf32_Shdr ElfSymTab::section(const Elf32_Sym& sym) const {
    return shdr(sym.st_shndx, [&] { return "section of symbol " + escapedName(name(sym)); });
}

std::string_view ElfSymTab::name(const Elf32_Sym& sym) const {
    return symbolStrTab.get(static_cast<int32_t>(sym.st_name));
}

std::string_view ElfSymTab::name(const Elf32_Shdr& sh) const {
    return sectionStrTab.get(static_cast<int32_t>(sh.sh_name));
}

const Elf32_Sym* ElfSymTab::symbolAt(uint32_t address) const {
    const KeyIndex* found = candidate(address);
    if (!found) return nullptr;
    const Elf32_Sym& c = symbols[found->index];
    // The end wraps: a symbol at 0xFFFFFF00 of size 0x200 ends at 0x100 and contains nothing.
    if (static_cast<uint32_t>(c.st_value + c.st_size) <= address) return nullptr;
    return &c;
}

const Elf32_Shdr* ElfSymTab::sectionAt(uint32_t address) const {
    std::size_t p =
        lowerBound(std::span<const Elf32_Shdr>(targetSections), address, sectionAtOrBelow);
    if (p == 0) return nullptr;
    const Elf32_Shdr& c = targetSections[p - 1];
    if (static_cast<uint32_t>(c.sh_addr + c.sh_size) <= address) return nullptr;
    return &c;
}

// section() raises for index 0 and for an index past the headers (st_shndx is never negative).
const Elf32_Shdr* ElfSymTab::sectionOf(const Elf32_Sym& sym) const {
    if (sym.st_shndx == 0 || sym.st_shndx >= sections.size()) return nullptr;
    return &sections[sym.st_shndx];
}

std::optional<std::string_view> ElfSymTab::nameOf(const Elf32_Sym& sym) const {
    return symbolStrTab.find(static_cast<int32_t>(sym.st_name));
}

std::optional<std::string_view> ElfSymTab::nameOf(const Elf32_Shdr& sh) const {
    return sectionStrTab.find(static_cast<int32_t>(sh.sh_name));
}
