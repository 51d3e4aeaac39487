/*
 * Checks the ELF record definitions on constants in memory, without running the tool: how a
 * symbol's type comes out of its info byte, which types have a word, and that bytes copied
 * straight into a record give the right field values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "elf.h"
#include "elfsymtab.h"

namespace {

TEST(ElfRecords, SymbolTypeIsTheLowFourBits) {
    EXPECT_EQ(ELF32_ST_TYPE(0x12), STT_FUNC);  // a global function
    EXPECT_EQ(ELF32_ST_TYPE(0x1A), 10);
    // The high four bits, all set here, must drop out: 0xF6 & 0xF is 6, which is STT_TLS.
    EXPECT_EQ(ELF32_ST_TYPE(0xF6), STT_TLS);
}

TEST(ElfRecords, KnownSymbolTypesAndTheirWords) {
    struct Case {
        int32_t type;
        const char* word;  // nullptr: not a known type
    };
    const std::vector<Case> cases = {
        {STT_NOTYPE, nullptr},  {STT_OBJECT, "object"}, {STT_FUNC, "function"},
        {STT_SECTION, nullptr}, {STT_FILE, nullptr},    {STT_COMMON, "common"},
        {STT_TLS, "tls"},       {7, nullptr},           {10, nullptr},
        {15, nullptr},          {-1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(DEF_SYM_TYPES.contains(c.type), c.word != nullptr);
        // The word is asked for only when the type is known, so what word gives for other types is
        // left open here.
        if (c.word) {
            EXPECT_EQ(DEF_SYM_TYPES.word(c.type), c.word);
        }
    }
}

TEST(ElfRecords, BytesBecomeRecordsWithoutConversion) {
    unsigned char zeros[sizeof(Elf32_Shdr)] = {};
    Elf32_Shdr sh;
    std::memcpy(&sh, zeros, sizeof sh);
    EXPECT_EQ(sh.sh_type, 0u);
    EXPECT_EQ(sh.sh_flags, 0u);
    EXPECT_EQ(sh.sh_addr, 0u);
    EXPECT_EQ(sh.sh_size, 0u);

    // Little-endian host: st_value's bytes 78 56 34 12 read as 0x12345678, st_shndx F1 FF as
    // 0xFFF1.
    const unsigned char raw[16] = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12,
                                   4, 0, 0, 0, 0x12, 0,    0xF1, 0xFF};
    Elf32_Sym sym;
    // The copy reads sizeof sym bytes, 16 for Elf32_Sym, so raw must be at least that long.
    std::memcpy(&sym, raw, sizeof sym);
    EXPECT_EQ(sym.st_name, 1u);
    EXPECT_EQ(sym.st_value, 0x12345678u);
    EXPECT_EQ(sym.st_size, 4u);
    EXPECT_EQ(ELF32_ST_TYPE(sym.st_info), STT_FUNC);
    EXPECT_EQ(sym.st_shndx, 0xFFF1);
}

}  // namespace
