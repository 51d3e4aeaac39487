#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "elflookup.h"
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
