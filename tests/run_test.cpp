#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crew.h"
#include "elfwriter.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testutil::failsWith;
using testutil::prints;
using testutil::runTool;
using testutil::TempDir;
using testutil::toolArgs;

// The base image: f at 0x1000 in .text gives each kind of line.
std::string smallFile(const TempDir& dir) {
    return dir.write("small.elf", testelf::baseImage().bytes());
}

const std::string kBad = ": expected a hexadecimal address\n";

// The file and count arguments that take turns: a bad one and an address in f; and their lines.
struct Alternating {
    std::vector<std::string> args;
    std::string expected;
};
Alternating alternating(const std::string& elf, int count) {
    Alternating a{{elf}, ""};
    for (int i = 0; i < count; ++i) {
        a.args.push_back(i % 2 ? "100f" : "g");
        a.expected += i % 2 ? "0x100f: in [0x1000, 256] function f + 15 (.text)\n" : "g" + kBad;
    }
    return a;
}

TEST(Run, OneLinePerAddressArgumentInOrder) {
    struct Case {
        std::string name;
        std::vector<std::string> addresses;
        std::string out;
    };
    std::string longArg(40000, 'z');
    longArg[32765] = 'L';
    const std::vector<Case> cases = {
        {"no addresses", {}, ""},
        {"good, bad, good",
         {"1000", "zz", "2000"},
         "0x1000: in [0x1000, 256] function f + 0 (.text)\nzz" + kBad + "0x2000 not found\n"},
        {"every argument malformed",
         {"zz", "x10", "-", "--help", "- 1"},
         "zz" + kBad + "x10" + kBad + "-" + kBad + "--help" + kBad + "- 1" + kBad},
        {"empty and blank arguments", {"", "   ", "\t\n"}, kBad + "   " + kBad + "\t\n" + kBad},
        {"a malformed argument is echoed byte for byte", {"\xff\x80z%s%d"}, "\xff\x80z%s%d" + kBad},
        {"a malformed argument longer than 32766 bytes",
         {longArg},
         longArg.substr(0, 32766) + kBad},
        {"a long argument that starts with digits",
         {"100f" + longArg},
         "0x100f: in [0x1000, 256] function f + 15 (.text)\n"},
        {"addresses read like %x",
         {"-1", "-a", "123456789", "0x", "  0X100A", "+100b", "-fffff000"},
         "0xffffffff not found\n0xfffffff6 not found\n0xffffffff not found\n0x0 not found\n"
         "0x100a: in [0x1000, 256] function f + 10 (.text)\n"
         "0x100b: in [0x1000, 256] function f + 11 (.text)\n"
         "0x1000: in [0x1000, 256] function f + 0 (.text)\n"},
    };
    TempDir dir;
    std::string elf = smallFile(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTool(toolArgs(elf, c.addresses)), prints(c.out));
    }
}

// Lines that standard output does not take end the run with the system's text for the error,
// whether the loss shows at a write or only when the buffer is written out at the end.
TEST(Run, StandardOutputThatTakesNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> addresses;
        std::string err;
        int status;
    };
    std::vector<std::string> many(3000, "1000");  // far more than one buffer of lines
    const std::vector<Case> cases = {
        {"no line, nothing lost", {}, "", 0},
        {"one report line", {"1000"}, "Error: No space left on device\n", 1},
        {"one bad-argument line", {"zz"}, "Error: No space left on device\n", 1},
        {"more lines than a buffer holds", many, "Error: No space left on device\n", 1},
    };
    TempDir dir;
    std::string elf = smallFile(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTool(toolArgs(elf, c.addresses), {.stdoutPath = "/dev/full"}),
                  (testutil::Outcome{"", c.err, c.status}));
    }

    // A load that fails writes no line, so only its own error is told.
    EXPECT_EQ(runTool({dir.write("bad.elf", "short"), "1000"}, {.stdoutPath = "/dev/full"}),
              failsWith("not enough data in stream"));
}

// A standard output that was never open: a run with no line to write loses nothing and passes, as
// before standard output was closed at the end; a line to write fails as any failed write does.
TEST(Run, StandardOutputNeverOpen) {
    TempDir dir;
    std::string elf = smallFile(dir);
    auto closed = [&](std::vector<std::string> addresses) {
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >&-", testutil::toolPath(), elf};
        args.insert(args.end(), addresses.begin(), addresses.end());
        return runTool(args, {.program = "sh"});
    };
    EXPECT_EQ(closed({}), prints(""));
    EXPECT_EQ(closed({"1000"}), failsWith("Bad file descriptor"));
}

// A file that takes all of a line but its final newline: the lost byte is reported like any other.
TEST(Run, StandardOutputThatLosesTheLastNewline) {
    const std::string line = "0x1000: in [0x1000, 256] function f + 0 (.text)\n";
    TempDir dir;
    std::string outPath = (dir.path() / "out.txt").string();
    auto r = runTool({smallFile(dir), "1000"},
                     {.stdoutPath = outPath, .fileSizeLimit = line.size() - 1});
    r.out = testutil::readFile(outPath);
    EXPECT_EQ(r,
              (testutil::Outcome{line.substr(0, line.size() - 1), "Error: File too large\n", 1}));
}

// On a line-buffered standard output (a terminal, or stdbuf -oL as here) each line is written out
// at its newline, and a write that fails there is told like any other: exactly the bytes the file
// took, the message, status 1.
TEST(Run, LineBufferedOutputThatRunsOutOfRoom) {
    if (std::system("command -v stdbuf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no stdbuf";
    TempDir dir;
    std::string elf = smallFile(dir);
    const std::vector<std::string> addresses = {"1000", "10ff", "zz", "2000", "1010"};
    const std::string all =
        "0x1000: in [0x1000, 256] function f + 0 (.text)\n"
        "0x10ff: in [0x1000, 256] function f + 255 (.text)\n"
        "zz" +
        kBad +
        "0x2000 not found\n"
        "0x1010: in [0x1000, 256] function f + 16 (.text)\n";
    const std::size_t lastLine = all.rfind('\n', all.size() - 2) + 1;
    struct Case {
        const char* name;
        std::size_t limit;
    };
    const std::vector<Case> cases = {
        {"room for every line but the last", lastLine},
        {"one byte short", all.size() - 1},
        {"inside the second line", 60},
        {"inside the first line", 30},  // the message itself needs room, in its own file
    };
    std::vector<std::string> args = {"-oL", testutil::toolPath(), elf};
    args.insert(args.end(), addresses.begin(), addresses.end());
    // stdbuf preloads its library, which an AddressSanitizer build must be told to accept.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                              (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    std::string outPath = (dir.path() / "out.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runTool(args, {.stdoutPath = outPath,
                                .program = "stdbuf",
                                .env = {asanOptions},
                                .fileSizeLimit = c.limit});
        r.out = testutil::readFile(outPath);
        EXPECT_EQ(r, (testutil::Outcome{all.substr(0, c.limit), "Error: File too large\n", 1}));
    }
    auto r = runTool(args, {.stdoutPath = outPath, .program = "stdbuf", .env = {asanOptions}});
    r.out = testutil::readFile(outPath);
    EXPECT_EQ(r, prints(all));
}

// Standard output to a file keeps every line, in order, however many there are.
TEST(Run, EveryLineReachesAFile) {
    TempDir dir;
    const auto [args, expected] = alternating(smallFile(dir), 2000);
    std::string outPath = (dir.path() / "out.txt").string();
    auto r = runTool(args, {.stdoutPath = outPath});
    r.out = testutil::readFile(outPath);
    EXPECT_EQ(r, prints(expected));
}

// The addresses are looked up in address order but answered in argument order: shuffled, repeated
// and interleaved with bad arguments, over every byte of the address, each line is its own.
TEST(Run, ManyAddressesInAnyOrderKeepTheirLines) {
    TempDir dir;
    ElfImage image;
    image.sections = {{.name = ".text", .addr = 0x1000, .size = 0x1000},
                      {.name = ".rom", .addr = 0xfffff000, .size = 0x800}};
    image.symbols = {
        {.name = "f", .value = 0x1000, .size = 0x10, .type = STT_FUNC, .section = ".text"},
        {.name = "g", .value = 0x1800, .size = 0x20, .type = STT_OBJECT, .section = ".text"},
        {.name = "h", .value = 0xfffff100, .size = 0x100, .type = STT_FUNC, .section = ".rom"}};
    std::string elf = dir.write("many.elf", image.bytes());

    auto hex = [](uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", v);
        return std::string(text);
    };
    auto line = [&](uint32_t a) -> std::string {
        std::string at = "0x" + hex(a) + ": in ";
        auto symbol = [&](uint32_t start, uint32_t size, const char* what, uint32_t section) {
            return at + "[0x" + hex(start) + ", " + std::to_string(size) + "] " + what + " + " +
                   std::to_string(a - start) + (section ? " (.rom)\n" : " (.text)\n");
        };
        if (a - 0x1000 < 0x10) return symbol(0x1000, 0x10, "function f", 0);
        if (a - 0x1800 < 0x20) return symbol(0x1800, 0x20, "object g", 0);
        if (a - 0xfffff100 < 0x100) return symbol(0xfffff100, 0x100, "function h", 1);
        if (a - 0x1000 < 0x1000) return at + "[0x1000, 4096] section .text\n";
        if (a - 0xfffff000 < 0x800) return at + "[0xfffff000, 2048] section .rom\n";
        return "0x" + hex(a) + " not found\n";
    };

    std::vector<std::string> args = {elf};
    std::string expected;
    uint32_t state = 12345;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1103515245u + 12345u;
        uint32_t pick = state >> 16;
        uint32_t a;
        switch (pick % 5) {
            case 0:
                a = 0x1000 + pick % 0x1100;
                break;
            case 1:
                a = 0xfffff000 + pick % 0x1000;
                break;
            case 2:
                a = state ^ (state << 13);
                break;
            case 3:
                a = 0x1800 + pick % 4;
                break;  // long runs of one address
            default:
                a = pick % 0x40 == 0 ? 0 : 0x1000 + (pick % 0x20);
                break;
        }
        if (pick % 97 == 0) {
            args.push_back(std::string("q") + std::to_string(i));
            expected += args.back() + kBad;
        } else {
            args.push_back(hex(a));
            expected += line(a);
        }
    }
    std::string outPath = (dir.path() / "out.txt").string();
    auto r = runTool(args, {.stdoutPath = outPath});
    r.out = testutil::readFile(outPath);
    EXPECT_EQ(r, prints(expected));
}

// Many lines on several CPUs take threads and memory for them, which a limit may refuse: a run that
// fits on one CPU must not fail on several for their sake, whichever of them the limit refuses.
TEST(Run, ManyLinesUnderAnAddressSpaceLimitAsOnOneCpu) {
    if (ordering_detail::affinityCpus() < 2)
        GTEST_SKIP() << "one CPU: the lines are made on one thread";
    TempDir dir;
    const Alternating many = alternating(smallFile(dir), 20000);
    const testutil::Outcome expected = prints(many.expected);
    constexpr unsigned long kMiB = 1 << 20;
    auto run = [&](unsigned long mib, bool oneCpu) {
        return runTool(many.args, {.addressSpaceLimit = mib * kMiB, .oneCpu = oneCpu});
    };
    // The least limit the run fits in on one CPU, to the MiB.
    unsigned long low = 0, high = 1024;
    if (run(high, true) != expected)
        GTEST_SKIP() << "the tool does not run under a limit of " << high
                     << " MiB (a sanitizer's reservations)";
    while (high - low > 1) {
        unsigned long mid = (low + high) / 2;
        (run(mid, true) == expected ? high : low) = mid;
    }
    // Up to room for the stacks of every thread the lines could have, and more.
    for (unsigned long mib = high; mib < high + 128; ++mib)
        EXPECT_EQ(run(mib, false), expected) << "under " << mib << " MiB";
}

}  // namespace
