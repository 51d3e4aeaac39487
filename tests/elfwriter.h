// A small writer of 32-bit little-endian ELF files for tests: sections and symbols are given by
// name, the string tables are filled in, and a case may then change any raw field before the bytes
// are made, so that each test shows only its own fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf.h"

namespace testelf {

inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_DYNSYM = 11;
inline constexpr uint32_t SHF_WRITE = 1;
inline constexpr uint32_t SHF_EXECINSTR = 4;
inline constexpr uint8_t STB_LOCAL = 0;
inline constexpr uint8_t STB_GLOBAL = 1;
inline constexpr uint16_t SHN_ABS = 0xFFF1;
inline constexpr uint16_t SHN_COMMON = 0xFFF2;

struct Section {
    std::string name;
    uint32_t addr = 0;
    uint32_t size = 0;
    uint32_t flags = SHF_ALLOC | SHF_EXECINSTR;
    uint32_t type = SHT_PROGBITS;
    std::string contents;  // written to the file when not empty
};

struct Symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    int32_t type = STT_FUNC;
    std::string section;  // the name of its section; empty for SHN_UNDEF
    uint8_t bind = STB_GLOBAL;
    std::optional<uint16_t> shndx;  // a raw index instead of section
};

// The laid-out file: every record and table with the offset it is written at. Edit the records
// freely; bytes() writes them where the layout put them, whatever the records now say.
struct RawElf {
    Elf32_Ehdr ehdr{};
    std::vector<Elf32_Shdr> sections;  // [0] null, the given sections, .symtab, .strtab, .shstrtab
    std::vector<Elf32_Sym> symbols;    // [0] null, then the given symbols in their order
    std::string symbolNames;
    std::string sectionNames;
    std::vector<std::pair<uint32_t, std::string>> contents;  // offset, bytes
    uint32_t sectionTableOffset = 0;
    uint32_t symbolTableOffset = 0;
    uint32_t symbolNamesOffset = 0;
    uint32_t sectionNamesOffset = 0;
    std::vector<std::string> sectionNameList;  // index -> name, as given
    std::vector<std::string> symbolNameList;

    int sectionIndex(const std::string& name) const;  // throws if absent
    int symbolIndex(const std::string& name) const;
    Elf32_Shdr& section(const std::string& name) { return sections[sectionIndex(name)]; }
    Elf32_Sym& symbol(const std::string& name) { return symbols[symbolIndex(name)]; }
    int symtabIndex() const { return static_cast<int>(sections.size()) - 3; }
    int strtabIndex() const { return static_cast<int>(sections.size()) - 2; }
    int shstrtabIndex() const { return static_cast<int>(sections.size()) - 1; }

    std::string bytes() const;
};

inline constexpr uint16_t ET_REL = 1;
inline constexpr uint16_t ET_CORE = 4;
inline constexpr uint16_t EM_386 = 3;

struct ElfImage {
    std::vector<Section> sections;
    std::vector<Symbol> symbols;
    uint16_t type = ET_EXEC;  // e_type; thread-local symbols count only outside ET_EXEC and ET_DYN
    uint16_t machine = EM_386;  // e_machine; ARM and MIPS keep a function's mode in bit 0

    RawElf layout() const;
    std::string bytes() const { return layout().bytes(); }
};

// The image the tests start from: .text at 0x1000 (4096 bytes) with the function f at 0x1000 (256
// bytes), and .data at 0x3000 (256 bytes) with the object v at 0x3000 (4 bytes). A case adds the
// records it is about, or edits the laid-out file.
ElfImage baseImage();

// The bytes of image after its edits, either of which may be empty: of the records before the
// layout, then of the laid-out file.
std::string editedBytes(ElfImage image, const std::function<void(ElfImage&)>& editImage,
                        const std::function<void(RawElf&)>& editRaw);

}  // namespace testelf
