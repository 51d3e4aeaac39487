#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "crew.h"
#include "elflookup.h"
#include "elfwriter.h"
#include "exception.h"
#include "nametext.h"
#include "output.h"
#include "testutil.h"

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
    for (int b = 0x80; b <= 0xFF; ++b)
        bytes.push_back(static_cast<char>(b));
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

// A template holds at most LineTemplate::kMaxConversions conversions: one more is the caller's
// fault, told before anything is written.
TEST(OutputLine, TooManyConversionsIsAnInternalError) {
    const std::vector<LineValue> values(LineTemplate::kMaxConversions + 1, LineValue(1u));
    EXPECT_EQ(render("%x%x%x%x%x%x%x%x", {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}), "12345678\n");
    testutil::CappedSink sink{SIZE_MAX, ""};
    std::FILE* out = sink.open();
    ASSERT_NE(out, nullptr);
    try {
        writeLine(out, "%x%x%x%x%x%x%x%x%x", values);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "internal error: a template of too many conversions");
    }
    std::fclose(out);
    EXPECT_EQ(sink.taken, "");
}

TEST(OutputLine, TextIsCutAfter32766Bytes) {
    std::string name(40000, 'n');
    name[32765] = 'L';  // the last byte written
    std::string line = render("%s + %d", {std::string_view(name), 1u});
    EXPECT_EQ(line, std::string(32765, 'n') + "L + 1\n");

    std::string exact(32766, 'e');
    EXPECT_EQ(render("%s", {std::string_view(exact)}), exact + "\n");
}

// A name from the file keeps to one line: control bytes and 0x7f become \xHH, nothing else changes.
TEST(OutputLine, NamesAreEscaped) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b)
        high.push_back(static_cast<char>(b));
    std::string controls;
    std::string escapedControls;
    for (int b = 0; b < 0x20; ++b) {
        controls.push_back(static_cast<char>(b));
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        escapedControls += hex;
    }
    const std::vector<Case> cases = {
        {"newline", "a\nb", "a\\x0ab"},
        {"carriage return", "shown\rhidden", "shown\\x0dhidden"},
        {"tab", "with\ttab", "with\\x09tab"},
        {"terminal escape", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"delete", "\x7f", "\\x7f"},
        {"every control byte", controls, escapedControls},
        {"zero byte", std::string("a\0b", 3), "a\\x00b"},
        {"bytes above 0x7f stay", high, high},
        {"UTF-8 stays", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"a backslash stays", "a\\x0ab", "a\\x0ab"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render("[%s]", {LineValue::name(c.text)}), "[" + c.expected + "]\n");
        // The caller's own texts, such as an echoed argument, are written as they are.
        EXPECT_EQ(render("[%s]", {std::string_view(c.text)}), "[" + c.text + "]\n");
    }
}

// The eight-at-a-time test of a name's bytes finds the same first byte to escape as the
// byte-by-byte one, for every pair of neighbouring bytes wherever the pair stands in the eight.
TEST(OutputLine, EightBytesFindTheFirstEscapeExactly) {
    for (std::size_t at = 0; at < 7; ++at) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                char bytes[8] = {'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n'};
                bytes[at] = static_cast<char>(a);
                bytes[at + 1] = static_cast<char>(b);
                std::size_t expected = needsEscape(static_cast<unsigned char>(a))   ? at
                                       : needsEscape(static_cast<unsigned char>(b)) ? at + 1
                                                                                    : 8;
                if (firstEscape(bytes) != expected) {
                    ADD_FAILURE() << "bytes " << a << ", " << b << " at " << at;
                    return;
                }
            }
        }
    }
}

// A name read from the file is written up to its first zero byte, found as its bytes are scanned
// for escapes: the same line as for the name cut there, wherever the zero lies among the eight
// bytes tested at once, after escapes or past the cap.
TEST(OutputLine, NameUpToZeroIsTheNameCutAtItsFirstZero) {
    std::mt19937 random(20261224);
    const char alphabet[] = {'a', 'a', 'a', 'a', '\0', '\n', '\x7f', '\xff'};
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        std::string name(random() % 40, 'a');
        for (char& c : name)
            c = alphabet[random() % sizeof alphabet];
        names.push_back(name);
    }
    for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 17, 32765, 32766, 32767, 39999}) {
        std::string name(40000, 'n');
        name[at] = '\0';
        names.push_back(name);
    }
    names.push_back(std::string(40000, 'n'));           // no zero: runs to the end, cut at the cap
    names.push_back(std::string(9000, '\x1b') + '\0');  // escapes up to the cap, then the zero
    for (const std::string& name : names) {
        const std::string cut = name.substr(0, name.find('\0'));
        ASSERT_EQ(render("[%s]", {LineValue::nameUpToZero(name)}),
                  render("[%s]", {LineValue::name(cut)}))
            << "name of " << name.size() << " bytes, zero at " << cut.size();
    }
}

constexpr LineTemplate kHexLine("0x%x");

// Hexadecimal numbers of every length, with every digit at every place, as the C library writes
// them: from a template read at run time, and from a constant one, whose pieces are folded in.
TEST(OutputLine, HexNumbersOfEveryLength) {
    std::vector<uint32_t> numbers = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF};
    for (unsigned place = 0; place < 32; place += 4) {
        for (uint32_t digit = 0; digit < 16; ++digit)
            numbers.push_back(digit << place | ((1u << place) - 1) / 3);
    }
    std::mt19937 random(7);
    for (int i = 0; i < 1000; ++i)
        numbers.push_back(static_cast<uint32_t>(random()) >> (random() % 32));
    for (uint32_t n : numbers) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%x\n", n);
        ASSERT_EQ(render("0x%x", {n}), expected);
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        LineBatch lines(out);
        const LineValue values[] = {n};
        lines.line(LineOf<kHexLine>{}, values);
        lines.finish();
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), expected);
        std::free(buffer);
    }
}

// The cap counts the bytes written for the name, and an escape that would cross it is left out.
TEST(OutputLine, NameCapNeverCutsAnEscape) {
    struct Case {
        const char* name;
        std::size_t at;       // where the newline byte sits in the name
        std::size_t written;  // bytes written for the name
    };
    const std::vector<Case> cases = {
        {"escape ends at the cap", 32762, 32766},
        {"escape would end one past the cap", 32763, 32763},
        {"escape starts at the last byte", 32765, 32765},
        {"escape just after the cap", 32766, 32766},
        {"escape well before the cap", 10, 32766},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name(40000, 'n');
        name[c.at] = '\n';
        std::string line = render("%s + %d", {LineValue::name(name), 1u});
        ASSERT_EQ(line.size(), c.written + 5);
        std::string written = line.substr(0, c.written);
        EXPECT_EQ(line.substr(c.written), " + 1\n");
        std::size_t escape = written.find("\\x0a");
        if (c.at + 4 <= 32766) {
            EXPECT_EQ(escape, c.at);
        } else {
            EXPECT_EQ(escape, std::string::npos);
            EXPECT_EQ(written, std::string(c.written, 'n'));
        }
    }
    // Nothing but escapes: 8191 of them fill 32764 bytes, and the next would not fit.
    std::string controls(10000, '\x1b');
    std::string line = render("%s", {LineValue::name(controls)});
    EXPECT_EQ(line.size(), 32764u + 1);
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

using testutil::CappedSink;

// A line is made in a buffer and written with one call; a stream that takes all of it but the final
// newline must still raise, from the line writer and through the report alike.
TEST(OutputLine, LostFinalNewlineRaises) {
    testutil::TempDir dir;
    ElfSymTab table;
    table.parseFile(dir.write("base.elf", testelf::baseImage().bytes()));
    struct Case {
        const char* name;
        std::function<void(std::FILE*)> write;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"writeLine", [](std::FILE* out) { writeLine(out, "0x%x not found", {0x10u}); },
         "0x10 not found\n"},
        {"reportAddress", [&](std::FILE* out) { elflookup::reportAddress(table, 0x1000, out); },
         "0x1000: in [0x1000, 256] function f + 0 (.text)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CappedSink whole{c.line.size(), ""};
        std::FILE* out = whole.open();
        ASSERT_NE(out, nullptr);
        EXPECT_NO_THROW(c.write(out));
        std::fclose(out);
        EXPECT_EQ(whole.taken, c.line);

        CappedSink short1{c.line.size() - 1, ""};
        out = short1.open();
        ASSERT_NE(out, nullptr);
        errno = 0;
        try {
            c.write(out);
            ADD_FAILURE() << "the lost newline went unreported";
        } catch (const StdioException& e) {
            EXPECT_STREQ(e.what(), "No space left on device");
        }
        std::fclose(out);
        EXPECT_EQ(short1.taken, c.line.substr(0, c.line.size() - 1));
    }
}

// On a terminal, or under stdbuf -oL, the stream writes out at each newline, and the C library
// counts a line as taken even when that write fails: only the stream's error flag tells.
TEST(OutputLine, LineThatFailsAtItsNewlineRaises) {
    const std::string line = "0x10 not found\n";
    struct Case {
        const char* name;
        int buffering;
        std::size_t room;
    };
    const std::vector<Case> cases = {
        {"line-buffered, the second line cut short", _IOLBF, line.size() + 4},
        {"line-buffered, nothing of the second line taken", _IOLBF, line.size()},
        {"unbuffered, the second line cut short", _IONBF, line.size() + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CappedSink sink{c.room, "", c.buffering};
        std::FILE* out = sink.open();
        ASSERT_NE(out, nullptr);
        EXPECT_NO_THROW(writeLine(out, "0x%x not found", {0x10u}));
        try {
            writeLine(out, "0x%x not found", {0x10u});
            ADD_FAILURE() << "the lost line went unreported";
        } catch (const StdioException& e) {
            EXPECT_STREQ(e.what(), "No space left on device");
        }
        // The flag stays set: no later line can pass for written either.
        EXPECT_THROW(writeLine(out, "0x%x not found", {0x10u}), StdioException);
        std::fclose(out);
        EXPECT_EQ(sink.taken, (line + line).substr(0, c.room));
    }
}

// The tool's many lines go out in batches: whatever the stream's buffering and wherever its room
// ends, what it took is a prefix of the lines and the lost rest raises; an error while a line is
// made hands over the lines before it first.
TEST(LineBatch, WhatTheStreamTookIsAPrefixOfTheLines) {
    std::string all;
    const std::size_t count = 3 * LineBatch::kBatchBytes / 20;  // several batches
    for (std::size_t i = 0; i < count; ++i)
        all += render("0x%x not found", {static_cast<uint32_t>(i)});
    for (int buffering : {_IOFBF, _IOLBF, _IONBF}) {
        for (std::size_t room : {all.size(), all.size() - 1, LineBatch::kBatchBytes + 3,
                                 LineBatch::kBatchBytes, std::size_t{7}, std::size_t{0}}) {
            SCOPED_TRACE(testing::Message() << "buffering " << buffering << ", room " << room);
            CappedSink sink{room, "", buffering};
            std::FILE* out = sink.open();
            ASSERT_NE(out, nullptr);
            bool raised = false;
            try {
                LineBatch lines(out);
                for (std::size_t i = 0; i < count; ++i)
                    lines.line("0x%x not found", {static_cast<uint32_t>(i)});
                lines.finish();
                std::fflush(out);
                raised = std::ferror(out) != 0;
            } catch (const StdioException& e) {
                EXPECT_STREQ(e.what(), "No space left on device");
                raised = true;
            }
            std::fclose(out);
            EXPECT_EQ(raised, room < all.size());
            EXPECT_EQ(sink.taken, all.substr(0, room));
        }
    }
    CappedSink sink{SIZE_MAX, ""};
    std::FILE* out = sink.open();
    ASSERT_NE(out, nullptr);
    LineBatch lines(out);
    lines.line("0x%x not found", {0x10u});
    lines.line("%s: expected a hexadecimal address", {std::string_view("zz")});
    const std::string huge(kMaxTextBytes, 'a');
    EXPECT_THROW(lines.line("%s%s%s", {std::string_view(huge), std::string_view(huge),
                                       std::string_view(huge)}),
                 Error);
    std::fflush(out);
    EXPECT_EQ(sink.taken, "0x10 not found\nzz: expected a hexadecimal address\n");
    std::fclose(out);
}

// Lines made on a crew come out as one thread makes them, whatever the crew's size: lines of every
// length, blocks that lines longer than a block's room overflow, and counts at a block's edges.
// An error while line k is made leaves exactly the k lines before it, and raises; so does a stream
// that fails, leaving what it took, a prefix of the lines.
TEST(LineCrew, LinesComeOutAsOneThreadMakesThem) {
    auto lineOf = [](std::size_t i) {
        // Now and then three lines as long as lines get, more than a block's room between them.
        static_assert(3 * 60000 > LineCrew::kBlockBytes && 60000 < line_making::kLineBytes);
        std::size_t size = i % 5000 >= 17 && i % 5000 < 20 ? 60000 : i % 97;
        return std::to_string(i) + ' ' + std::string(size, static_cast<char>('a' + i % 26)) + '\n';
    };
    auto expected = [&](std::size_t count) {
        std::string all;
        for (std::size_t i = 0; i < count; ++i)
            all += lineOf(i);
        return all;
    };
    // Raises at line failAt, if any.
    auto run = [&](std::size_t threads, std::size_t count, std::size_t failAt, std::FILE* out) {
        auto make = [&](std::size_t i, char* at) {
            if (i == failAt) throw Error("line " + std::to_string(i));
            const std::string line = lineOf(i);
            std::memcpy(at, line.data(), line.size());
            return at + line.size();
        };
        ordering_detail::Crew crew(threads);
        LineBatch alone(out);
        LineCrew(out, crew).write(count, make, alone);
        alone.finish();
    };
    const std::size_t kNever = SIZE_MAX;
    for (std::size_t threads : {1, 2, 3, 5}) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, LineCrew::kBlockLines,
                                  LineCrew::kBlockLines + 1, std::size_t{40000}}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " lines");
            CappedSink sink{SIZE_MAX, "", _IOFBF};
            std::FILE* out = sink.open();
            ASSERT_NE(out, nullptr);
            run(threads, count, kNever, out);
            std::fclose(out);
            ASSERT_EQ(sink.taken, expected(count));
        }
        for (std::size_t failAt : {std::size_t{0}, LineCrew::kBlockLines - 1, LineCrew::kBlockLines,
                                   std::size_t{5017}, std::size_t{5018}, std::size_t{39999}}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, failing at " << failAt);
            CappedSink sink{SIZE_MAX, "", _IOFBF};
            std::FILE* out = sink.open();
            ASSERT_NE(out, nullptr);
            try {
                run(threads, 40000, failAt, out);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "line " + std::to_string(failAt));
            }
            std::fclose(out);
            ASSERT_EQ(sink.taken, expected(failAt));
        }
        const std::string all = expected(40000);
        for (std::size_t room :
             {std::size_t{0}, std::size_t{100}, LineCrew::kBlockBytes + 5, all.size() - 1}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, room " << room);
            CappedSink sink{room, ""};
            std::FILE* out = sink.open();
            ASSERT_NE(out, nullptr);
            EXPECT_THROW(run(threads, 40000, kNever, out), StdioException);
            std::fclose(out);
            EXPECT_EQ(sink.taken, all.substr(0, room));
        }
    }
}

// On a terminal, where someone may watch them come, the lines go one at a time: each can be read on
// the terminal's other side before the next is made.
TEST(LineBatch, ATerminalGetsEachLineAsItIsMade) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);  // no echo, no newline translation
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    std::FILE* out = ::fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    auto readable = [master] {
        char got[64] = {};
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return std::string();
        return std::string(got, static_cast<std::size_t>(::read(master, got, sizeof got)));
    };
    {
        LineBatch lines(out);
        lines.line("0x%x not found", {0x10u});
        EXPECT_EQ(readable(), "0x10 not found\n");
        lines.line("0x%x not found", {0x20u});
        EXPECT_EQ(readable(), "0x20 not found\n");
        lines.finish();
    }
    std::fclose(out);
    ::close(master);
}

}  // namespace
