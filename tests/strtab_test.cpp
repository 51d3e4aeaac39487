#include <gtest/gtest.h>

#include <climits>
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
    EXPECT_EQ(text.data(), start.data() + 1);
    EXPECT_EQ(table.get(3).data(), text.data() + 2);
    EXPECT_EQ(table.get(1).data(), text.data());
}

TEST(ElfStrTab, ReadFromStreamChecksTheTypeThenPositionsAndReadsOnce) {
    using namespace std::string_literals;
    const std::string bytes = "0123456789\0.text\0.data\0"s;
    struct Case {
        const char* name;
        Elf32_Shdr header;
        std::vector<std::string> log;
        std::string error;       // empty: none
        std::string text1 = "";  // get(1), when the table has a second byte
    };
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
