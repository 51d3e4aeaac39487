#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "exception.h"
#include "output.h"

namespace {

std::string render(std::string_view format, std::initializer_list<LineValue> values) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    writeLine(out, format, values);
    std::fclose(out);
    std::string result(buffer, size);
    std::free(buffer);
    return result;
}

TEST(OutputLine, RendersConversionsInOrder) {
    struct Case {
        const char* name;
        std::string format;
        std::vector<LineValue> values;
        std::string expected;
    };
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
    const std::vector<Case> cases = {
        {"zero", "0x%x %d", {0u, 0u}, "0x0 0\n"},
        {"largest", "0x%x %d", {0xFFFFFFFFu, 0xFFFFFFFFu}, "0xffffffff 4294967295\n"},
        {"unsigned decimal", "%d", {0x80000000u}, "2147483648\n"},
        {"lower-case hex", "%x", {0xABCDEFu}, "abcdef\n"},
        {"literal only", "usage", {}, "usage\n"},
        {"empty text", "[%s]", {std::string_view()}, "[]\n"},
        {"high bytes", "%s", {std::string_view(bytes)}, bytes + "\n"},
        {"control bytes", "%s!", {std::string_view("\t\x1b\xff")}, "\t\x1b\xff!\n"},
        {"zero byte inside", "%s", {std::string_view("a\0b", 3)}, std::string("a\0b\n", 4)},
        {"percent not a conversion", "100%% %q %", {}, "100%% %q %\n"},
        {"adjacent", "%x%d%s", {0x1Fu, 7u, std::string_view("z")}, "1f7z\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        writeLine(out, c.format, c.values);
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), c.expected);
        std::free(buffer);
    }
}

TEST(OutputLine, TextIsCutAfter32766Bytes) {
    std::string name(40000, 'n');
    name[32765] = 'L';  // the last byte written
    std::string line = render("%s + %d", {std::string_view(name), 1u});
    EXPECT_EQ(line, std::string(32765, 'n') + "L + 1\n");

    std::string exact(32766, 'e');
    EXPECT_EQ(render("%s", {std::string_view(exact)}), exact + "\n");
}

TEST(OutputLine, ShortWriteRaisesWithErrnoText) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    try {
        writeLine(full, "0x%x not found", {0x10u});
        FAIL() << "no error";
    } catch (const StdioException& e) {
        EXPECT_STREQ(e.what(), "No space left on device");
    }
    // The lock is let go on the way out: another thread can take it.
    int taken = -1;
    std::thread other([&] {
        taken = ftrylockfile(full);
        if (taken == 0) funlockfile(full);
    });
    other.join();
    EXPECT_EQ(taken, 0);
    std::fclose(full);
}

}  // namespace
