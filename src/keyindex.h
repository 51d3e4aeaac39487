// The keys the tables are ordered and searched by, and the selection that turns records into
// (key, position) pairs and the ordered pairs back into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "elf.h"
#include "zeroedarray.h"

// The address keys: a section starts at sh_addr, a symbol at st_value.
inline constexpr auto sectionAddr = [](const Elf32_Shdr& sh) { return sh.sh_addr; };
inline constexpr auto symbolValue = [](const Elf32_Sym& sym) { return sym.st_value; };

// The bound search's comparison over the ordered sections: the section starts at or below b.
inline constexpr auto sectionAtOrBelow = [](const Elf32_Shdr& a, uint32_t b) {
    return a.sh_addr <= b;
};

// A selected record's address key and its position in the array it was selected from. sort looks at
// nothing but keys, so on these pairs it makes exactly the comparisons and swaps it would make on
// the records themselves and leaves them in the same permutation: ordering the 8-byte pairs and
// then gathering the records once gives the very array that ordering the records would.
struct KeyIndex {
    uint32_t key;
    uint32_t index;
};

// Orders pairs by key and by nothing else, and says so through key(), so that the ordering's
// index keeps the keys alone (see OrdersByKey).
struct KeyIndexLess {
    static uint32_t key(const KeyIndex& k) { return k.key; }
    bool operator()(const KeyIndex& a, const KeyIndex& b) const { return a.key < b.key; }
};
inline constexpr KeyIndexLess keyIndexLess;

// The bound search over ordered pairs compares the keys it would compare over the records, so it
// finds the same position while reading half the bytes.
inline constexpr auto keyIndexAtOrBelow = [](const KeyIndex& a, uint32_t b) { return a.key <= b; };

// The key and position of each record that passes test, in the records' order. Whatever test
// raises leaves at once.
template <class Test, class R, class Key>
ZeroedArray<KeyIndex> selectKeys(Test&& test, std::span<const R> records, Key key) {
    ZeroedArray<KeyIndex> selected(
        records.size());  // the pages of an unused tail are never touched
    std::size_t n = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (test(R(records[i]))) selected[n++] = {key(records[i]), static_cast<uint32_t>(i)};
    }
    selected.truncate(n);
    return selected;
}

// The records at the positions that order names, in that order; each is copied once.
template <class R>
ZeroedArray<R> gather(std::span<const R> records, std::span<const KeyIndex> order) {
    ZeroedArray<R> result(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        result[i] = records[order[i].index];
    return result;
}
