// The symbol selection reads a symbol's section straight from the headers for an index below their
// count; an index at or past the count must still end the load with section()'s error, with few
// addresses (where the load may skip the ordering) as with many.
#include <gtest/gtest.h>

#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testutil::runTool;
using testutil::TempDir;

TEST(Selection, SectionIndexOfEverySelectedKind) {
    // Sections: 1 .text, 2 .note (not allocated), then .symtab 3, .strtab 4, .shstrtab 5: 6
    // headers.
    struct Case {
        const char* name;
        int32_t type;
        uint16_t shndx;
        bool badName;
        std::string out;
        std::string err;
    };
    const std::string found = "0x1004: in [0x1000, 16] function s + 4 (.text)\n";
    const std::string section = "0x1004: in [0x1000, 4096] section .text\n";
    const std::vector<Case> cases = {
        {"in .text", STT_FUNC, 1, false, found, ""},
        {"last header (.shstrtab, not allocated)", STT_FUNC, 5, false, section, ""},
        {"in .note (not allocated)", STT_FUNC, 2, false, section, ""},
        {"undefined", STT_FUNC, 0, false, section, ""},
        {"one past the headers", STT_FUNC, 6, false, "",
         "Error: section of symbol s index out of bounds\n"},
        {"SHN_ABS object", STT_OBJECT, testelf::SHN_ABS, false, "",
         "Error: section of symbol s index out of bounds\n"},
        {"SHN_COMMON tls", STT_TLS, testelf::SHN_COMMON, false, "",
         "Error: section of symbol s index out of bounds\n"},
        {"SHN_ABS with its name out of range", STT_FUNC, testelf::SHN_ABS, true, "",
         "Error: strtab index out of range\n"},
        {"SHN_ABS of an unknown type", STT_NOTYPE, testelf::SHN_ABS, false, section, ""},
        {"SHN_ABS section symbol", STT_SECTION, testelf::SHN_ABS, false, section, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image;
        image.sections = {{.name = ".text", .addr = 0x1000, .size = 0x1000},
                          {.name = ".note", .size = 0x10, .flags = 0}};
        image.symbols = {
            {.name = "s", .value = 0x1000, .size = 16, .type = c.type, .shndx = c.shndx}};
        testelf::RawElf raw = image.layout();
        if (c.badName) raw.symbol("s").st_name = 0x10000;
        std::string elf = dir.write("sel.elf", raw.bytes());
        for (std::vector<std::string> args :
             {std::vector<std::string>{elf, "1004"}, std::vector<std::string>(11, "1004")}) {
            args[0] = elf;
            auto r = runTool(args);
            std::string out;
            for (std::size_t i = 1; i < args.size() && !c.out.empty(); ++i)
                out += c.out;
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        }
    }
}

}  // namespace
