#include "output.h"

#include <unistd.h>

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

// Makes the line at begin, which has room for kLineBytes; gives its end.
char* makeLine(char* const begin, const LineTemplate& format, std::span<const LineValue> values) {
    char* const end = begin + kLineBytes;
    char* at = begin;
    // Each piece is checked against the room left, so no template can overrun the buffer.
    auto room = [&at, end](std::size_t size) {
        failif(size > static_cast<std::size_t>(end - at), "internal error: line too long");
    };
    auto append = [&at](const char* bytes, std::size_t size) {
        // Most pieces are short: two copies of a fixed size that overlap cost less than a call,
        // and read nothing outside the piece.
        if (size >= 8 && size <= 16) {
            std::memcpy(at, bytes, 8);
            std::memcpy(at + size - 8, bytes + size - 8, 8);
        } else if (size >= 4 && size < 8) {
            std::memcpy(at, bytes, 4);
            std::memcpy(at + size - 4, bytes + size - 4, 4);
        } else if (size < 4) {
            for (std::size_t i = 0; i < size;
                 ++i)  // none for an empty text, which may have no bytes
                at[i] = bytes[i];
        } else {
            std::memcpy(at, bytes, size);
        }
        at += size;
    };
    const LineValue* value = values.data();
    for (const LineTemplate::Piece& piece : format.pieces()) {
        std::string_view literal = format.literal(piece);
        room(literal.size());
        append(literal.data(), literal.size());
        if (piece.conversion == 's') {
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
            at = std::to_chars(at, end, value->number(), piece.conversion == 'x' ? 16 : 10).ptr;
        }
        ++value;
    }
    std::string_view tail = format.tail();
    room(tail.size() + 1);
    append(tail.data(), tail.size());
    *at++ = '\n';
    // Every byte of the line has been read, from the file's mapping too: it may be handed over
    // only if the file was not cut under it meanwhile.
    MappedFile::checkAll();
    return at;
}

// Hands size bytes to the stream. A stream that writes out at each newline (a terminal, stdbuf
// -oL) counts the bytes as taken even when that write fails, so its error flag is checked as well
// as the count.
void handOver(std::FILE* out, const char* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, out) != size || std::ferror(out))
        throw StdioException(std::strerror(errno));
}

}  // namespace

void writeLine(std::FILE* out, const LineTemplate& format, std::span<const LineValue> values) {
    // One write under the stream's own lock: a line is never interleaved with another.
    char* end = makeLine(lineBuffer, format, values);
    handOver(out, lineBuffer, static_cast<std::size_t>(end - lineBuffer));
}

// On a terminal someone may watch the lines come: they go one at a time there, as made.
LineBatch::LineBatch(std::FILE* out)
    : out_(out),
      buffer_(new char[kBatchBytes + kLineBytes]),  // left unset: pages untouched
      byLine_(::isatty(::fileno(out)) == 1) {}

void LineBatch::line(const LineTemplate& format, std::span<const LineValue> values) {
    char* end;
    try {
        end = makeLine(buffer_.get() + used_, format, values);
    } catch (...) {
        // The error is the one to tell; the lines before it go out as they would have one by one.
        if (used_ != 0) std::fwrite(buffer_.get(), 1, used_, out_);
        used_ = 0;
        throw;
    }
    used_ = static_cast<std::size_t>(end - buffer_.get());
    if (used_ >= kBatchBytes || byLine_) handOver();
}

void LineBatch::finish() {
    if (used_ != 0) handOver();
}

void LineBatch::handOver() {
    const std::size_t size = used_;
    used_ = 0;  // after a failure nothing more is written: what went out is a prefix
    ::handOver(out_, buffer_.get(), size);
}
