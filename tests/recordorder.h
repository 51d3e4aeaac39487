// The ordering applied to the ELF records themselves, as the tests, the fuzzer and the benchmarks
// use it: the comparisons by address, a filter that copies records, and records tagged with their
// input position so that a test sees where each one ended. The tool itself orders (key, position)
// pairs (keyindex.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "elf.h"
#include "ordering.h"

namespace testorder {

// Order records by their address alone, and say so through key(), as the tool's pairs do.
struct SymbolValueLess {
    static uint32_t key(const Elf32_Sym& s) { return s.st_value; }
    bool operator()(const Elf32_Sym& a, const Elf32_Sym& b) const {
        return a.st_value < b.st_value;
    }
};
struct SectionAddrLess {
    static uint32_t key(const Elf32_Shdr& s) { return s.sh_addr; }
    bool operator()(const Elf32_Shdr& a, const Elf32_Shdr& b) const {
        return a.sh_addr < b.sh_addr;
    }
};
inline constexpr SymbolValueLess symbolValueLess;
inline constexpr SectionAddrLess sectionAddrLess;
static_assert(ordering_detail::OrdersByKey<SymbolValueLess, Elf32_Sym>);
static_assert(ordering_detail::OrdersByKey<SectionAddrLess, Elf32_Shdr>);

inline constexpr auto symbolAtOrBelow = [](const Elf32_Sym& a, uint32_t b) {
    return a.st_value <= b;
};

// Copies the records that pass test, in their order. Whatever test raises leaves at once.
template <class Test, class R>
std::vector<R> filter(Test&& test, std::span<const R> records) {
    std::vector<R> result;
    for (const R& record : records) {
        if (test(R(record))) result.push_back(record);
    }
    return result;
}

// A record with this key whose every other field follows from its tag, so that a record moved
// whole can be told from one pieced together. The tag is st_name or sh_name.
inline Elf32_Sym taggedSymbol(uint32_t tag, uint32_t key) {
    Elf32_Sym s{};
    s.st_name = tag;
    s.st_value = key;
    s.st_size = tag * 3;
    s.st_info = static_cast<uint8_t>(tag);
    s.st_shndx = static_cast<uint16_t>(tag >> 8);
    return s;
}
inline Elf32_Shdr taggedSection(uint32_t tag, uint32_t key) {
    Elf32_Shdr sh{};
    sh.sh_name = tag;
    sh.sh_addr = key;
    sh.sh_size = tag + 1;
    sh.sh_flags = tag;
    return sh;
}
inline uint32_t tagOf(const Elf32_Sym& s) {
    return s.st_name;
}
inline uint32_t tagOf(const Elf32_Shdr& s) {
    return s.sh_name;
}

// Records with these keys, each tagged with its position.
template <class R>
std::vector<R> tagged(const std::vector<uint32_t>& keys) {
    std::vector<R> records;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto tag = static_cast<uint32_t>(i);
        if constexpr (std::is_same_v<R, Elf32_Sym>) {
            records.push_back(taggedSymbol(tag, keys[i]));
        } else {
            records.push_back(taggedSection(tag, keys[i]));
        }
    }
    return records;
}

template <class R>
std::vector<uint32_t> tagsOf(std::span<const R> records) {
    std::vector<uint32_t> tags;
    for (const R& r : records)
        tags.push_back(tagOf(r));
    return tags;
}
template <class R>
std::vector<uint32_t> tagsOf(const std::vector<R>& records) {
    return tagsOf(std::span<const R>(records));
}

}  // namespace testorder
