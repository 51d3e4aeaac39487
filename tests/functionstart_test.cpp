// On ARM and MIPS bit 0 of a function symbol's value tells its instruction set (Thumb, MIPS16,
// microMIPS); the function starts at the value with that bit clear. Every other machine, and every
// other kind of symbol, keeps the value as its start.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testutil::prints;
using testutil::runTool;
using testutil::TempDir;
using testutil::toolArgs;

// Functions with odd values between even ones, data at odd addresses, two names of one
// function of which only one has the bit set, and a function whose extent ends at 2^32 only
// once the bit is cleared.
ElfImage modeBitImage(uint16_t machine) {
    ElfImage image;
    image.machine = machine;
    image.sections = {
        {.name = ".text", .addr = 0x1000, .size = 0x1000},
        {.name = ".data", .addr = 0x3000, .size = 0x100, .flags = SHF_ALLOC | testelf::SHF_WRITE},
        {.name = ".top", .addr = 0xFFFFFFF0, .size = 0x10},
    };
    image.symbols = {
        {.name = "arm_fn", .value = 0x1000, .size = 0xE0, .section = ".text"},
        {.name = "prev", .value = 0x10E1, .size = 0x20, .section = ".text"},
        {.name = "thumb", .value = 0x1101, .size = 0x20, .section = ".text"},
        {.name = "alias_odd", .value = 0x1201, .size = 0x10, .section = ".text"},
        {.name = "alias_even", .value = 0x1200, .size = 0x10, .section = ".text"},
        {.name = "odd_obj", .value = 0x3001, .size = 3, .type = STT_OBJECT, .section = ".data"},
        {.name = "odd_common", .value = 0x3011, .size = 2, .type = STT_COMMON, .section = ".data"},
        {.name = "top", .value = 0xFFFFFFF1, .size = 0x10, .section = ".top"},
    };
    return image;
}

struct Query {
    std::string address;
    std::string modeBitLine;  // on ARM and MIPS
    std::string valueLine;    // on every other machine
};

const std::vector<Query> kQueries = {
    // The first even address of a Thumb function is its first instruction, not the last byte of
    // the one before it.
    {"10ff", "0x10ff: in [0x10e0, 32] function prev + 31 (.text)",
     "0x10ff: in [0x10e1, 32] function prev + 30 (.text)"},
    {"1100", "0x1100: in [0x1100, 32] function thumb + 0 (.text)",
     "0x1100: in [0x10e1, 32] function prev + 31 (.text)"},
    {"1101", "0x1101: in [0x1100, 32] function thumb + 1 (.text)",
     "0x1101: in [0x1101, 32] function thumb + 0 (.text)"},
    {"111f", "0x111f: in [0x1100, 32] function thumb + 31 (.text)",
     "0x111f: in [0x1101, 32] function thumb + 30 (.text)"},
    {"1120", "0x1120: in [0x1000, 4096] section .text",
     "0x1120: in [0x1101, 32] function thumb + 31 (.text)"},
    // An even-mode function before them is the same everywhere.
    {"1000", "0x1000: in [0x1000, 224] function arm_fn + 0 (.text)",
     "0x1000: in [0x1000, 224] function arm_fn + 0 (.text)"},
    // Both names start at 0x1200 on ARM and MIPS, so the fixed order of equal addresses picks
    // one for the whole function: alias_odd, where its steps leave these eight records.
    {"1200", "0x1200: in [0x1200, 16] function alias_odd + 0 (.text)",
     "0x1200: in [0x1200, 16] function alias_even + 0 (.text)"},
    {"1201", "0x1201: in [0x1200, 16] function alias_odd + 1 (.text)",
     "0x1201: in [0x1201, 16] function alias_odd + 0 (.text)"},
    {"1210", "0x1210: in [0x1000, 4096] section .text",
     "0x1210: in [0x1201, 16] function alias_odd + 15 (.text)"},
    // An object and a common symbol keep their odd addresses.
    {"3000", "0x3000: in [0x3000, 256] section .data", "0x3000: in [0x3000, 256] section .data"},
    {"3001", "0x3001: in [0x3001, 3] object odd_obj + 0 (.data)",
     "0x3001: in [0x3001, 3] object odd_obj + 0 (.data)"},
    {"3004", "0x3004: in [0x3000, 256] section .data", "0x3004: in [0x3000, 256] section .data"},
    {"3010", "0x3010: in [0x3000, 256] section .data", "0x3010: in [0x3000, 256] section .data"},
    {"3012", "0x3012: in [0x3011, 2] common odd_common + 1 (.data)",
     "0x3012: in [0x3011, 2] common odd_common + 1 (.data)"},
    // 0xfffffff0 + 16 ends at 2^32; 0xfffffff1 + 16 runs past it and holds nothing.
    {"fffffff0", "0xfffffff0: in [0xfffffff0, 16] function top + 0 (.top)",
     "0xfffffff0: in [0xfffffff0, 16] section .top"},
    {"ffffffff", "0xffffffff: in [0xfffffff0, 16] function top + 15 (.top)",
     "0xffffffff: in [0xfffffff0, 16] section .top"},
};

// Each machine's file is asked all the addresses in one run, which orders the symbols, and each
// address in a run of its own, which finds it with one scan of the unordered ones.
TEST(FunctionStart, ArmAndMipsClearTheModeBitOfFunctionsOnly) {
    struct Machine {
        const char* name;
        uint16_t machine;
        bool modeBit;
    };
    const std::vector<Machine> machines = {
        {"EM_ARM", EM_ARM, true}, {"EM_MIPS", EM_MIPS, true}, {"EM_386", testelf::EM_386, false}};
    TempDir dir;
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        std::string file = dir.write(std::string(m.name) + ".elf", modeBitImage(m.machine).bytes());
        std::vector<std::string> addresses;
        std::string all;
        for (const Query& q : kQueries) {
            std::string line = (m.modeBit ? q.modeBitLine : q.valueLine) + "\n";
            EXPECT_EQ(runTool({file, q.address}), prints(line));
            addresses.push_back(q.address);
            all += line;
        }
        EXPECT_EQ(runTool(toolArgs(file, addresses)), prints(all));
    }
}

// The tie of the two names on ARM, listed the other way round: the fixed order then picks the
// other name, and still one name for every address of the function.
TEST(FunctionStart, NamesThatMeetOnceTheBitIsClearedAreATie) {
    TempDir dir;
    ElfImage image = modeBitImage(EM_ARM);
    std::swap(image.symbols[3], image.symbols[4]);
    std::string file = dir.write("swapped.elf", image.bytes());
    const std::string lines =
        "0x1200: in [0x1200, 16] function alias_even + 0 (.text)\n"
        "0x1201: in [0x1200, 16] function alias_even + 1 (.text)\n"
        "0x120f: in [0x1200, 16] function alias_even + 15 (.text)\n";
    EXPECT_EQ(runTool({file, "1200", "1201", "120f"}), prints(lines));
    std::vector<std::string> many(9, "1201");  // more than a scan serves
    std::string manyLines;
    for (std::size_t i = 0; i < many.size(); ++i)
        manyLines += "0x1201: in [0x1200, 16] function alias_even + 1 (.text)\n";
    EXPECT_EQ(runTool(toolArgs(file, many)), prints(manyLines));
}

}  // namespace
