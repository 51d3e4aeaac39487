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
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (!needsEscape(byte)) {
            if (written + (i - run) + 1 > limit) break;
            continue;
        }
        written += i - run;
        if (i != run) put(name.data() + run, i - run);
        run = i + 1;
        if (written + kEscapeBytes > limit) return written;
        const char escape[kEscapeBytes] = {'\\', 'x', "0123456789abcdef"[byte >> 4],
                                           "0123456789abcdef"[byte & 0xF]};
        put(escape, kEscapeBytes);
        written += kEscapeBytes;
    }
    // The run ends at the name's end or at the first byte that did not fit.
    std::size_t end = run + std::min(name.size() - run, limit - written);
    if (end != run) put(name.data() + run, end - run);
    return written + (end - run);
}

// The name as it is written inside a message: escaped, never cut.
inline std::string escapedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    forEachNamePiece(name, SIZE_MAX,
                     [&out](const char* bytes, std::size_t size) { out.append(bytes, size); });
    return out;
}
