// The in-memory symbol table of one ELF file: loading, the selection of symbols and sections, and
// the lookups by address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf.h"
#include "elfstrtab.h"
#include "ordering.h"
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

// Reads a whole table of fixed-size records with one positioning and one exact read.
template <class T>
struct StructArrSect {
    // The entity size comes first, before the stream is touched and before any count is derived
    // from it, so a recorded size of 0 can never be divided by.
    static void checkEntitySize(int32_t entsize);

    static ZeroedArray<T> readFromStream(Stream& stream, int32_t count, uint64_t offset,
                                         int32_t entsize) {
        checkEntitySize(entsize);
        stream.position(offset);
        ZeroedArray<T> records(static_cast<std::size_t>(count));
        if (count > 0) {
            stream.readExact(records.data(), static_cast<uint32_t>(records.size() * sizeof(T)));
        }
        return records;
    }

    // A section of such records: its byte size over its entity size gives the count, remainder
    // dropped, once the entity size has passed its check.
    static ZeroedArray<T> readFromStream(Stream& stream, const Elf32_Shdr& table) {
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

class ElfSymTab {
public:
    ElfSymTab() = default;
    virtual ~ElfSymTab() = default;
    ElfSymTab(const ElfSymTab&) = delete;
    ElfSymTab& operator=(const ElfSymTab&) = delete;

    // Requires: the stream stands at the start of the ELF file.
    virtual void parseStream(Stream& stream);
    // The file stays open for as long as the table lives.
    virtual void parseFile(const std::string& path);
    // parseFile for a run that will look up the given addresses and no others. The order of the
    // symbols matters to a lookup only where several selected symbols share the greatest start at
    // or below its address; when none of the given addresses meets such a tie, the symbols are left
    // unordered and each address gets its candidate from one scan of the selection. The file is
    // read, checked and selected from exactly as by parseFile. Meant for a handful of addresses
    // (one scan each); a lookup of any other address orders the symbols first.
    void parseFileFor(const std::string& path, std::span<const uint32_t> addresses);

    virtual Elf32_Sym findSymbol(uint32_t address) const;
    virtual Elf32_Shdr findSection(uint32_t address) const;

    virtual Elf32_Shdr section(const Elf32_Sym& sym) const;
    virtual std::string_view name(const Elf32_Sym& sym) const;
    virtual std::string_view name(const Elf32_Shdr& sh) const;

    static bool isTargetSection(const Elf32_Shdr& sh) { return (sh.sh_flags & SHF_ALLOC) != 0; }

    // The lookups above without their errors, for the report, which tries one line after another
    // for every address and would otherwise raise and catch an error per try: each gives nothing
    // exactly where its counterpart raises the program error, and the same record otherwise.
    const Elf32_Sym* symbolAt(uint32_t address) const;
    const Elf32_Shdr* sectionAt(uint32_t address) const;
    const Elf32_Shdr* sectionOf(const Elf32_Sym& sym) const;
    std::optional<std::string_view> nameOf(const Elf32_Sym& sym) const;
    std::optional<std::string_view> nameOf(const Elf32_Shdr& sh) const;

    // Read-only views for tests and tools built on the table.
    std::span<const Elf32_Shdr> allSections() const { return sections; }
    std::span<const Elf32_Sym> allSymbols() const { return symbols; }
    std::span<const Elf32_Shdr> selectedSections() const { return targetSections; }
    // The ordered selection, copied out of symbols on the first call.
    std::span<const Elf32_Sym> selectedSymbols() const;

private:
    static constexpr uint32_t kNoCandidate = UINT32_MAX;
    // An address given to parseFileFor, and the position in the unordered targetSymbols of the one
    // symbol that would be its candidate (kNoCandidate when none starts at or below it).
    struct Candidate {
        uint32_t address;
        uint32_t position;
    };

    // Opens the named file for the table's lifetime.
    Stream& openInput(const std::string& path);
    void load(Stream& stream, const std::span<const uint32_t>* only);
    bool findUniqueCandidates(std::span<const uint32_t> addresses);
    const KeyIndex* candidate(uint32_t address) const;
    void orderSymbols() const;
    void checkHeader(Elf32_Ehdr header) const;
    template <class What>
    Elf32_Shdr shdr(int32_t index, What what) const;
    bool isTargetSymbol(const Elf32_Sym& sym) const;

    ElfStrTab sectionStrTab;
    ElfStrTab symbolStrTab;
    ZeroedArray<Elf32_Shdr> sections;
    ZeroedArray<Elf32_Shdr> targetSections;
    ZeroedArray<Elf32_Sym> symbols;
    // The selected symbols in their order, as (st_value, position in symbols) pairs: the lookups
    // search these and read the record from symbols, so the ordered records are never copied out
    // (see KeyIndex). selectedSymbols() gathers them on request.
    // Ordered on demand when parseFileFor left it unordered, hence mutable.
    mutable ZeroedArray<KeyIndex> targetSymbols;
    mutable bool symbolsOrdered_ = true;
    std::vector<Candidate> candidates_;  // set while targetSymbols is unordered
    mutable std::optional<ZeroedArray<Elf32_Sym>> gatheredSymbols_;

    std::unique_ptr<Stream> input_;  // the file named to parseFile, never closed before the table
};
