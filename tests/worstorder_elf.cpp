// Writes an ELF file of n function symbols for timing the load: in the order that makes sort do the
// most work (worst), in ascending order, or in a spread order that sort splits evenly.
// Usage: elflookup_worstorder <n> <worst|ascending|spread> <file>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "elfwriter.h"
#include "worstorder.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <n> <worst|ascending|spread> <file>\n", argv[0]);
        return 2;
    }
    const auto n = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string order = argv[2];
    if (order != "worst" && order != "ascending" && order != "spread") return 2;
    std::vector<uint32_t> keys = testorder::quicksortWorstCaseKeys(n);
    // An odd multiplier modulo a power of two permutes the keys below it without any pattern that
    // the middle pivot could meet badly.
    uint32_t span = 1;
    while (span < n)
        span <<= 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (order == "ascending") keys[i] = i;
        if (order == "spread") keys[i] = static_cast<uint32_t>(uint64_t{i} * 2654435761u % span);
    }
    constexpr uint32_t kBase = 0x1000, kSize = 16;
    testelf::ElfImage image;
    image.sections = {{.name = ".text", .addr = kBase, .size = span * kSize}};
    image.symbols.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        image.symbols.push_back({.name = "s" + std::to_string(keys[i]),
                                 .value = kBase + keys[i] * kSize,
                                 .size = kSize,
                                 .section = ".text"});
    }
    std::string bytes = image.bytes();
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}
