#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "exception.h"

namespace {

// Lines are made here and handed to the stream whole. Pages that no line reaches are never
// touched, so only long names cost memory.
char lineBuffer[line_making::kLineBytes];

// Hands size bytes to the stream. A stream that writes out at each newline (a terminal, stdbuf
// -oL) counts the bytes as taken even when that write fails, so its error flag is checked as well
// as the count.
void handOver(std::FILE* out, const char* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, out) != size || std::ferror(out))
        throw StdioException(std::strerror(errno));
}

}  // namespace

char* line_making::make(char* const begin, const LineTemplate& format,
                        std::span<const LineValue> values) {
    char* const end = begin + kLineBytes;
    char* at = begin;
    const LineValue* value = values.data();
    for (const LineTemplate::Piece& p : format.pieces())
        piece(at, end, format.literal(p), p.conversion, *value++);
    return tail(at, end, format.tail());
}

void writeLine(std::FILE* out, const LineTemplate& format, std::span<const LineValue> values) {
    // One write under the stream's own lock: a line is never interleaved with another.
    char* end = line_making::make(lineBuffer, format, values);
    handOver(out, lineBuffer, static_cast<std::size_t>(end - lineBuffer));
}

// On a terminal someone may watch the lines come: they go one at a time there, as made.
LineBatch::LineBatch(std::FILE* out)
    : out_(out),
      buffer_(new char[kBatchBytes + line_making::kLineBytes]),  // left unset: pages untouched
      byLine_(::isatty(::fileno(out)) == 1) {}

void LineBatch::lineFailed() {
    if (used_ != 0) std::fwrite(buffer_.get(), 1, used_, out_);
    used_ = 0;
}

void LineBatch::finish() {
    if (used_ != 0) handOver();
}

void LineBatch::handOver() {
    const std::size_t size = used_;
    used_ = 0;  // after a failure nothing more is written: what went out is a prefix
    ::handOver(out_, buffer_.get(), size);
}

LineCrew::LineCrew(std::FILE* out, ordering_detail::Crew& crew) : out_(out), crew_(crew) {
    try {
        slots_ = std::vector<Slot>(2 * (crew_.size() - 1));
        for (Slot& slot : slots_)
            slot.buffer.reset(new char[kBlockBytes + line_making::kLineBytes]);  // pages untouched
    } catch (const std::bad_alloc&) {
        slots_ = std::vector<Slot>();  // the caller's batch makes the lines; the memory goes back
    }
}

void LineCrew::handOver(Slot& slot) {
    const std::size_t size = slot.used;
    slot.used = 0;
    if (slot.error) {
        // As a batch would: the lines before the error go out, whatever comes of it.
        if (size != 0) std::fwrite(slot.buffer.get(), 1, size, out_);
        std::rethrow_exception(std::exchange(slot.error, nullptr));
    }
    if (size != 0) ::handOver(out_, slot.buffer.get(), size);
}
