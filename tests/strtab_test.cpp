/*
 * Checks string-table lookups on hand-built tables: get returns a whole text or raises, find
 * returns a text cut to kMaxTextBytes or nothing, and findUnread gives one that is read later.
 * Small tables pass through readFromStream over an in-memory stream, while GuardedTable fills a
 * large buffer directly and makes part of it unreadable. The last test turns to the reading itself
 * and compares the stream's log of seeks and reads with the expected one.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "elfstrtab.h"
#include "memorystream.h"

namespace {

using testutil::MemoryStream;

Elf32_Shdr stringTable(uint32_t offset, uint32_t size, uint32_t type = SHT_STRTAB) {
    Elf32_Shdr sh{};
    sh.sh_type = type;
    sh.sh_offset = offset;
    sh.sh_size = size;
    return sh;
}

// The bytes "ahead" put the table at offset 5, so a read that ignored sh_offset would return the
// wrong text. "abc" makes a table of three bytes with no zero at its end.
ElfStrTab tableOf(const std::string& bytes) {
    MemoryStream stream("ahead" + bytes);
    return ElfStrTab::readFromStream(stream, stringTable(5, static_cast<uint32_t>(bytes.size())));
}

TEST(ElfStrTab, GetReturnsTheTextUpToTheFirstZeroOrTheEnd) {
    using namespace std::string_literals;
    struct Case {
        std::string table;
        int32_t index;
        std::optional<std::string> text;  // none: out of range
    };
    // The s suffix keeps the embedded zeros. The table has 13 bytes with zeros at 0, 6 and 12, so
    // index 12 still gives an empty text and 13 is the first one out of range.
    const std::string names = "\0.text\0.data\0"s;
    const std::vector<Case> cases = {
        {names, 0, ""},
        {names, 1, ".text"},
        {names, 3, "ext"},
        {names, 6, ""},
        {names, 7, ".data"},
        {names, 12, ""},
        {names, 13, std::nullopt},
        {names, -1, std::nullopt},
        {names, INT32_MIN, std::nullopt},  // an st_name of 2^31 taken as signed
        {"abc", 0, "abc"},
        {"abc", 1, "bc"},
        {"abc", 2, "c"},
        {"abc", 3, std::nullopt},
        {"a\0\0b"s, 2, ""},
        {"a\0\0b"s, 3, "b"},
        {"", 0, std::nullopt},
        {"", -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "table of " << c.table.size() << " bytes, index " << c.index);
        ElfStrTab table = tableOf(c.table);
        if (c.text) {
            EXPECT_EQ(table.get(c.index), *c.text);
            continue;
        }
        try {
            table.get(c.index);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "strtab index out of range");
        }
    }
}

TEST(ElfStrTab, GetGivesViewsIntoTheTable) {
    using namespace std::string_literals;
    ElfStrTab table = tableOf("\0.text\0"s);
    std::string_view start = table.get(0);
    std::string_view text = table.get(1);
    // Comparing addresses shows that no text was copied: index 3 lies two bytes past index 1 in
    // the same buffer.
    EXPECT_EQ(text.data(), start.data() + 1);
    EXPECT_EQ(table.get(3).data(), text.data() + 2);
    EXPECT_EQ(table.get(1).data(), text.data());
}

// find gives what a line shows: get's text, cut after kMaxTextBytes, wherever the terminator is (or
// whether there is one at all), and nothing where get raises.
TEST(ElfStrTab, FindIsGetCutWhereALineIsCut) {
    using namespace std::string_literals;
    const std::size_t cap = kMaxTextBytes;
    auto text = [](std::size_t n) { return std::string(n, 'n'); };
    struct Case {
        const char* name;
        std::string table;
        std::vector<int32_t> indices;
    };
    // In the table around the cap the texts start at 1, cap + 1 and 2 * cap + 2, with lengths cap
    // - 1, cap and cap + 1, so only the last is cut. Its terminator at 3 * cap + 3 is the table's
    // last byte, and 3 * cap + 4 is out of range.
    const std::vector<Case> cases = {
        {"short texts, terminated", "\0.text\0.data\0"s, {0, 1, 3, 6, 7, 12, 13, -1}},
        {"the last text unterminated", "\0ab\0cd"s, {0, 1, 3, 4, 5, 6}},
        {"no zero byte at all", "abc", {0, 2, 3}},
        {"texts around the cap, terminated",
         "\0"s + text(cap - 1) + "\0"s + text(cap) + "\0"s + text(cap + 1) + "\0"s,
         {1, 2, static_cast<int32_t>(cap + 1), static_cast<int32_t>(2 * cap + 2),
          static_cast<int32_t>(3 * cap + 3), static_cast<int32_t>(3 * cap + 4)}},
        {"a long text unterminated", "\0"s + text(3 * cap), {1, 2, static_cast<int32_t>(2 * cap)}},
        {"a long text ending at the table's last zero", "\0"s + text(3 * cap) + "\0"s, {1, 2}},
        {"a zero just past the cap", "x"s + text(cap) + "\0"s + text(10), {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfStrTab table = tableOf(c.table);
        for (int32_t index : c.indices) {
            SCOPED_TRACE(index);
            std::optional<std::string_view> shown = table.find(index);
            std::optional<std::string_view> whole;
            try {
                whole = table.get(index);
            } catch (const Error&) {
            }
            // A mismatch has to end the test here, because the checks below dereference shown once
            // whole has a value.
            ASSERT_EQ(shown.has_value(), whole.has_value());
            // The text found for a line now and read when it is made is the same view.
            std::optional<UnreadText> unread = table.findUnread(index);
            ASSERT_EQ(unread.has_value(), whole.has_value());
            if (!whole) continue;
            EXPECT_EQ(shown->data(), whole->data());
            EXPECT_EQ(*shown, whole->substr(0, cap));
            EXPECT_EQ(unread->read().data(), shown->data());
            EXPECT_EQ(unread->read().size(), shown->size());
        }
    }
}

// A table of size bytes, head and then n's (with a zero byte at its end if asked), whose pages from
// guardFrom on cannot be read once it is made, so that a lookup that reads too far faults. The
// pages are readable again when it goes.
class GuardedTable {
public:
    GuardedTable(std::string_view head, std::size_t size, std::size_t guardFrom, bool zeroAtEnd) {
        ZeroedArray<char> data(size);
        std::fill(data.begin(), data.end(), 'n');
        std::copy(head.begin(), head.end(), data.begin());
        if (zeroAtEnd) data[size - 1] = '\0';
        // The address is taken before the array is moved away. The guard depends on the table
        // keeping that same buffer.
        base_ = data.data();
        table_ = ElfStrTab(std::move(data));
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds guardFrom up to a page boundary, because protection works on whole pages. With
        // 4096-byte pages, 2 becomes 4096 and 1 MiB stays as it is.
        guarded_ = base_ + (guardFrom + page - 1) / page * page;
        length_ = static_cast<std::size_t>(base_ + size - guarded_);
        // mprotect needs a page-aligned address, so an unaligned buffer leaves ok_ false. A test
        // must check ok() first, or its lookups would run with nothing guarded.
        ok_ = reinterpret_cast<std::uintptr_t>(base_) % page == 0 &&
              mprotect(guarded_, length_, PROT_NONE) == 0;
    }
    // The body runs before table_ is destroyed, so the memory is writable again by the time it is
    // released.
    ~GuardedTable() { mprotect(guarded_, length_, PROT_READ | PROT_WRITE); }
    bool ok() const { return ok_; }
    const ElfStrTab& table() const { return table_; }

private:
    char* base_ = nullptr;
    char* guarded_ = nullptr;
    std::size_t length_ = 0;
    bool ok_ = false;
    ElfStrTab table_;
};

// A line costs what it prints: find reads at most the bytes a line shows, and where no zero byte
// follows the text, neither find nor get reads any of it.
TEST(ElfStrTab, FindReadsNoFurtherThanALineShows) {
    using namespace std::string_literals;
    constexpr std::size_t kSize = 4 << 20;
    constexpr std::size_t kGuard = 1 << 20;
    {
        SCOPED_TRACE("the zero byte far past the cap, in the guarded pages");
        GuardedTable guarded("\0f"s, kSize, kGuard, true);
        ASSERT_TRUE(guarded.ok());
        EXPECT_EQ(guarded.table().find(1)->size(), kMaxTextBytes);
        // The cut text ends at byte kGuard - 1, the last readable one, so looking one byte further
        // for the terminator would fault.
        EXPECT_EQ(guarded.table().find(kGuard - kMaxTextBytes)->size(), kMaxTextBytes);
        EXPECT_EQ(guarded.table().findUnread(1)->read().size(), kMaxTextBytes);
        EXPECT_EQ(guarded.table().findUnread(kGuard - kMaxTextBytes)->read().size(), kMaxTextBytes);
    }
    {
        SCOPED_TRACE("no zero byte after the text");
        // Guarding from 2 leaves the first page readable, and with it the head. A search for a
        // terminator through the rest of the table would fault.
        GuardedTable guarded("\0f"s, kSize, 2, false);
        ASSERT_TRUE(guarded.ok());
        EXPECT_EQ(guarded.table().find(1)->size(), kMaxTextBytes);
        EXPECT_EQ(guarded.table().findUnread(1)->read().size(), kMaxTextBytes);
        // Sizes are compared, not texts, since reading the bytes would fault. From index 1 to the
        // end there are kSize - 1 bytes.
        EXPECT_EQ(guarded.table().get(1).size(), kSize - 1);
        EXPECT_EQ(guarded.table().get(kSize - 1).size(), 1u);
    }
}

TEST(ElfStrTab, ReadFromStreamChecksTheTypeThenPositionsAndReadsOnce) {
    using namespace std::string_literals;
    // Ten digits precede a 13-byte table, so size 13 at offset 10 ends exactly with the data and
    // 14 asks for one byte too many.
    const std::string bytes = "0123456789\0.text\0.data\0"s;
    struct Case {
        const char* name;
        Elf32_Shdr header;
        std::vector<std::string> log;
        std::string error;       // empty: none
        std::string text1 = "";  // get(1), when the table has a second byte
    };
    // A wrong type expects an empty log, as it is refused before the stream is touched. An empty
    // table is sought but not read. In the last case the second read asks for the one byte still
    // missing.
    const std::vector<Case> cases = {
        {"a string table", stringTable(10, 13), {"seek 10", "read 13"}, "", ".text"},
        {"an empty one, past the end of the data", stringTable(1000, 0), {"seek 1000"}, ""},
        {"a symbol table",
         stringTable(10, 13, SHT_SYMTAB),
         {},
         "attempt to create a string table from a non-SHT_STRTAB section"},
        {"a section of type 0",
         stringTable(10, 13, 0),
         {},
         "attempt to create a string table from a non-SHT_STRTAB section"},
        {"a string table running past the end",
         stringTable(10, 14),
         {"seek 10", "read 14", "read 1"},
         "not enough data in stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(bytes);
        try {
            ElfStrTab table = ElfStrTab::readFromStream(stream, c.header);
            // Reached only when nothing was raised, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "");
            if (c.header.sh_size > 1) {
                EXPECT_EQ(table.get(1), c.text1);
            } else {
                EXPECT_THROW(table.get(0), Error);
            }
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        EXPECT_EQ(stream.log, c.log);
    }
}

}  // namespace
