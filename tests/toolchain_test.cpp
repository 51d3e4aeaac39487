// Files made by this machine's GNU toolchain while the tests run, checked against what nm says.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::runTool;
using testutil::TempDir;

RunResult run(const std::string& program, const std::vector<std::string>& args) {
    return runTool(args, {.program = program});
}

const std::vector<std::string> kCFlags = {"-m32",
                                          "-O1",
                                          "-g",
                                          "-ffreestanding",
                                          "-fno-pic",
                                          "-fno-asynchronous-unwind-tables",
                                          "-fno-stack-protector"};

std::string failure(const std::string& what, const RunResult& r) {
    if (r.status == 127 && r.err.empty()) return what + ": the program is not installed";
    return what + " fails with status " + std::to_string(r.status) + ": " + r.err;
}

// Why this machine cannot make and link a 32-bit object, or empty when it can.
std::string cannotMake32BitFiles(const TempDir& dir) {
    std::string src = dir.write("probe.c", "void _start(void) { for (;;) {} }\n");
    std::string obj = (dir.path() / "probe.o").string();
    std::vector<std::string> args = kCFlags;
    args.insert(args.end(), {"-c", src, "-o", obj});
    RunResult cc = run("gcc", args);
    if (cc.status != 0) return failure("gcc -m32 -c", cc);
    RunResult ld = run("ld", {"-m", "elf_i386", "-e", "_start", "-o", obj + ".exe", obj});
    if (ld.status != 0) return failure("ld -m elf_i386", ld);
    return "";
}

#define SKIP_WITHOUT_32_BIT_TOOLCHAIN(dir)                                                \
    if (std::string why = cannotMake32BitFiles(dir); !why.empty()) {                      \
        GTEST_SKIP() << "this machine's toolchain cannot make 32-bit ELF files: " << why; \
    }

const char* const kProgram = R"(
int counter = 1;
static const char greeting[] = "hello, world";
int table[32];
static long long wide = 5;
const int limits[4] = {1, 2, 3, 4};

__attribute__((noinline)) static int twice(int x) { return 2 * x; }

int step(int x) {
    counter += twice(x);
    wide += x;
    table[counter & 31] = (int)wide;
    return counter;
}
int advance(int x) __attribute__((alias("step")));

__attribute__((noinline, section(".text.unlikely"))) int cold(int x) { return x * limits[x & 3]; }

void _start(void) {
    for (;;) advance(greeting[counter & 7] + cold(counter));
}
)";

// A function with an untyped label inside it, which is not a symbol the tool reports and so
// does not hide the function; data and read-only data with their sizes.
const char* const kAssembly = R"(
    .text
    .globl asm_add
    .type asm_add, @function
asm_add:
    movl 4(%esp), %eax
inner_label:
    addl 8(%esp), %eax
    ret
    .size asm_add, .-asm_add

    .data
    .globl asm_word
    .type asm_word, @object
asm_word:
    .long 1, 2
    .size asm_word, 8

    .section .rodata
    .type asm_msg, @object
asm_msg:
    .asciz "from assembly"
    .size asm_msg, .-asm_msg
)";

struct NmSymbol {
    std::string name;
    uint32_t value;
    std::string type;  // FUNC, OBJECT, NOTYPE, ...
    uint32_t size;     // 0 when nm gives none
    std::string section;
};

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(' ');
    std::size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// nm's System V format: name|value|class|type|size|line|section.
std::vector<NmSymbol> nmSymbols(const std::string& text) {
    std::vector<NmSymbol> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, '|');)
            fields.push_back(trim(f));
        if (fields.size() != 7 || fields[1].empty()) continue;
        result.push_back(
            {fields[0], static_cast<uint32_t>(std::stoul(fields[1], nullptr, 16)), fields[3],
             fields[4].empty() ? 0 : static_cast<uint32_t>(std::stoul(fields[4], nullptr, 16)),
             fields[6]});
    }
    return result;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Every defined function and object with a size, at its first and its last byte, is reported
// with its start, size, name, offset and section as nm lists them.
TEST(Toolchain, LinkedProgramReportsEverySizedSymbol) {
    TempDir dir;
    SKIP_WITHOUT_32_BIT_TOOLCHAIN(dir);
    std::string cSrc = dir.write("prog.c", kProgram);
    std::string sSrc = dir.write("asm.s", kAssembly);
    std::string cObj = (dir.path() / "prog.o").string();
    std::string sObj = (dir.path() / "asm.o").string();
    std::string exe = (dir.path() / "prog").string();

    std::vector<std::string> cc = kCFlags;
    cc.insert(cc.end(), {"-c", cSrc, "-o", cObj});
    ASSERT_EQ(run("gcc", cc).status, 0);
    RunResult as = run("as", {"--32", sSrc, "-o", sObj});
    ASSERT_EQ(as.status, 0) << as.err;
    RunResult ld = run("ld", {"-m", "elf_i386", "-e", "_start", "-o", exe, cObj, sObj});
    ASSERT_EQ(ld.status, 0) << ld.err;
    RunResult nm = run("nm", {"-S", "-f", "sysv", exe});
    ASSERT_EQ(nm.status, 0) << nm.err;

    std::vector<NmSymbol> symbols = nmSymbols(nm.out);
    std::map<uint32_t, int> starts;  // how many functions and objects start at each address
    for (const NmSymbol& s : symbols) {
        if (s.type == "FUNC" || s.type == "OBJECT") ++starts[s.value];
    }
    std::vector<std::string> args = {exe};
    std::string expected;
    std::set<std::string> checked;
    for (const NmSymbol& s : symbols) {
        bool defined = s.section.find('*') == std::string::npos;  // not *UND* or *ABS*
        if ((s.type != "FUNC" && s.type != "OBJECT") || !defined || s.size == 0 ||
            starts[s.value] != 1) {
            continue;
        }
        checked.insert(s.name);
        std::string word = s.type == "FUNC" ? "function" : "object";
        for (uint32_t offset : {0u, s.size - 1}) {
            uint32_t address = s.value + offset;
            args.push_back(hex(address));
            expected += "0x" + hex(address) + ": in [0x" + hex(s.value) + ", " +
                        std::to_string(s.size) + "] " + word + " " + s.name + " + " +
                        std::to_string(offset) + " (" + s.section + ")\n";
        }
    }
    // The check means something only if nm's listing was understood.
    for (const char* name : {"counter", "greeting", "table", "wide", "limits", "twice", "cold",
                             "_start", "asm_add", "asm_word", "asm_msg"}) {
        EXPECT_TRUE(checked.count(name)) << name << " missing from nm's listing:\n" << nm.out;
    }
    EXPECT_FALSE(checked.count("step")) << "step and advance share an address";

    RunResult r = runTool(args);
    EXPECT_EQ(r, testutil::prints(expected));
}

TEST(Toolchain, CommonSymbolInARelocatableObjectEndsTheLoad) {
    TempDir dir;
    SKIP_WITHOUT_32_BIT_TOOLCHAIN(dir);
    std::string src =
        dir.write("common.c", "int shared_counter;\nint get(void) { return shared_counter; }\n");
    for (const char* flag : {"-fcommon", "-fno-common"}) {
        SCOPED_TRACE(flag);
        std::string obj = (dir.path() / "common.o").string();
        RunResult cc = run("gcc", {"-m32", "-c", flag, src, "-o", obj});
        ASSERT_EQ(cc.status, 0) << cc.err;
        RunResult r = runTool({obj, "ffffffff", "zz"});
        if (std::string(flag) == "-fcommon") {
            EXPECT_EQ(r,
                      testutil::failsWith("section of symbol shared_counter index out of bounds"));
        } else {
            // In .bss instead, the symbol has a section and the object loads.
            EXPECT_EQ(
                r, testutil::prints("0xffffffff not found\nzz: expected a hexadecimal address\n"));
        }
    }
}

// Thread-local variables in a program without a C library, so that it links wherever gcc -m32
// can make objects.
const char* const kThreadLocalProgram = R"(
__thread int tls_counter = 3;
__thread char tls_buf[0x400];
int plain = 1;

int use(int i) {
    tls_buf[i & 63] = (char)i;
    return tls_counter + tls_buf[i & 63] + plain;
}

void _start(void) {
    for (;;) use(plain);
}
)";

uint16_t fileType(const std::string& path) {
    std::string bytes = testutil::readFile(path);
    return bytes.size() < 18 ? 0
                             : static_cast<uint16_t>(static_cast<uint8_t>(bytes[16]) |
                                                     static_cast<uint8_t>(bytes[17]) << 8);
}

// The same variables in a program of the C library, whose own thread-local symbols (errno, the
// locale's) take the offsets next to them.
const char* const kThreadLocalLibcProgram = R"(
#include <stdio.h>
__thread int tls_counter = 3;
__thread char tls_buf[0x400];

int main(int argc, char** argv) {
    tls_buf[argc & 63] = argv[0][0];
    printf("%d\n", tls_counter + tls_buf[argc & 63]);
    return 0;
}
)";

// In a linked program the value of a thread-local symbol is an offset into each thread's block:
// tls_counter at 0 and tls_buf from 4 to 0x403, where a PIE keeps its headers, notes and dynamic
// symbols. Looked up there, the program answers as if it had no thread-local symbols at all: below
// the static program's first section nothing is found, and the PIE gives exactly the lines of its
// copy without them.
TEST(Toolchain, ThreadLocalSymbolsOfProgramsNameNoAddress) {
    TempDir dir;
    SKIP_WITHOUT_32_BIT_TOOLCHAIN(dir);
    std::string bare = dir.write("tls.c", kThreadLocalProgram);
    std::string libc = dir.write("tls-libc.c", kThreadLocalLibcProgram);
    const std::vector<std::string> freestanding = {"-ffreestanding", "-nostdlib"};
    struct Link {
        const char* name;
        const std::string& source;
        std::vector<std::string> flags;
        uint16_t type;
        bool belowEverySection;
    };
    // The C library's static program comes last: where its 32-bit development files are missing,
    // it is skipped after the others have run.
    const std::vector<Link> links = {
        {"PIE", bare, {"-fPIE", "-pie", "-Wl,--no-dynamic-linker"}, ET_DYN, false},
        {"static", bare, {"-fno-pic", "-static"}, ET_EXEC, true},
        {"static-libc", libc, {"-static"}, ET_EXEC, true},
    };
    for (const Link& l : links) {
        SCOPED_TRACE(l.name);
        std::string prog = (dir.path() / l.name).string();
        std::vector<std::string> cc = {"-m32", "-O1", "-fno-asynchronous-unwind-tables",
                                       "-fno-stack-protector"};
        if (&l.source == &bare) cc.insert(cc.end(), freestanding.begin(), freestanding.end());
        cc.insert(cc.end(), l.flags.begin(), l.flags.end());
        cc.insert(cc.end(), {l.source, "-o", prog});
        if (RunResult r = run("gcc", cc); r.status != 0) {
            GTEST_SKIP() << "cannot link a 32-bit " << l.name << " here: " << failure("gcc", r);
        }
        ASSERT_EQ(fileType(prog), l.type);

        RunResult nm = run("nm", {"-S", "-f", "sysv", prog});
        ASSERT_EQ(nm.status, 0) << nm.err;
        std::vector<std::string> args = {prog};
        std::string nothing;
        std::set<std::string> ours;
        for (const NmSymbol& s : nmSymbols(nm.out)) {
            if (s.type != "TLS") continue;
            if (s.name == "tls_counter" || s.name == "tls_buf") ours.insert(s.name);
            for (uint32_t address : {s.value, s.value + s.size - 1}) {
                args.push_back(hex(address));
                nothing += "0x" + hex(address) + " not found\n";
            }
        }
        ASSERT_EQ(ours.size(), 2u) << "tls_counter and tls_buf missing from nm's listing:\n"
                                   << nm.out;

        std::string plain = prog + ".notls";
        RunResult strip =
            run("objcopy", {"--strip-symbol=tls_counter", "--strip-symbol=tls_buf", prog, plain});
        ASSERT_EQ(strip.status, 0) << strip.err;
        std::vector<std::string> plainArgs = args;
        plainArgs[0] = plain;
        RunResult without = runTool(plainArgs);
        ASSERT_EQ(without.status, 0) << without.err;

        RunResult r = runTool(args);
        EXPECT_EQ(r, testutil::prints(l.belowEverySection ? nothing : without.out));
    }
}

// In a relocatable object a thread-local symbol is reported at its offset in its section, like
// every other symbol there.
TEST(Toolchain, ThreadLocalSymbolOfARelocatableObjectIsReported) {
    TempDir dir;
    SKIP_WITHOUT_32_BIT_TOOLCHAIN(dir);
    std::string src = dir.write("tls.c", "__thread char tls_buf[0x400];\n");
    std::string obj = (dir.path() / "tls.o").string();
    RunResult cc = run("gcc", {"-m32", "-c", src, "-o", obj});
    ASSERT_EQ(cc.status, 0) << cc.err;
    RunResult r = runTool({obj, "0", "3ff", "400"});
    EXPECT_EQ(r, testutil::prints("0x0: in [0x0, 1024] tls tls_buf + 0 (.tbss)\n"
                                  "0x3ff: in [0x0, 1024] tls tls_buf + 1023 (.tbss)\n"
                                  "0x400 not found\n"));
}

// An x86 reset vector: 16 bytes at 0xfffffff0, ending exactly at 2^32, hold their addresses as a
// symbol and, without the symbol, as a section.
TEST(Toolchain, ResetVectorAtTheTopOfTheAddressSpace) {
    TempDir dir;
    SKIP_WITHOUT_32_BIT_TOOLCHAIN(dir);
    std::string src = dir.write("reset.s", R"(
    .section .reset, "ax"
    .globl reset_vector
    .type reset_vector, @function
reset_vector:
    cli
    jmp _start
    .fill 16 - (. - reset_vector), 1, 0xf4
    .size reset_vector, . - reset_vector

    .text
    .globl _start
    .type _start, @function
_start:
    hlt
    jmp _start
    .size _start, . - _start
)");
    std::string obj = (dir.path() / "reset.o").string();
    std::string exe = (dir.path() / "reset").string();
    std::string bare = exe + ".nosym";
    RunResult as = run("as", {"--32", src, "-o", obj});
    ASSERT_EQ(as.status, 0) << as.err;
    RunResult ld = run("ld", {"-m", "elf_i386", "--section-start=.reset=0xfffffff0", "-e", "_start",
                              "-o", exe, obj});
    ASSERT_EQ(ld.status, 0) << ld.err;
    RunResult strip = run("objcopy", {"--strip-symbol=reset_vector", exe, bare});
    ASSERT_EQ(strip.status, 0) << strip.err;

    RunResult r = runTool({exe, "ffffffef", "fffffff0", "ffffffff", "0"});
    EXPECT_EQ(
        r, testutil::prints("0xffffffef not found\n"
                            "0xfffffff0: in [0xfffffff0, 16] function reset_vector + 0 (.reset)\n"
                            "0xffffffff: in [0xfffffff0, 16] function reset_vector + 15 (.reset)\n"
                            "0x0 not found\n"));

    r = runTool({bare, "fffffff0", "ffffffff"});
    EXPECT_EQ(r, testutil::prints("0xfffffff0: in [0xfffffff0, 16] section .reset\n"
                                  "0xffffffff: in [0xfffffff0, 16] section .reset\n"));
}

// A small Cortex-M firmware: a vector table, handlers, a static helper, a literal pool after
// almost every function, and a function in a section of its own.
const char* const kFirmware = R"(
extern unsigned _stack;
unsigned crc_state;
static const unsigned char crc_table[16] = {0, 29, 58, 39, 116, 105, 78, 83,
                                            232, 245, 210, 207, 156, 129, 166, 187};
__attribute__((noinline)) static unsigned crc_mix(unsigned x) {
    return (x >> 4) ^ crc_table[x & 15];
}
void crc_init(void) { crc_state = 0xffffffffu; }
unsigned crc_step(unsigned char b) {
    crc_state = crc_mix(crc_mix(crc_state ^ b));
    return crc_state;
}
void SysTick_Handler(void) { crc_step(7); }
__attribute__((section(".ramfunc"), noinline)) void flash_wait(volatile unsigned* r) {
    while (*r & 1) {}
}
void Reset_Handler(void) {
    crc_init();
    for (;;) { SysTick_Handler(); flash_wait((volatile unsigned*)0x40022000); }
}
__attribute__((section(".isr_vector"), used)) void (*const vectors[])(void) = {
    (void (*)(void))&_stack, Reset_Handler, 0, 0, SysTick_Handler};
)";

// ARM7 code where ARM functions (even values) call Thumb ones (odd values) and back.
const char* const kArmHalf = R"(
int thumb_sum(const int* p, int n);
__attribute__((noinline)) int arm_scale(int x) { return x * 5 + 3; }
int arm_total(const int* p, int n) { return arm_scale(thumb_sum(p, n)); }
void reset(void) {
    static int data[4] = {1, 2, 3, 4};
    for (;;) data[0] = arm_total(data, 4);
}
)";
const char* const kThumbHalf = R"(
int arm_scale(int x);
int thumb_sum(const int* p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += arm_scale(p[i]);
    return s;
}
)";

// Why the GNU ARM embedded toolchain cannot be run here, or empty when it can.
std::string armToolchainMissing() {
    for (const char* tool : {"arm-none-eabi-gcc", "arm-none-eabi-objdump", "arm-none-eabi-nm"}) {
        RunResult r = run(tool, {"--version"});
        if (r.status != 0) return failure(tool, r);
    }
    return "";
}

#define SKIP_WITHOUT_ARM_TOOLCHAIN()                                                              \
    if (std::string why = armToolchainMissing(); !why.empty()) {                                  \
        GTEST_SKIP() << "the GNU ARM embedded toolchain (Debian: gcc-arm-none-eabi) is missing: " \
                     << why;                                                                      \
    }

struct Placed {
    uint32_t address;
    std::string symbol;
    uint32_t offset;
};

// objdump -d --prefix-addresses: "00008014 <crc_init+0x2> ldr r3, [pc, #8]", one line for each
// instruction and each word of a literal pool, with the symbol objdump places it in.
std::vector<Placed> placedInstructions(const std::string& text) {
    std::vector<Placed> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::size_t open = line.find(" <");
        std::size_t close = line.find('>', open);
        if (open == std::string::npos || close == std::string::npos ||
            line.find_first_not_of("0123456789abcdef") != open) {
            continue;
        }
        std::string place = line.substr(open + 2, close - open - 2);
        std::size_t plus = place.rfind("+0x");
        result.push_back({static_cast<uint32_t>(std::stoul(line.substr(0, open), nullptr, 16)),
                          place.substr(0, plus),
                          plus == std::string::npos ? 0u
                                                    : static_cast<uint32_t>(std::stoul(
                                                          place.substr(plus + 3), nullptr, 16))});
    }
    return result;
}

// How many function symbols have an odd value, as the file holds it (readelf shows it raw).
int oddFunctionValues(const std::string& file) {
    RunResult r = run("readelf", {"-sW", file});
    EXPECT_EQ(r.status, 0) << r.err;
    int odd = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string num, value, size, type;
        if (fields >> num >> value >> size >> type && type == "FUNC" &&
            (std::stoul(value, nullptr, 16) & 1) != 0) {
            ++odd;
        }
    }
    return odd;
}

// Every address that objdump disassembles inside a function's extent is answered with that
// function, its start and size as nm gives them, and the offset objdump shows. Names that share
// a start are left out: objdump and the tool may each pick another of them.
void expectEveryInstructionInItsFunction(const std::string& exe, const std::string& lookedUp) {
    RunResult dump = run("arm-none-eabi-objdump", {"-d", "--prefix-addresses", exe});
    ASSERT_EQ(dump.status, 0) << dump.err;
    RunResult nm = run("arm-none-eabi-nm", {"-S", "-f", "sysv", exe});
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::map<std::string, NmSymbol> functions;
    std::map<uint32_t, int> starts;
    for (const NmSymbol& s : nmSymbols(nm.out)) {
        if (s.type == "FUNC" || s.type == "OBJECT") ++starts[s.value];
        if (s.type == "FUNC" && s.size != 0) functions[s.name] = s;
    }
    std::vector<std::string> args = {lookedUp};
    std::string expected;
    std::set<std::string> seen;
    for (const Placed& p : placedInstructions(dump.out)) {
        auto f = functions.find(p.symbol);
        if (f == functions.end() || p.offset >= f->second.size || starts[f->second.value] != 1)
            continue;
        const NmSymbol& s = f->second;
        ASSERT_EQ(s.value + p.offset, p.address) << p.symbol;
        seen.insert(s.name);
        args.push_back(hex(p.address));
        expected += "0x" + hex(p.address) + ": in [0x" + hex(s.value) + ", " +
                    std::to_string(s.size) + "] function " + s.name + " + " +
                    std::to_string(p.offset) + " (" + s.section + ")\n";
    }
    for (const auto& [name, s] : functions) {
        EXPECT_TRUE(seen.count(name) || starts[s.value] != 1)
            << name << " has no instruction in objdump's listing:\n"
            << dump.out;
    }
    EXPECT_EQ(runTool(args), testutil::prints(expected));
}

TEST(Toolchain, ArmProgramsAnswerEveryInstructionWithItsFunction) {
    SKIP_WITHOUT_ARM_TOOLCHAIN();
    TempDir dir;
    std::string firmware = dir.write("firmware.c", kFirmware);
    std::string armHalf = dir.write("arm.c", kArmHalf);
    std::string thumbHalf = dir.write("thumb.c", kThumbHalf);
    struct Build {
        const char* name;
        std::vector<std::string> steps;  // the compiler's arguments; the output comes last
        bool evenFunctions;              // whether some functions are ARM code
    };
    const std::string common = "-nostdlib";
    const std::vector<Build> builds = {
        {"cortex-m0",
         {"-mcpu=cortex-m0", "-mthumb", "-O1", common, "-e", "Reset_Handler", firmware},
         false},
        {"cortex-m4",
         {"-mcpu=cortex-m4", "-mthumb", "-O2", common, "-e", "Reset_Handler", firmware},
         false},
        {"cortex-m33",
         {"-mcpu=cortex-m33", "-mthumb", "-Os", common, "-e", "Reset_Handler", firmware},
         false},
        {"arm7tdmi",
         {"-mcpu=arm7tdmi", "-mthumb-interwork", "-O1", common, "-e", "reset", "-marm", armHalf,
          "-mthumb", thumbHalf},
         true},
    };
    for (const Build& b : builds) {
        SCOPED_TRACE(b.name);
        std::string exe = (dir.path() / b.name).string();
        std::vector<std::string> cc = b.steps;
        cc.insert(cc.end(), {"-o", exe});
        RunResult made = run("arm-none-eabi-gcc", cc);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_GT(oddFunctionValues(exe), 0) << "no Thumb function to look up";
        expectEveryInstructionInItsFunction(exe, exe);
    }
}

// GNU ld gives every ARM PIE and shared library a typed absolute _DYNAMIC, which ends the load. A
// copy without it and _GLOBAL_OFFSET_TABLE_ keeps every other symbol and answers every
// instruction as the original's listing places it, whether the target's objcopy made it or the
// host's. The host's reads a foreign machine's file only as plain elf32-little, and writes such a
// copy with e_machine 0 unless told the machine again.
TEST(Toolchain, ArmPositionIndependentFilesLoadOnceDynamicIsStripped) {
    SKIP_WITHOUT_ARM_TOOLCHAIN();
    TempDir dir;
    std::string firmware = dir.write("firmware.c", kFirmware);
    struct Link {
        const char* name;
        std::vector<std::string> flags;
    };
    const std::vector<Link> links = {
        {"pie", {"-fPIE", "-pie", "-e", "Reset_Handler"}},
        {"shared", {"-fPIC", "-shared"}},
    };
    struct Copier {
        const char* program;
        std::vector<std::string> flags;
    };
    const std::vector<Copier> copiers = {
        {"objcopy", {"-I", "elf32-little", "-O", "elf32-little", "--alt-machine-code=40"}},
        {"arm-none-eabi-objcopy", {}},
    };
    for (const Link& l : links) {
        SCOPED_TRACE(l.name);
        std::string file = (dir.path() / l.name).string();
        std::vector<std::string> cc = {"-mcpu=cortex-m4", "-mthumb", "-O1", "-nostdlib"};
        cc.insert(cc.end(), l.flags.begin(), l.flags.end());
        cc.insert(cc.end(), {firmware, "-o", file});
        RunResult made = run("arm-none-eabi-gcc", cc);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(runTool({file, "0"}),
                  testutil::failsWith("section of symbol _DYNAMIC index out of bounds"));
        for (const Copier& c : copiers) {
            SCOPED_TRACE(c.program);
            std::string copy = file + "." + c.program;
            std::vector<std::string> args = c.flags;
            args.insert(args.end(), {"--strip-symbol=_DYNAMIC",
                                     "--strip-symbol=_GLOBAL_OFFSET_TABLE_", file, copy});
            RunResult copied = run(c.program, args);
            ASSERT_EQ(copied.status, 0) << copied.err;
            expectEveryInstructionInItsFunction(file, copy);
        }
    }
}

TEST(Toolchain, SixtyFourBitObjectIsRefused) {
    TempDir dir;
    std::string src = dir.write("wide.c", "int get(void) { return 64; }\n");
    std::string obj = (dir.path() / "wide.o").string();
    RunResult cc = run("gcc", {"-m64", "-c", src, "-o", obj});
    if (cc.status != 0)
        GTEST_SKIP() << "cannot make a 64-bit object here: " << failure("gcc -m64 -c", cc);
    RunResult r = runTool({obj, "0"});
    EXPECT_EQ(r, testutil::failsWith("only 32-bit ELF files are supported"));
}

}  // namespace
