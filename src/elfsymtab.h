// The in-memory symbol table of one ELF file: loading, the selection of symbols and sections, their
// ordering for the lookups, the lookups by address and the names, and the reader of whole tables of
// records.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "elf.h"
#include "elfstrtab.h"
#include "ordering.h"
#include "recordarray.h"
#include "stream.h"
#include "zeroedarray.h"

// The symbol types the tool knows, with the words the report prints for them.
class SymTypeTable {
public:
    struct Entry {
        int32_t type;
        std::string_view word;
    };
    constexpr explicit SymTypeTable(std::array<Entry, 4> entries) : entries_(entries) {}

    constexpr bool contains(int32_t type) const {
        for (const Entry& e : entries_) {
            if (e.type == type) return true;
        }
        return false;
    }
    // Requires: contains(type).
    std::string_view word(int32_t type) const {
        for (const Entry& e : entries_) {
            if (e.type == type) return e.word;
        }
        throw Error("unknown symbol type " + std::to_string(type));
    }

private:
    std::array<Entry, 4> entries_;
};

inline constexpr SymTypeTable DEF_SYM_TYPES({{
    {STT_OBJECT, "object"},
    {STT_FUNC, "function"},
    {STT_COMMON, "common"},
    {STT_TLS, "tls"},
}});

// Reads a whole table of fixed-size records with one positioning and one exact read. From a mapped
// file the records stay where they lie, unless they are misaligned for T; then, as from any other
// stream, they are copied into memory of their own.
template <class T>
struct StructArrSect {
    // The entity size comes first, before the stream is touched and before any count is derived
    // from it, so a recorded size of 0 can never be divided by.
    static void checkEntitySize(int32_t entsize);

    static RecordArray<T> readFromStream(Stream& stream, int32_t count, uint64_t offset,
                                         int32_t entsize) {
        checkEntitySize(entsize);
        // The headers' fields keep every count within one 32-bit read (at most 65535 section
        // headers, 2^28 - 1 symbols); a count that does not is the caller's fault.
        failif(count < 0 || static_cast<uint64_t>(count) * sizeof(T) > UINT32_MAX,
               "internal error: a table too large for one read");
        stream.position(offset);
        if (count <= 0) return {};
        auto n = static_cast<std::size_t>(count);
        auto bytes = static_cast<uint32_t>(n * sizeof(T));
        const void* inPlace = stream.viewExact(bytes, Stream::Use::Whole);
        if (inPlace && reinterpret_cast<std::uintptr_t>(inPlace) % alignof(T) == 0)
            return RecordArray<T>::inPlace(static_cast<const T*>(inPlace), n);
        ZeroedArray<T> records(n);
        if (inPlace) {
            std::memcpy(records.data(), inPlace, bytes);
        } else {
            stream.readExact(records.data(), bytes);
        }
        return RecordArray<T>(std::move(records));
    }

    // A section of such records: its byte size over its entity size gives the count, remainder
    // dropped, once the entity size has passed its check.
    static RecordArray<T> readFromStream(Stream& stream, const Elf32_Shdr& table) {
        auto entsize = static_cast<int32_t>(table.sh_entsize);
        checkEntitySize(entsize);
        auto count = static_cast<int32_t>(table.sh_size / table.sh_entsize);
        return readFromStream(stream, count, table.sh_offset, entsize);
    }
};

template <>
inline void StructArrSect<Elf32_Shdr>::checkEntitySize(int32_t entsize) {
    failif(entsize != sizeof(Elf32_Shdr),
           "Elf32_Shdr size differs from the entity size recorded in the ELF file");
}

template <>
inline void StructArrSect<Elf32_Sym>::checkEntitySize(int32_t entsize) {
    failif(entsize != sizeof(Elf32_Sym),
           "Elf32_Sym size differs from the entity size recorded in the ELF file");
}

// The symbol table of one ELF file. Once loaded and ready for lookups it is only read: a const
// table never changes. The load orders the selected symbols itself, unless the caller defers that
// to prepareLookups, which knows the addresses to come and so can often skip it.
//
// Two faces: the raising lookups and names (findSymbol, findSection, section, name) that end in the
// program error, for the tests and the reference report; and the lookups that give nothing where
// those raise (symbolAt, sectionAt, sectionOf, nameOf), which the tool's report uses.
class ElfSymTab {
public:
    // Up to this many lookups, a scan of the selection each costs less than ordering it.
    static constexpr std::size_t kScanLookups = 8;

    ElfSymTab() = default;
    virtual ~ElfSymTab() = default;
    ElfSymTab(const ElfSymTab&) = delete;
    ElfSymTab& operator=(const ElfSymTab&) = delete;

    // Before the load: leave the ordering of the symbols to prepareLookups.
    void deferOrdering() { orderAtLoad = false; }
    // Loads the table. Requires: the stream stands at the start of the ELF file, and outlives the
    // table where it shows its bytes in place (viewExact).
    virtual void parseStream(Stream& stream);
    // Opens the file for the table's lifetime and loads it.
    virtual void parseFile(const std::string& path);
    // After a load that deferred the ordering, before the first symbol lookup: readies the table
    // for any number of lookups of these addresses. With at most kScanLookups of them, one scan of
    // the selection settles each address whose candidate has no equal, and only a tie orders the
    // symbols; with more they are ordered, and then every address may be looked up.
    void prepareLookups(std::span<const uint32_t> addresses);

    // The lookup core: each gives nothing exactly where its raising counterpart below raises the
    // program error, and the same record otherwise; nameOf gives the name as far as a line shows
    // it (see ElfStrTab::find). The report uses these. A symbol lookup of an address that an
    // unordered table was not prepared for ends in an internal error.
    const Elf32_Sym* symbolAt(uint32_t address) const;
    const Elf32_Shdr* sectionAt(uint32_t address) const;
    const Elf32_Shdr* sectionOf(const Elf32_Sym& sym) const;
    std::optional<std::string_view> nameOf(const Elf32_Sym& sym) const;
    std::optional<std::string_view> nameOf(const Elf32_Shdr& sh) const;
    // Whether nameOf gives a name, without reading it. Such a name is made later, when its line is,
    // from its offset (st_name, sh_name) in symbolNames() or sectionNames().
    bool hasName(const Elf32_Sym& sym) const {
        return symbolStrTab.contains(static_cast<int32_t>(sym.st_name));
    }
    bool hasName(const Elf32_Shdr& sh) const {
        return sectionStrTab.contains(static_cast<int32_t>(sh.sh_name));
    }
    const ElfStrTab& symbolNames() const { return symbolStrTab; }
    const ElfStrTab& sectionNames() const { return sectionStrTab; }
    // A hint to fetch the symbol's name ahead of nameOf.
    void prefetchName(const Elf32_Sym& sym) const;
    // Where a symbol starts. On ARM and MIPS bit 0 of a function's value tells its instruction set
    // (Thumb, MIPS16, microMIPS), not its address; everything that takes a symbol's start (its key
    // in the order, its extent, its line) takes it from here.
    uint32_t addressOf(const Elf32_Sym& sym) const {
        return ELF32_ST_TYPE(sym.st_info) == STT_FUNC ? sym.st_value & functionAddressMask
                                                      : sym.st_value;
    }

    // Where lookups made in ascending address order have got to: each lookup given the cursor
    // searches onward from where the one before it ended, so a run over sorted addresses reads the
    // ordered tables once, from start to end. Requires: no address below the one before it.
    struct Cursor {
        std::size_t symbol = 0;
        std::size_t section = 0;
    };
    const Elf32_Sym* symbolAt(uint32_t address, Cursor& cursor) const;
    const Elf32_Shdr* sectionAt(uint32_t address, Cursor& cursor) const;
    // symbolAt with a cursor in two steps, for a caller that fetches each record ahead of reading
    // it: the candidate pair (null where no selected symbol starts at or below the address), then
    // its symbol where its extent holds the address.
    const KeyIndex* symbolCandidate(uint32_t address, Cursor& cursor) const {
        return candidate(address, &cursor.symbol);
    }
    void prefetchRecord(const KeyIndex* candidate) const {
        if (candidate) __builtin_prefetch(&symbols[candidate->index]);
    }
    const Elf32_Sym* symbolContaining(const KeyIndex* candidate, uint32_t address) const;

    // The same lookups raising the program error, with its messages.
    virtual Elf32_Sym findSymbol(uint32_t address) const;
    virtual Elf32_Shdr findSection(uint32_t address) const;
    virtual Elf32_Shdr section(const Elf32_Sym& sym) const;
    virtual std::string_view name(const Elf32_Sym& sym) const;
    virtual std::string_view name(const Elf32_Shdr& sh) const;

    static bool isTargetSection(const Elf32_Shdr& sh) { return (sh.sh_flags & SHF_ALLOC) != 0; }

    // For tests and tools: every section and symbol as read, the selected sections in their order,
    // and a copy of the selected symbols in theirs.
    std::span<const Elf32_Shdr> allSections() const { return sections; }
    std::span<const Elf32_Sym> allSymbols() const { return symbols; }
    std::span<const Elf32_Shdr> selectedSections() const { return targetSections; }
    ZeroedArray<Elf32_Sym> selectedSymbols() const;

private:
    void readTables(Stream& stream);
    void checkHeader(Elf32_Ehdr header) const;
    template <class What>
    Elf32_Shdr shdr(int32_t index, What what) const;
    const Elf32_Shdr* sectionAtIndex(int32_t index) const;
    bool isTargetSymbol(const Elf32_Sym& sym) const;
    const KeyIndex* candidate(uint32_t address, std::size_t* from) const;
    bool settleByScan(std::span<const uint32_t> addresses);
    ZeroedArray<KeyIndex> selectPairs() const;
    const Elf32_Shdr* sectionContaining(std::size_t bound, uint32_t address) const;
    void orderSymbols();

    ElfStrTab sectionStrTab;
    ElfStrTab symbolStrTab;
    RecordArray<Elf32_Shdr> sections;
    ZeroedArray<Elf32_Shdr> targetSections;
    RecordArray<Elf32_Sym> symbols;
    // The selected symbols as (addressOf, position in symbols) pairs, which sort orders exactly as
    // it would order the records by address (see KeyIndex); the lookups read the record from
    // symbols.
    // Empty until they are needed where the caller deferred the ordering (pairsSelected).
    ZeroedArray<KeyIndex> targetSymbolPairs;
    bool orderAtLoad = true;
    bool pairsSelected = false;
    bool symbolsOrdered = false;
    // While the symbols are unordered: the addresses prepareLookups settled, each with its
    // candidate's pair (found is false where no selected symbol starts at or below it).
    struct Settled {
        uint32_t address;
        bool found;
        KeyIndex candidate;
    };
    std::array<Settled, kScanLookups> settled{};
    std::size_t settledCount = 0;

    // Set from the header's e_type before the selection: in an executable or a shared object an
    // STT_TLS value is an offset into each thread's block, so such symbols name no address.
    bool tlsValuesAreOffsets = false;
    // Set from the header's e_machine before the selection: clears the mode bit of ARM and MIPS
    // functions (see addressOf).
    uint32_t functionAddressMask = 0xFFFFFFFF;
    // The file named to parseFile, open as long as the table: the tables may be views into it.
    std::unique_ptr<Stream> input;
};
