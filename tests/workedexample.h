// The ordering's worked example, for every test that shows it: six records A to F with the keys
// 0x10 0x20 0x10 0x20 0x10 0x20 end as E C A D F B, so that 0x15 is answered by A, the last of the
// 0x10s, and 0x2F by B, the last of the 0x20s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "elfwriter.h"

namespace workedexample {

inline const std::vector<uint32_t> kKeys = {0x10, 0x20, 0x10, 0x20, 0x10, 0x20};
inline constexpr std::string_view kNames = "ABCDEF";
// Where each input position ends, and the names in that order.
inline const std::vector<uint32_t> kOrder = {4, 2, 0, 3, 5, 1};
inline constexpr std::string_view kOrderedNames = "ECADFB";

// An address, the bound search's result for it over the ordered keys, and the record before that.
struct Probe {
    uint32_t address;
    std::size_t bound;
    char reported;
};
inline const std::vector<Probe> kProbes = {{0x15, 3, 'A'}, {0x2F, 6, 'B'}};

// The six as functions of 0x10 bytes in .text, each key moved up by base.
inline std::vector<testelf::Symbol> symbols(uint32_t base = 0) {
    std::vector<testelf::Symbol> six;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        six.push_back({.name = std::string(1, kNames[i]),
                       .value = base + kKeys[i],
                       .size = 0x10,
                       .section = ".text"});
    }
    return six;
}

}  // namespace workedexample
