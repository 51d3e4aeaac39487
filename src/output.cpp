#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "exception.h"
#include "nametext.h"

namespace {

// Holds the stream's lock for one line, and lets go of it when an error leaves early.
class StreamLock {
public:
    explicit StreamLock(std::FILE* out) : out_(out) { flockfile(out_); }
    ~StreamLock() { funlockfile(out_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* out_;
};

[[noreturn]] void raiseWriteFailure() {
    throw StdioException(std::strerror(errno));
}

void put(std::FILE* out, const char* bytes, std::size_t size) {
    if (size == 0) return;
    if (fwrite_unlocked(bytes, 1, size, out) != size) raiseWriteFailure();
}

void putNumber(std::FILE* out, uint32_t value, uint32_t base) {
    char digits[10];
    char* end = digits + sizeof digits;
    char* begin = end;
    do {
        *--begin = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    put(out, begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

void writeLine(std::FILE* out, std::string_view format, std::span<const LineValue> values) {
    StreamLock lock(out);
    const LineValue* value = values.data();
    std::size_t literal = 0;  // start of the pending run of literal text
    for (std::size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        char conversion = format[i + 1];
        if (conversion != 'x' && conversion != 'd' && conversion != 's') continue;
        put(out, format.data() + literal, i - literal);
        if (conversion == 's') {
            std::string_view text = value->text();
            if (value->isName()) {
                forEachNamePiece(text, kMaxTextBytes, [out](const char* bytes, std::size_t size) {
                    put(out, bytes, size);
                });
            } else {
                put(out, text.data(), std::min(text.size(), kMaxTextBytes));
            }
        } else {
            putNumber(out, value->number(), conversion == 'x' ? 16 : 10);
        }
        ++value;
        ++i;
        literal = i + 1;
    }
    put(out, format.data() + literal, format.size() - literal);
    if (putc_unlocked('\n', out) == EOF) raiseWriteFailure();
}
