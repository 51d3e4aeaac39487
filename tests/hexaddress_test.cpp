/*
 * Holds parseHexAddress to a table of arguments and their values, where nullopt means that no
 * number could be read, and then to arguments with a zero byte inside.
 */
#include <gtest/gtest.h>

#include <optional>

#include "elflookup.h"

namespace {

using elflookup::parseHexAddress;

struct HexCase {
    std::string argument;
    std::optional<uint32_t> value;
};

TEST(HexAddress, ReadsLikeScanfHexButSaturates) {
    // A minus sign negates modulo 2^32, so -a is 2^32 - 10, or 0xFFFFFFF6. A magnitude above 32
    // bits gives 0xFFFFFFFF whatever its sign: -100000000 is not wrapped to 0. Leading zeros do
    // not count towards that limit. A prefix without digits, as in 0xg, still yields its zero.
    const std::vector<HexCase> cases = {
        {"12ab", 0x12AB},
        {"0x12AB", 0x12AB},
        {"0X12ab", 0x12AB},
        {"   12AB", 0x12AB},
        {"\t\n\v\f\r12ab", 0x12AB},
        {"+10", 0x10},
        {"10zz", 0x10},
        {"0x10 and more", 0x10},
        {"0x", 0},
        {"0xg", 0},
        {"0x0x5", 0},
        {"00x5", 0},
        {"0", 0},
        {"-0", 0},
        {"-1", 0xFFFFFFFF},
        {"-ffffffff", 1},
        {"-80000000", 0x80000000},
        {"-a", 0xFFFFFFF6},
        {"ffffffff", 0xFFFFFFFF},
        {"100000000", 0xFFFFFFFF},
        {"123456789", 0xFFFFFFFF},
        {"-123456789", 0xFFFFFFFF},
        {"ffffffffff", 0xFFFFFFFF},
        {"-100000000", 0xFFFFFFFF},
        {"000000000000000000001234", 0x1234},
        {"0000000000000000ffffffff", 0xFFFFFFFF},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"zz", std::nullopt},
        {"x10", std::nullopt},
        {"g", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"-h", std::nullopt},
        {"--help", std::nullopt},
        {"- 1", std::nullopt},
        {"\xff"
         "1",
         std::nullopt},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE("argument '" + c.argument + "'");
        EXPECT_EQ(parseHexAddress(c.argument), c.value);
        // The run reads its arguments as C strings, with the same result.
        EXPECT_EQ(parseHexAddress(c.argument.c_str()), c.value);
    }
}

// An argument reaches the reader as a C string, so a zero byte ends it.
TEST(HexAddress, StopsAtZeroByte) {
    // The explicit length of 5 keeps the bytes after the zero in the string. The literal is split
    // because \034 would be read as a single octal escape.
    EXPECT_EQ(parseHexAddress(std::string("12\0"
                                          "34",
                                          5)),
              0x12u);
    // Blanks alone come before the zero byte, so there is no digit to read.
    EXPECT_EQ(parseHexAddress(std::string("  \0"
                                          "34",
                                          5)),
              std::nullopt);
    EXPECT_EQ(parseHexAddress("12\0"
                              "34"),
              0x12u);
}

}  // namespace
