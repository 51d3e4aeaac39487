#include <gtest/gtest.h>

#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::ElfSpec;
using testelf::RawElf;
using testutil::runTool;
using testutil::TempDir;

// .text and .data, f and g in .text, v in .data, u undefined.
ElfSpec reportTable() {
    ElfSpec spec;
    spec.sections = {
        {.name = ".text", .addr = 0x1000, .size = 0x1000},
        {.name = ".data", .addr = 0x3000, .size = 0x100, .flags = SHF_ALLOC | testelf::SHF_WRITE},
        {.name = ".comment", .size = 0x20, .flags = 0},
    };
    spec.symbols = {
        {.name = "f", .value = 0x1000, .size = 0x100, .type = STT_FUNC, .section = ".text"},
        {.name = "g", .value = 0x1200, .size = 0, .type = STT_FUNC, .section = ".text"},
        {.name = "v", .value = 0x3000, .size = 4, .type = STT_OBJECT, .section = ".data"},
        {.name = "u", .value = 0x3010, .size = 0x10, .type = STT_FUNC},
    };
    return spec;
}

TEST(Report, EachKindOfLine) {
    TempDir dir;
    std::string elf = dir.write("table.elf", reportTable().bytes());
    auto r = runTool({elf, "1000", "10ff", "1100", "1200", "1234", "3002", "3014", "2000", "fff", "0",
                      "ffffffff"});
    EXPECT_EQ(r.out,
              "0x1000: in [0x1000, 256] function f + 0 (.text)\n"
              "0x10ff: in [0x1000, 256] function f + 255 (.text)\n"
              "0x1100: in [0x1000, 4096] section .text\n"
              "0x1200: in [0x1000, 4096] section .text\n"
              "0x1234: in [0x1000, 4096] section .text\n"
              "0x3002: in [0x3000, 4] object v + 2 (.data)\n"
              "0x3014: in [0x3000, 256] section .data\n"
              "0x2000 not found\n"
              "0xfff not found\n"
              "0x0 not found\n"
              "0xffffffff not found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
