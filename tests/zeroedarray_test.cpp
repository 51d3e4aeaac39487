#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "elf.h"
#include "exception.h"
#include "zeroedarray.h"

namespace {

using zeroed_detail::kMapFrom;

// Sizes at the top of size_t: rounding a large array to whole pages must not carry them round to a
// small mapping (with a 32-bit size_t, a claimed table of 0xFFFFFFFF bytes is such a size).
TEST(ZeroedArray, SizesNearTheLimitCannotBeHad) {
    const std::vector<std::size_t> sizes = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 4095,
                                            SIZE_MAX - kMapFrom + 1, SIZE_MAX - kMapFrom};
    for (std::size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        std::size_t mapped = 12345;
        void* p = zeroed_detail::allocate(bytes, &mapped);
        EXPECT_EQ(p, nullptr);
        if (p) zeroed_detail::release(p, mapped);
        EXPECT_THROW(ZeroedArray<char>{bytes}, OutOfMemoryException);
    }
    // Counts whose byte size wraps, or lands at the top after the multiplication.
    EXPECT_THROW(ZeroedArray<Elf32_Sym>{SIZE_MAX / sizeof(Elf32_Sym) + 1}, OutOfMemoryException);
    EXPECT_THROW(ZeroedArray<Elf32_Sym>{SIZE_MAX / sizeof(Elf32_Sym)}, OutOfMemoryException);
    EXPECT_THROW(ZeroedArray<Elf32_Shdr>{SIZE_MAX / sizeof(Elf32_Shdr)}, OutOfMemoryException);
}

// Around the size from which an array is mapped: zeroed and usable to its last byte.
TEST(ZeroedArray, ArraysAroundTheMappedSizeAreWhole) {
    for (std::size_t bytes :
         {std::size_t{1}, kMapFrom - 1, kMapFrom, kMapFrom + 1, 3 * kMapFrom - 1}) {
        SCOPED_TRACE(bytes);
        ZeroedArray<char> a(bytes);
        ASSERT_EQ(a.size(), bytes);
        EXPECT_EQ(a[0], 0);
        EXPECT_EQ(a[bytes - 1], 0);
        a[0] = 'x';
        a[bytes - 1] = 'y';
    }
}

}  // namespace
