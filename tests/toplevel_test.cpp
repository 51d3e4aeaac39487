#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "elflookup.h"
#include "elfwriter.h"
#include "output.h"
#include "stream.h"
#include "testutil.h"

namespace {

using testutil::failsWith;
using testutil::runTool;

std::string readAll(std::FILE* f) {
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;)
        s.push_back(static_cast<char>(c));
    return s;
}

// Each kind of error ends the run with its message on one line and status 1.
TEST(TopLevel, EveryKindOfErrorGivesOneLineAndStatusOne) {
    struct Case {
        const char* name;
        std::function<int()> body;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"program error", []() -> int { throw Error("bad ELF magic number"); },
         "Error: bad ELF magic number\n"},
        {"file error", []() -> int { throw OpenException("/no/such"); },
         "Error: Cannot open or create file '/no/such'\n"},
        {"read error", []() -> int { throw ReadException(); },
         "Error: not enough data in stream\n"},
        {"our out of memory", []() -> int { throw OutOfMemoryException(); },
         "Error: Out of memory\n"},
        {"library out of memory", []() -> int { throw std::bad_alloc(); },
         "Error: Out of memory\n"},
        {"stdio", []() -> int { throw StdioException("No space left on device"); },
         "Error: No space left on device\n"},
        {"other standard exception", []() -> int { throw std::runtime_error("odd"); },
         "Error: odd\n"},
        {"anything else", []() -> int { throw 42; }, "Error: unknown error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* err = std::tmpfile();
        EXPECT_EQ(elflookup::reportErrors(c.body, err), 1);
        EXPECT_EQ(readAll(err), c.line);
        std::fclose(err);
    }
}

TEST(TopLevel, StatusOfBodyPassesThrough) {
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(elflookup::reportErrors([] { return 0; }, err), 0);
    EXPECT_EQ(elflookup::reportErrors([] { return 1; }, err), 1);
    EXPECT_EQ(readAll(err), "");
    std::fclose(err);
}

// What the top level does with the output once the body has returned: a write that fails only when
// the buffer goes out, or only at the close, is an error like a failed line.
TEST(TopLevel, OutputThatFailsAtTheEndIsAnError) {
    const std::string lines = "0x10 not found\n0x20 not found\n";
    struct Case {
        const char* name;
        std::size_t room;
        bool closeFails;
        elflookup::OutputEnd end;
        std::string err;
        int status;
        std::string taken;
        bool closed;  // only a run that got as far as the end closes; else the exit flushes
    };
    using elflookup::OutputEnd;
    const std::vector<Case> cases = {
        {"flushed whole", 1000, false, OutputEnd::Flush, "", 0, lines, false},
        {"the flush cut short", 20, false, OutputEnd::Flush, "Error: No space left on device\n", 1,
         lines.substr(0, 20), false},
        {"the flush cut short, before the close", 20, false, OutputEnd::Close,
         "Error: No space left on device\n", 1, lines.substr(0, 20), false},
        {"closed whole", 1000, false, OutputEnd::Close, "", 0, lines, true},
        {"the close fails", 1000, true, OutputEnd::Close, "Error: Input/output error\n", 1, lines,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::CappedSink sink{c.room, "", _IOFBF, c.closeFails};
        std::FILE* out = sink.open();
        ASSERT_NE(out, nullptr);
        std::FILE* err = std::tmpfile();
        int status = elflookup::reportErrors(
            [&] {
                writeLine(out, "0x%x not found", {0x10u});
                writeLine(out, "0x%x not found", {0x20u});
                return 0;
            },
            err, out, c.end);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(readAll(err), c.err);
        std::fclose(err);
        EXPECT_EQ(sink.closed, c.closed);
        if (!sink.closed) std::fclose(out);
        EXPECT_EQ(sink.taken, c.taken);
    }
}

// A message that names a symbol holds a view of its name in the run's table, and the top level
// writes it once main has left: the table must still be there (the sanitizer run would see it
// gone), and the bytes are those of the message made whole.
TEST(TopLevel, MessageNamingASymbolOutlivesTheRun) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        std::string symbolName;
        uint16_t shndx;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a plain name", "v", testelf::SHN_ABS, "section of symbol v index out of bounds"},
        {"a name with bytes to escape", "a\nb\x1b", testelf::SHN_COMMON,
         "section of symbol a\\x0ab\\x1b index out of bounds"},
        {"a name longer than the writer's buffer", std::string(20000, 'n') + "\t", testelf::SHN_ABS,
         "section of symbol " + std::string(20000, 'n') + "\\x09 index out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testelf::ElfImage image = testelf::baseImage();
        image.symbols[1].name = c.symbolName;
        image.symbols[1].shndx = c.shndx;
        std::string path = dir.write("named.elf", image.bytes());
        std::FILE* err = std::tmpfile();
        std::string made;
        int status = elflookup::reportErrors(
            [&] {
                const char* args[] = {"elflookup", path.c_str(), "1000"};
                return elflookup::main(args);
            },
            err);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(readAll(err), "Error: " + c.message + "\n");
        std::fclose(err);
        // The same error made whole, as in-process callers take it.
        ElfSymTab table;
        try {
            table.parseFile(path);
            ADD_FAILURE() << "the file loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
}

TEST(TopLevel, EmptyArgumentListNamesTheIndex) {
    try {
        elflookup::main({});
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "argument index 0 is out of range: the argument list is empty");
    }
}

TEST(CommandLine, UsageLines) {
    struct Case {
        std::string argv0;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"./x", "usage: ./x <ELF file> [hexaddr1 ... hexaddrN]\n"},
        {"", "usage:  <ELF file> [hexaddr1 ... hexaddrN]\n"},
        {"--help", "usage: --help <ELF file> [hexaddr1 ... hexaddrN]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0);
        EXPECT_EQ(runTool({}, {.argv0 = c.argv0}), (testutil::Outcome{c.out, "", 1}));
    }
}

TEST(CommandLine, UsageLineThatCannotBeWrittenIsAnError) {
    EXPECT_EQ(runTool({}, {.argv0 = "./x", .stdoutPath = "/dev/full"}),
              failsWith("No space left on device"));
}

}  // namespace
