#include "elfsymtab.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "mappedfile.h"
#include "nametext.h"
#include "parallelorder.h"
#include "phases.h"

namespace {

// Whether [start, start + size) holds the address, its end taken without wrapping: an extent that
// ends exactly at 2^32 (a reset vector at 0xFFFFFFF0 of size 16) holds up to 0xFFFFFFFF, one that
// runs past it (0xFFFFFF00 of size 0x200) holds nothing. Requires: start <= address.
bool extentHolds(uint32_t start, uint32_t size, uint32_t address) {
    uint64_t end = uint64_t{start} + size;
    return end <= uint64_t{1} << 32 && address < end;
}

}  // namespace

void ElfSymTab::parseFile(const std::string& path) {
    input = openInput(path, 8192);
    parseStream(*input);
}

void ElfSymTab::parseStream(Stream& stream) {
    try {
        readTables(stream);
    } catch (...) {
        // Past a cut under the mapping the tables read as zeros, and whatever the load then says
        // of them is the cut's doing: report the cut instead.
        MappedFile::checkAll();
        throw;
    }
    MappedFile::checkAll();
}

void ElfSymTab::readTables(Stream& stream) {
    Elf32_Ehdr header;
    stream.readExact(&header, sizeof header);
    checkHeader(header);
    tlsValuesAreOffsets = header.e_type == ET_EXEC || header.e_type == ET_DYN;
    functionAddressMask = header.e_machine == EM_ARM || header.e_machine == EM_MIPS ? ~1u : ~0u;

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
    ELFLOOKUP_PHASE("read");

    // Selected and ordered as (key, position) pairs (see KeyIndex). The few sections are copied
    // into place; the symbols stay where they were read and are ordered now, or where the caller
    // deferred that, when prepareLookups finds it needed.
    ZeroedArray<KeyIndex> sectionOrder =
        selectKeys(isTargetSection, std::span<const Elf32_Shdr>(sections), sectionAddr);
    sort(std::span<KeyIndex>(sectionOrder), keyIndexLess);
    targetSections = gather(std::span<const Elf32_Shdr>(sections), sectionOrder);
    targetSymbolPairs = {};
    pairsSelected = false;
    symbolsOrdered = false;
    settledCount = 0;
    if (orderAtLoad) {
        targetSymbolPairs = selectPairs();
        pairsSelected = true;
        ELFLOOKUP_PHASE("select");
        orderSymbols();
    } else {
        // The selection's checks end the load here as they would, at the same record; the pairs
        // wait for prepareLookups, which needs none for a few addresses without a tie. Only a
        // record past the section headers can end the selection (see isTargetSymbol).
        const std::size_t headers = sections.size();
        for (const Elf32_Sym& sym : symbols) {
            if (sym.st_shndx != SHN_UNDEF && sym.st_shndx >= headers) (void)isTargetSymbol(sym);
        }
        ELFLOOKUP_PHASE("select");
    }
}

ZeroedArray<KeyIndex> ElfSymTab::selectPairs() const {
    // isTargetSymbol as two small tables, for the pass over every symbol: the types kept, and for
    // each section index whether a symbol there is kept. An index past the headers (kept[n]) is
    // left to isTargetSymbol, which ends the load there.
    uint32_t types = 0;
    for (int32_t type = 0; type < 16; ++type) {
        if (DEF_SYM_TYPES.contains(type) && !(type == STT_TLS && tlsValuesAreOffsets))
            types |= 1u << type;
    }
    const std::size_t n = sections.size();
    std::vector<uint8_t> kept(n + 1);
    for (std::size_t i = 1; i < n; ++i)
        kept[i] = isTargetSection(sections[i]) ? 1 : 0;
    kept[n] = 2;
    auto selected = [&](const Elf32_Sym& sym) {
        if ((types >> ELF32_ST_TYPE(sym.st_info) & 1) == 0) return false;
        if (sym.st_shndx == SHN_UNDEF) return true;
        const uint8_t k = kept[std::min<std::size_t>(sym.st_shndx, n)];
        return k == 2 ? isTargetSymbol(sym) : k == 1;
    };
    auto select = [&](auto key) {
        return selectKeys(selected, std::span<const Elf32_Sym>(symbols), key);
    };
    // Where no bit is cleared addressOf is the value itself, and taking the value keeps the type
    // test out of the loop over every symbol.
    return functionAddressMask == ~0u
               ? select(symbolValue)
               : select([this](const Elf32_Sym& sym) { return addressOf(sym); });
}

void ElfSymTab::orderSymbols() {
    ELFLOOKUP_PHASE("addresses");  // what ran between the load and the ordering
    sortOnCores(std::span<KeyIndex>(targetSymbolPairs), keyIndexLess);
    symbolsOrdered = true;
    ELFLOOKUP_PHASE("order");
}

// The order decides only which of several pairs with one key comes last, so an address whose
// candidate key has one pair is settled by a scan without any ordering, or any pairs; a tie, or
// more addresses than a handful, selects and orders the pairs.
void ElfSymTab::prepareLookups(std::span<const uint32_t> addresses) {
    if (symbolsOrdered) return;
    try {
        if (addresses.size() <= kScanLookups && settleByScan(addresses)) return;
        settledCount = 0;
        if (!pairsSelected) {
            ELFLOOKUP_PHASE("addresses");  // what ran between the load and the selection
            targetSymbolPairs = selectPairs();
            pairsSelected = true;
            ELFLOOKUP_PHASE("select");
        }
        orderSymbols();
    } catch (...) {
        // As at the end of the load: records read as zeros past a cut are the cut's doing.
        MappedFile::checkAll();
        throw;
    }
}

// For each address, in one pass over the records: the last selected symbol, in file order, of
// those whose start is the greatest at or below it, which is the pair a scan of the pairs finds.
// False, with nothing settled, where another selected symbol starts there too.
bool ElfSymTab::settleByScan(std::span<const uint32_t> addresses) {
    struct Best {
        bool found = false;
        bool tie = false;
        KeyIndex pair{};
    };
    std::array<Best, kScanLookups> best{};
    const std::size_t n = symbols.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Elf32_Sym& sym = symbols[i];
        const uint32_t key = addressOf(sym);
        int selected = -1;  // not yet asked
        for (std::size_t a = 0; a < addresses.size(); ++a) {
            Best& b = best[a];
            if (key > addresses[a] || (b.found && key < b.pair.key)) continue;
            if (selected < 0) selected = isTargetSymbol(sym) ? 1 : 0;
            if (selected == 0) break;
            b.tie = b.found && key == b.pair.key;
            b.found = true;
            b.pair = {key, static_cast<uint32_t>(i)};
        }
    }
    settledCount = 0;
    for (std::size_t a = 0; a < addresses.size(); ++a) {
        if (best[a].tie) return false;
    }
    for (std::size_t a = 0; a < addresses.size(); ++a)
        settled[settledCount++] = {addresses[a], best[a].found, best[a].pair};
    return true;
}

// The last pair, in the order, of those whose key is the greatest at or below the address. With
// from, the search starts at *from (see Cursor) and leaves its result there.
const KeyIndex* ElfSymTab::candidate(uint32_t address, std::size_t* from) const {
    if (!symbolsOrdered) {
        const Settled* end = settled.data() + settledCount;
        const Settled* s = std::find_if(
            settled.data(), end, [address](const Settled& s) { return s.address == address; });
        failif(s == end, "internal error: a symbol lookup the table was not prepared for");
        return s->found ? &s->candidate : nullptr;
    }
    std::span<const KeyIndex> pairs(targetSymbolPairs);
    std::size_t p;
    if (from) {
        p = *from = lowerBoundFrom(pairs, *from, address, keyIndexAtOrBelow);
    } else {
        p = lowerBound(pairs, address, keyIndexAtOrBelow);
    }
    return p == 0 ? nullptr : &targetSymbolPairs[p - 1];
}

// Ordered here only when the table is not: a copy, so that the table stays as it is.
ZeroedArray<Elf32_Sym> ElfSymTab::selectedSymbols() const {
    std::span<const Elf32_Sym> all(symbols);
    if (symbolsOrdered) return gather(all, targetSymbolPairs);
    ZeroedArray<KeyIndex> order = selectPairs();
    sortOnCores(std::span<KeyIndex>(order), keyIndexLess);
    return gather(all, std::span<const KeyIndex>(order));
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

// Index 0 is SHN_UNDEF; an index past the headers (a reserved one such as SHN_ABS) is not a
// section either.
const Elf32_Shdr* ElfSymTab::sectionAtIndex(int32_t index) const {
    if (index <= 0 || static_cast<std::size_t>(index) >= sections.size()) return nullptr;
    return &sections[static_cast<std::size_t>(index)];
}

template <class What>
Elf32_Shdr ElfSymTab::shdr(int32_t index, What what) const {
    failif(index == 0, [&] { return std::string(what()) + " index undefined"; });
    const Elf32_Shdr* sh = sectionAtIndex(index);
    failif(!sh, [&] { return std::string(what()) + " index out of bounds"; });
    return *sh;
}

// Kept: a known type, and either undefined or in an allocated section. A reserved section index
// (SHN_ABS, SHN_COMMON) is past the section headers, and section() ends the load for it.
// A thread-local symbol of an executable or a shared object is dropped before its index is
// looked at, so at a reserved index it ends nothing.
bool ElfSymTab::isTargetSymbol(const Elf32_Sym& sym) const {
    int32_t type = ELF32_ST_TYPE(sym.st_info);
    if (!DEF_SYM_TYPES.contains(type)) return false;
    if (type == STT_TLS && tlsValuesAreOffsets) return false;
    if (sym.st_shndx == SHN_UNDEF) return true;
    const Elf32_Shdr* sh = sectionOf(sym);
    return isTargetSection(sh ? *sh : section(sym));
}

const Elf32_Sym* ElfSymTab::symbolAt(uint32_t address) const {
    return symbolContaining(candidate(address, nullptr), address);
}

const Elf32_Sym* ElfSymTab::symbolAt(uint32_t address, Cursor& cursor) const {
    return symbolContaining(candidate(address, &cursor.symbol), address);
}

const Elf32_Sym* ElfSymTab::symbolContaining(const KeyIndex* candidate, uint32_t address) const {
    if (!candidate) return nullptr;
    const Elf32_Sym& c = symbols[candidate->index];
    return extentHolds(addressOf(c), c.st_size, address) ? &c : nullptr;
}

const Elf32_Shdr* ElfSymTab::sectionAt(uint32_t address) const {
    return sectionContaining(
        lowerBound(std::span<const Elf32_Shdr>(targetSections), address, sectionAtOrBelow),
        address);
}

const Elf32_Shdr* ElfSymTab::sectionAt(uint32_t address, Cursor& cursor) const {
    cursor.section = lowerBoundFrom(std::span<const Elf32_Shdr>(targetSections), cursor.section,
                                    address, sectionAtOrBelow);
    return sectionContaining(cursor.section, address);
}

// The section before the bound, if it reaches past the address.
const Elf32_Shdr* ElfSymTab::sectionContaining(std::size_t bound, uint32_t address) const {
    if (bound == 0) return nullptr;
    const Elf32_Shdr& c = targetSections[bound - 1];
    return extentHolds(c.sh_addr, c.sh_size, address) ? &c : nullptr;
}

const Elf32_Shdr* ElfSymTab::sectionOf(const Elf32_Sym& sym) const {
    return sectionAtIndex(sym.st_shndx);
}

std::optional<std::string_view> ElfSymTab::nameOf(const Elf32_Sym& sym) const {
    return symbolStrTab.find(static_cast<int32_t>(sym.st_name));
}

std::optional<std::string_view> ElfSymTab::nameOf(const Elf32_Shdr& sh) const {
    return sectionStrTab.find(static_cast<int32_t>(sh.sh_name));
}

void ElfSymTab::prefetchName(const Elf32_Sym& sym) const {
    symbolStrTab.prefetch(static_cast<int32_t>(sym.st_name));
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
    if (const Elf32_Shdr* sh = sectionAtIndex(sym.st_shndx)) return *sh;
    // The name is looked up first, so that a name outside the table is the message then. The
    // message is written from the table, however long the name: see NamedError.
    std::string_view symbolName = name(sym);
    throw NamedError("section of symbol ", symbolName,
                     sym.st_shndx == SHN_UNDEF ? " index undefined" : " index out of bounds");
}

std::string_view ElfSymTab::name(const Elf32_Sym& sym) const {
    return symbolStrTab.get(static_cast<int32_t>(sym.st_name));
}

std::string_view ElfSymTab::name(const Elf32_Shdr& sh) const {
    return sectionStrTab.get(static_cast<int32_t>(sh.sh_name));
}
