// The symbol selection reads a symbol's section straight from the headers for an index below their
// count; an index at or past the count must still end the load with section()'s error, with few
// addresses (where the load may skip the ordering) as with many. Thread-local symbols of
// executables and shared objects are dropped before their index is looked at.
#include <gtest/gtest.h>

#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testutil::runTool;
using testutil::TempDir;

// Sections: 1 .text, 2 .note (not allocated), then .symtab 3, .strtab 4, .shstrtab 5: 6 headers.
// One symbol s at 0x1000 of size 16, looked up at 0x1004.
testelf::RawElf oneSymbol(int32_t type, uint16_t shndx, bool badName, uint16_t fileType) {
    ElfImage image;
    image.sections = {{.name = ".text", .addr = 0x1000, .size = 0x1000},
                      {.name = ".note", .size = 0x10, .flags = 0}};
    image.symbols = {{.name = "s", .value = 0x1000, .size = 16, .type = type, .shndx = shndx}};
    image.type = fileType;
    testelf::RawElf raw = image.layout();
    if (badName) raw.symbol("s").st_name = 0x10000;
    return raw;
}

// With one address and with ten of them: out is the line each address gets.
void expectRun(const TempDir& dir, const testelf::RawElf& raw, const std::string& out,
               const std::string& err) {
    std::string elf = dir.write("sel.elf", raw.bytes());
    for (std::vector<std::string> args :
         {std::vector<std::string>{elf, "1004"}, std::vector<std::string>(11, "1004")}) {
        args[0] = elf;
        auto r = runTool(args);
        std::string expected;
        for (std::size_t i = 1; i < args.size() && !out.empty(); ++i)
            expected += out;
        EXPECT_EQ(r, (testutil::Outcome{expected, err, err.empty() ? 0 : 1}));
    }
}

const std::string kFound = "0x1004: in [0x1000, 16] function s + 4 (.text)\n";
const std::string kSection = "0x1004: in [0x1000, 4096] section .text\n";
const std::string kOutOfBounds = "Error: section of symbol s index out of bounds\n";

TEST(Selection, SectionIndexOfEverySelectedKind) {
    struct Case {
        const char* name;
        int32_t type;
        uint16_t shndx;
        bool badName;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"in .text", STT_FUNC, 1, false, kFound, ""},
        {"last header (.shstrtab, not allocated)", STT_FUNC, 5, false, kSection, ""},
        {"in .note (not allocated)", STT_FUNC, 2, false, kSection, ""},
        {"undefined", STT_FUNC, 0, false, kSection, ""},
        {"one past the headers", STT_FUNC, 6, false, "", kOutOfBounds},
        {"SHN_ABS object", STT_OBJECT, testelf::SHN_ABS, false, "", kOutOfBounds},
        {"SHN_COMMON common", STT_COMMON, testelf::SHN_COMMON, false, "", kOutOfBounds},
        {"SHN_ABS with its name out of range", STT_FUNC, testelf::SHN_ABS, true, "",
         "Error: strtab index out of range\n"},
        {"SHN_ABS of an unknown type", STT_NOTYPE, testelf::SHN_ABS, false, kSection, ""},
        {"SHN_ABS section symbol", STT_SECTION, testelf::SHN_ABS, false, kSection, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRun(dir, oneSymbol(c.type, c.shndx, c.badName, ET_EXEC), c.out, c.err);
    }
}

// In an executable or a shared object an STT_TLS value is an offset into the thread's block, not
// an address: the symbol is never selected, wherever its index points, so even a reserved index
// or a name outside the table ends nothing. In every other file type it is selected as before.
TEST(Selection, ThreadLocalSymbolsCountOutsideExecutablesAndSharedObjects) {
    struct Placement {
        const char* name;
        uint16_t shndx;
        bool badName;
        std::string out;  // where the symbol is selected
        std::string err;
    };
    const std::vector<Placement> placements = {
        {"in .text", 1, false, "0x1004: in [0x1000, 16] tls s + 4 (.text)\n", ""},
        {"undefined", 0, false, kSection, ""},
        {"in .note (not allocated)", 2, false, kSection, ""},
        {"one past the headers", 6, false, "", kOutOfBounds},
        {"SHN_ABS", testelf::SHN_ABS, false, "", kOutOfBounds},
        {"SHN_COMMON", testelf::SHN_COMMON, false, "", kOutOfBounds},
        {"SHN_ABS with its name out of range", testelf::SHN_ABS, true, "",
         "Error: strtab index out of range\n"},
    };
    struct FileType {
        const char* name;
        uint16_t type;
        bool selects;
    };
    const std::vector<FileType> fileTypes = {
        {"ET_EXEC", ET_EXEC, false},
        {"ET_DYN", ET_DYN, false},
        {"ET_NONE", 0, true},
        {"ET_REL", testelf::ET_REL, true},
        {"ET_CORE", testelf::ET_CORE, true},
        {"an OS-specific type", 0xFE00, true},
        {"0xFFFF", 0xFFFF, true},
        // The whole 16-bit field counts, in the host's byte order.
        {"0x0102, whose low byte is ET_EXEC", 0x0102, true},
        {"ET_EXEC as the other byte order stores it", 0x0200, true},
    };
    TempDir dir;
    for (const FileType& t : fileTypes) {
        for (const Placement& p : placements) {
            SCOPED_TRACE(std::string(t.name) + ", " + p.name);
            testelf::RawElf raw = oneSymbol(STT_TLS, p.shndx, p.badName, t.type);
            if (t.selects) {
                expectRun(dir, raw, p.out, p.err);
            } else {
                expectRun(dir, raw, kSection, "");
            }
        }
    }
}

}  // namespace
