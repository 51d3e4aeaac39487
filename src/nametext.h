// Names come from the file, and the file may be anyone's. A byte that could end, overwrite or
// recolour a line (those below 0x20, and 0x7f) is written as \xHH, so that one answer stays one
// line whatever the file holds; every other byte, UTF-8 included, is written as it is. The same
// holds for a name inside an error message (NamedError below).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "exception.h"

// A line writes at most this many bytes for one text; an escape in a name is never cut in half.
// A name's bytes each give one byte or more, so no byte of a name past this many is ever read.
inline constexpr std::size_t kMaxTextBytes = 32766;

inline constexpr bool needsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

// The bytes among the eight at p that need an escape, each marked by its top bit; the first mark
// is exact, later ones may be wrong. The tests are exact for the first byte that needs one: a
// borrow can only mark bytes above one that really is below 0x20, or really is 0x7f.
inline uint64_t escapeMarks(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t del = word ^ (0x7F * kOnes);
    return (((word - 0x20 * kOnes) & ~word) | ((del - kOnes) & ~del)) & kHigh;
}

// Where the first of the eight bytes at p that needs an escape lies, or 8 for none. The bytes are
// in memory order in the word on a little-endian host, the only kind the tool runs on.
inline std::size_t firstEscape(const char* p) {
    const uint64_t marks = escapeMarks(p);
    return marks ? static_cast<std::size_t>(__builtin_ctzll(marks)) / 8 : 8;
}

// The bytes written for one escaped byte: a backslash, x and two lower-case hex digits.
inline constexpr std::size_t kEscapeBytes = 4;

// Hands the bytes written for name to put, as runs of bytes written as they are and whole escapes,
// at most limit bytes in all: an escape that would not fit whole is left out, with the rest.
// Returns the number of bytes handed over. EndsAtZero: the name ends at its first zero byte, if
// any, found by the same test that finds the escapes.
template <bool EndsAtZero = false, class Put>
[[gnu::always_inline]] inline std::size_t forEachNamePiece(std::string_view name, std::size_t limit,
                                                           Put&& put) {
    std::size_t written = 0;
    std::size_t i = 0;
    for (;;) {
        // The bytes from i that may go out as they are: up to the name's end or the cap.
        const std::size_t end = i + std::min(name.size() - i, limit - written);
        std::size_t j = i;
        // Names are mostly plain: eight bytes at a time, up to the first that needs an escape.
        std::size_t first = 8;
        while (end - j >= 8 && (first = firstEscape(name.data() + j)) == 8)
            j += 8;
        if (first != 8) {
            j += first;
        } else if (j != end && end - i >= 8) {
            // The last few bytes of a run of eight or more: the eight that end it, again in one
            // test; those before j in them are known to need none.
            j = end - 8 + firstEscape(name.data() + end - 8);
        } else {
            while (j < end && !needsEscape(static_cast<unsigned char>(name[j])))
                ++j;
        }
        if (j != i) put(name.data() + i, j - i);
        written += j - i;
        if (j == end) return written;
        const auto byte = static_cast<unsigned char>(name[j]);
        if ((EndsAtZero && byte == 0) || written + kEscapeBytes > limit) return written;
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

// A program error whose message is a name from the file between two fixed texts, the name escaped
// as on a report line and never cut. The name is a view into the table that raised the error, so
// that table must outlive it: the tool's run keeps its table until its top level has written the
// message.
class NamedError : public Error {
public:
    NamedError(std::string_view before, std::string_view name, std::string_view after)
        : Error(std::string()), before_(before), name_(name), after_(after) {}

    const char* what() const noexcept override {
        try {
            if (whole_.empty()) whole_ = message();
        } catch (...) {
            return "Out of memory";  // what() cannot raise; the top level never asks it
        }
        return whole_.c_str();
    }
    std::string message() const override {
        return std::string(before_) + escapedName(name_) + std::string(after_);
    }
    void writeMessage(const MessagePut& put) const override {
        put(before_.data(), before_.size());
        forEachNamePiece(name_, SIZE_MAX, put);
        put(after_.data(), after_.size());
    }

private:
    std::string_view before_;  // fixed texts of the program's own
    std::string_view name_;
    std::string_view after_;
    mutable std::string whole_;  // the message, once what() has made it
};
