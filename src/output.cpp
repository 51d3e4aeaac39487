#include "output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "exception.h"
#include "mappedfile.h"
#include "nametext.h"

namespace {

// Room for the longest line the tool writes: two texts of kMaxTextBytes and a template of a few
// dozen bytes with its numbers.
constexpr std::size_t kLineBytes = 2 * kMaxTextBytes + 512;

// Lines are made here and handed to the stream whole. Pages that no line reaches are never
// touched, so only long names cost memory.
char lineBuffer[kLineBytes];

constexpr std::size_t kNumberBytes = 10;  // 4294967295

}  // namespace

void writeLine(std::FILE* out, std::string_view format, std::span<const LineValue> values) {
    char* const begin = lineBuffer;
    char* const end = begin + kLineBytes;
    char* at = begin;
    // Each piece is checked against the room left, so no template can overrun the buffer.
    auto room = [&at, end](std::size_t size) {
        failif(size > static_cast<std::size_t>(end - at), "internal error: line too long");
    };
    auto append = [&at](const char* bytes, std::size_t size) {
        if (size == 0) return;  // an empty text may have no bytes at all to copy from
        std::memcpy(at, bytes, size);
        at += size;
    };
    const LineValue* value = values.data();
    std::size_t literal = 0;  // start of the pending run of literal text
    for (std::size_t i = 0;
         (i = format.find('%', i)) != std::string_view::npos && i + 1 < format.size(); ++i) {
        char conversion = format[i + 1];
        if (conversion != 'x' && conversion != 'd' && conversion != 's') continue;
        room(i - literal);
        append(format.data() + literal, i - literal);
        if (conversion == 's') {
            std::string_view text = value->text();
            // A name's escapes take four bytes each, but never more than the cap in all. The size
            // is capped first, so that no text can make the product wrap.
            room(std::min(
                std::min(text.size(), kMaxTextBytes) * (value->isName() ? kEscapeBytes : 1),
                kMaxTextBytes));
            if (value->isName()) {
                forEachNamePiece(text, kMaxTextBytes, append);
            } else {
                append(text.data(), std::min(text.size(), kMaxTextBytes));
            }
        } else {
            room(kNumberBytes);
            at = std::to_chars(at, end, value->number(), conversion == 'x' ? 16 : 10).ptr;
        }
        ++value;
        ++i;
        literal = i + 1;
    }
    room(format.size() - literal + 1);
    append(format.data() + literal, format.size() - literal);
    *at++ = '\n';
    // Every byte of the line has been read, from the file's mapping too: it may be written only if
    // the file was not cut under it meanwhile.
    MappedFile::checkAll();
    // One write under the stream's own lock: a line is never interleaved with another. A stream
    // that writes out at each newline (a terminal, stdbuf -oL) counts the line as taken even when
    // that write fails, so its error flag is checked as well as the count.
    const auto size = static_cast<std::size_t>(at - begin);
    if (std::fwrite(begin, 1, size, out) != size || std::ferror(out))
        throw StdioException(std::strerror(errno));
}
