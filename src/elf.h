// The 32-bit ELF records as they lie in the file, so that bytes read from the file can be taken as
// an array of records without conversion. Wider fields are in the host's byte order; the loader
// refuses files of the other order before any of them is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr int32_t EI_NIDENT = 16;

struct Elf32_Ehdr {
    uint8_t e_ident[EI_NIDENT];  // magic, EI_CLASS and EI_DATA are checked
    uint16_t e_type;             // ET_EXEC, ET_DYN: STT_TLS values are offsets, not addresses
    uint16_t e_machine;          // EM_ARM, EM_MIPS: bit 0 of a function's value is its mode
    uint32_t e_version;
    uint32_t e_entry;
    uint32_t e_phoff;
    uint32_t e_shoff;  // file offset of the section header table
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;  // size of one section header as the file records it
    uint16_t e_shnum;      // number of section headers
    uint16_t e_shstrndx;   // section holding the section names
};

struct Elf32_Shdr {
    uint32_t sh_name;    // offset into the section-name string table
    uint32_t sh_type;    // SHT_SYMTAB, SHT_STRTAB, ...
    uint32_t sh_flags;   // tested for SHF_ALLOC
    uint32_t sh_addr;    // start address in memory
    uint32_t sh_offset;  // file offset of the contents
    uint32_t sh_size;    // size in bytes
    uint32_t sh_link;    // of a symbol table: its string table
    uint32_t sh_info;
    uint32_t sh_addralign;
    uint32_t sh_entsize;  // of a symbol table: size of one symbol as the file records it
};

struct Elf32_Sym {
    uint32_t st_name;   // offset into the symbol string table
    uint32_t st_value;  // start address; see ElfSymTab::addressOf
    uint32_t st_size;   // size in bytes
    uint8_t st_info;    // type in the low 4 bits, binding in the high 4
    uint8_t st_other;
    uint16_t st_shndx;  // section the symbol belongs to
};

static_assert(sizeof(Elf32_Ehdr) == 52 && std::is_trivially_copyable_v<Elf32_Ehdr>);
static_assert(sizeof(Elf32_Shdr) == 40 && std::is_trivially_copyable_v<Elf32_Shdr>);
static_assert(sizeof(Elf32_Sym) == 16 && std::is_trivially_copyable_v<Elf32_Sym>);
static_assert(offsetof(Elf32_Ehdr, e_type) == 16 && offsetof(Elf32_Ehdr, e_version) == 20 &&
              offsetof(Elf32_Ehdr, e_shoff) == 32 && offsetof(Elf32_Ehdr, e_flags) == 36 &&
              offsetof(Elf32_Ehdr, e_ehsize) == 40 && offsetof(Elf32_Ehdr, e_shentsize) == 46 &&
              offsetof(Elf32_Ehdr, e_shnum) == 48 && offsetof(Elf32_Ehdr, e_shstrndx) == 50);
static_assert(offsetof(Elf32_Shdr, sh_type) == 4 && offsetof(Elf32_Shdr, sh_addr) == 12 &&
              offsetof(Elf32_Shdr, sh_offset) == 16 && offsetof(Elf32_Shdr, sh_size) == 20 &&
              offsetof(Elf32_Shdr, sh_link) == 24 && offsetof(Elf32_Shdr, sh_entsize) == 36);
static_assert(offsetof(Elf32_Sym, st_value) == 4 && offsetof(Elf32_Sym, st_size) == 8 &&
              offsetof(Elf32_Sym, st_info) == 12 && offsetof(Elf32_Sym, st_other) == 13 &&
              offsetof(Elf32_Sym, st_shndx) == 14);

inline constexpr uint8_t ELFMAG[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr int32_t EI_CLASS = 4;
inline constexpr int32_t ELFCLASS32 = 1;
inline constexpr int32_t EI_DATA = 5;
inline constexpr int32_t ELFDATA2LSB = 1;
inline constexpr int32_t ELFDATA2MSB = 2;

inline constexpr int32_t ET_EXEC = 2;
inline constexpr int32_t ET_DYN = 3;

inline constexpr int32_t EM_MIPS = 8;
inline constexpr int32_t EM_ARM = 40;

inline constexpr int32_t SHT_SYMTAB = 2;
inline constexpr int32_t SHT_STRTAB = 3;
inline constexpr int32_t SHF_ALLOC = 2;
inline constexpr int32_t SHN_UNDEF = 0;

inline constexpr int32_t STT_NOTYPE = 0;
inline constexpr int32_t STT_OBJECT = 1;
inline constexpr int32_t STT_FUNC = 2;
inline constexpr int32_t STT_SECTION = 3;
inline constexpr int32_t STT_FILE = 4;
inline constexpr int32_t STT_COMMON = 5;
inline constexpr int32_t STT_TLS = 6;

constexpr int32_t ELF32_ST_TYPE(uint32_t info) {
    return static_cast<int32_t>(info & 0xF);
}
