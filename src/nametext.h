// Names come from the file, and the file may be anyone's. A byte that could end, overwrite or
// recolour a line (those below 0x20, and 0x7f) is written as \xHH, so that one answer stays one
// line whatever the file holds; every other byte, UTF-8 included, is written as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr bool needsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

// The bytes written for one escaped byte: a backslash, x and two lower-case hex digits.
inline constexpr std::size_t kEscapeBytes = 4;

// Hands the bytes written for name to put, as runs of bytes written as they are and whole escapes,
// at most limit bytes in all: an escape that would not fit whole is left out, with the rest.
// Returns the number of bytes handed over.
template <class Put>
std::size_t forEachNamePiece(std::string_view name, std::size_t limit, Put&& put) {
    std::size_t written = 0;
    std::size_t i = 0;
    for (;;) {
        // The bytes from i that may go out as they are: up to the name's end or the cap.
        const std::size_t end = i + std::min(name.size() - i, limit - written);
        std::size_t j = i;
        while (j < end && !needsEscape(static_cast<unsigned char>(name[j])))
            ++j;
        if (j != i) put(name.data() + i, j - i);
        written += j - i;
        if (j == end || written + kEscapeBytes > limit) return written;
        const auto byte = static_cast<unsigned char>(name[j]);
        const char escape[kEscapeBytes] = {'\\', 'x', "0123456789abcdef"[byte >> 4],
                                           "0123456789abcdef"[byte & 0xF]};
        put(escape, kEscapeBytes);
        written += kEscapeBytes;
        i = j + 1;
    }
}

// The name as it is written inside a message: escaped, never cut.
inline std::string escapedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    forEachNamePiece(name, SIZE_MAX,
                     [&out](const char* bytes, std::size_t size) { out.append(bytes, size); });
    return out;
}
