// Output lines: a fixed template whose literal runs are copied and whose %x, %d and %s conversions
// are replaced in order by one value each, then a newline. The line is made in a buffer of our own
// and handed to the stream with one write, alone or with many lines before it (LineBatch).
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crew.h"
#include "exception.h"
#include "mappedfile.h"
#include "nametext.h"  // kMaxTextBytes, the most %s writes for one text

// One value of a line: a number for %x and %d, a text for %s. A text is the caller's own and is
// written as it is; a name read from the file is written escaped (see nametext.h).
class LineValue {
public:
    LineValue(uint32_t number) : number_(number) {}
    LineValue(std::string_view text) : text_(text) {}
    static LineValue name(std::string_view text) {
        LineValue value(text);
        value.isName_ = true;
        return value;
    }
    // A name that ends at the first zero byte of bytes, if any: found while it is written, so that
    // its bytes are read once.
    static LineValue nameUpToZero(std::string_view bytes) {
        LineValue value = name(bytes);
        value.endsAtZero_ = true;
        return value;
    }

    uint32_t number() const { return number_; }
    std::string_view text() const { return text_; }
    bool isName() const { return isName_; }
    bool endsAtZero() const { return endsAtZero_; }

private:
    uint32_t number_ = 0;
    std::string_view text_;
    bool isName_ = false;
    bool endsAtZero_ = false;
};

// A template split into its literal runs and its conversions once, at compile time where it is a
// constant, so that making a line need not look for them again.
class LineTemplate {
public:
    static constexpr std::size_t kMaxConversions = 8;

    constexpr explicit LineTemplate(std::string_view format) : format_(format) {
        std::size_t literal = 0;  // start of the pending run of literal text
        for (std::size_t i = 0; i + 1 < format.size(); ++i) {
            const char conversion = format[i + 1];
            if (format[i] != '%' || (conversion != 'x' && conversion != 'd' && conversion != 's'))
                continue;
            if (count_ == kMaxConversions)
                throw Error("internal error: a template of too many conversions");
            pieces_[count_++] = {static_cast<uint16_t>(literal), static_cast<uint16_t>(i - literal),
                                 conversion};
            ++i;
            literal = i + 1;
        }
        tail_ = literal;
    }

    // A conversion and the literal text before it.
    struct Piece {
        uint16_t literalStart = 0;
        uint16_t literalSize = 0;
        char conversion = 0;
    };
    constexpr std::span<const Piece> pieces() const { return {pieces_.data(), count_}; }
    constexpr std::string_view literal(const Piece& p) const {
        return format_.substr(p.literalStart, p.literalSize);
    }
    // The literal text after the last conversion.
    constexpr std::string_view tail() const { return format_.substr(tail_); }

private:
    std::string_view format_;
    std::array<Piece, kMaxConversions> pieces_{};
    std::size_t count_ = 0;
    std::size_t tail_ = 0;
};

// A constant template as a type, for the lines made most: their pieces are then known where the
// line is made, and the walk over them folds away.
template <const LineTemplate& Format>
struct LineOf {
    static constexpr const LineTemplate& kFormat = Format;
};

namespace line_making {

// Room for the longest line the tool writes: two texts of kMaxTextBytes and a template of a few
// dozen bytes with its numbers.
inline constexpr std::size_t kLineBytes = 2 * kMaxTextBytes + 512;
inline constexpr std::size_t kNumberBytes = 10;  // 4294967295

// Each piece is checked against the room left, so no template can overrun the buffer.
inline void room(const char* at, const char* end, std::size_t size) {
    failif(size > static_cast<std::size_t>(end - at), "internal error: line too long");
}

[[gnu::always_inline]] inline void append(char*& at, const char* bytes, std::size_t size) {
    // Most pieces are short: two copies of a fixed size that overlap cost less than a call, and
    // read nothing outside the piece.
    if (size >= 8 && size <= 16) {
        std::memcpy(at, bytes, 8);
        std::memcpy(at + size - 8, bytes + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        std::memcpy(at, bytes, 4);
        std::memcpy(at + size - 4, bytes + size - 4, 4);
    } else if (size < 4) {
        for (std::size_t i = 0; i < size; ++i)  // none for an empty text, which may have no bytes
            at[i] = bytes[i];
    } else {
        std::memcpy(at, bytes, size);
    }
    at += size;
}

// The lower-case hexadecimal digits of v at at, which has room for eight bytes; gives their end.
// All eight digits are made at once, a nibble to each byte, and the leading zeros dropped.
inline char* hex(char* at, uint32_t v) {
    uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFF;
    x = (x | x << 8) & 0x00FF00FF00FF00FF;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0F;  // byte i holds nibble i, the lowest first
    const uint64_t letters = (x + 0x0606060606060606) >> 4 & 0x0101010101010101;
    x = __builtin_bswap64(x + 0x3030303030303030 + letters * ('a' - '0' - 10));
    const int digits = v == 0 ? 1 : (35 - __builtin_clz(v)) / 4;
    x >>= 8 * (8 - digits);
    std::memcpy(at, &x, 8);
    return at + digits;
}

// A literal run and the conversion after it, of value. Where the template is a constant, the
// literal's copy and the choice of conversion fold to what this piece needs.
[[gnu::always_inline]] inline void piece(char*& at, char* end, std::string_view literal,
                                         char conversion, const LineValue& value) {
    room(at, end, literal.size());
    append(at, literal.data(), literal.size());
    if (conversion == 's') {
        std::string_view text = value.text();
        // A name's escapes take four bytes each, but never more than the cap in all. The size is
        // capped first, so that no text can make the product wrap.
        room(at, end,
             std::min(std::min(text.size(), kMaxTextBytes) * (value.isName() ? kEscapeBytes : 1),
                      kMaxTextBytes));
        auto put = [&at](const char* bytes, std::size_t size) { append(at, bytes, size); };
        if (!value.isName())
            put(text.data(), std::min(text.size(), kMaxTextBytes));
        else if (value.endsAtZero())
            forEachNamePiece<true>(text, kMaxTextBytes, put);
        else
            forEachNamePiece(text, kMaxTextBytes, put);
    } else {
        room(at, end, kNumberBytes);
        if (conversion == 'x')
            at = hex(at, value.number());
        else
            at = std::to_chars(at, end, value.number()).ptr;
    }
}

[[gnu::always_inline]] inline char* tail(char* at, char* end, std::string_view tail) {
    room(at, end, tail.size() + 1);
    append(at, tail.data(), tail.size());
    *at++ = '\n';
    // Every byte of the line has been read, from the file's mapping too: it may be handed over
    // only if the file was not cut under it meanwhile.
    MappedFile::checkAll();
    return at;
}

// Makes the line at begin, which has room for kLineBytes; gives its end.
char* make(char* begin, const LineTemplate& format, std::span<const LineValue> values);

template <const LineTemplate& Format, std::size_t... I>
[[gnu::always_inline]] inline char* pieces(char* at, char* end, std::span<const LineValue> values,
                                           std::index_sequence<I...>) {
    constexpr std::span<const LineTemplate::Piece> p = Format.pieces();
    (piece(at, end, Format.literal(p[I]), p[I].conversion, values[I]), ...);
    return at;
}

// Kept out of the caller, and its pieces in it: the lines came out slower either way.
template <const LineTemplate& Format>
[[gnu::noinline]] char* make(char* const begin, std::span<const LineValue> values) {
    char* const end = begin + kLineBytes;
    char* at =
        pieces<Format>(begin, end, values, std::make_index_sequence<Format.pieces().size()>{});
    return tail(at, end, Format.tail());
}

}  // namespace line_making

// Writes one line with one write, under the stream's lock. A line the stream does not take whole,
// or a stream whose error flag is then set, raises StdioException with the C library's text for
// errno; the lines before it stay.
void writeLine(std::FILE* out, const LineTemplate& format, std::span<const LineValue> values);
inline void writeLine(std::FILE* out, std::string_view format, std::span<const LineValue> values) {
    writeLine(out, LineTemplate(format), values);
}

template <const LineTemplate& Format>
void writeLine(std::FILE* out, LineOf<Format>, std::span<const LineValue> values) {
    writeLine(out, Format, values);
}

inline void writeLine(std::FILE* out, std::string_view format,
                      std::initializer_list<LineValue> values) {
    writeLine(out, format, std::span<const LineValue>(values.begin(), values.size()));
}

// Lines handed to the stream many at a time: each is made and checked as writeLine makes it, then
// kept until about kBatchBytes have gathered, so that a run of many lines makes a few calls into
// the C library instead of one a line; on a terminal each goes as it is made. A failed hand-over
// raises as writeLine does and leaves on the stream a prefix of the lines; any other error in
// line() first hands over the lines made before it, so they stay written exactly as writeLine would
// have left them.
class LineBatch {
public:
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 16;

    explicit LineBatch(std::FILE* out);
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    void line(const LineTemplate& format, std::span<const LineValue> values) {
        add([&](char* at) { return line_making::make(at, format, values); });
    }
    template <const LineTemplate& Format>
    void line(LineOf<Format>, std::span<const LineValue> values) {
        add([&](char* at) { return line_making::make<Format>(at, values); });
    }
    void line(std::string_view format, std::initializer_list<LineValue> values) {
        line(LineTemplate(format), std::span<const LineValue>(values.begin(), values.size()));
    }
    // A line made by make(at), which makes it at at (room for line_making::kLineBytes) and gives
    // its end, as line_making::make does.
    template <class Make>
    void add(Make&& make) {
        char* end;
        try {
            end = make(buffer_.get() + used_);
        } catch (...) {
            lineFailed();
            throw;
        }
        used_ = static_cast<std::size_t>(end - buffer_.get());
        if (used_ >= kBatchBytes || byLine_) handOver();
    }
    // Lines 0 to count - 1, line i made by make(i, at).
    template <class Make>
    void addEach(std::size_t count, Make& make) {
        for (std::size_t i = 0; i < count; ++i)
            add([&](char* at) { return make(i, at); });
    }
    // Hands over the lines kept. Lines never handed over are dropped with the batch.
    void finish();
    // Whether each line goes as it is made (standard output is a terminal).
    bool byLine() const { return byLine_; }

private:
    // The error is the one to tell; the lines before it go out as they would have one by one.
    void lineFailed();
    void handOver();

    std::FILE* out_;
    std::unique_ptr<char[]> buffer_;  // kBatchBytes and the room of the longest line
    std::size_t used_ = 0;
    bool byLine_;  // standard output is a terminal: each line goes as it is made
};

// Many lines made on a crew of threads and handed to the stream in order, with the outcome a
// LineBatch fed them one by one would have: a failed hand-over raises and leaves a prefix of the
// lines; a line that cannot be made raises its error once the lines before it are handed over, and
// no line after it is. Not for a terminal, where each line goes as it is made.
//
// The lines go in blocks of consecutive ones: the crew's threads but one take the next block in
// turn and make it into a free slot, and the last hands the slots over in block order, each freed
// as soon as it is out. A block holds about kBlockBytes: the lines of a block that outgrow it are
// made by the thread that hands it over, so that long names never cost more memory than a batch.
class LineCrew {
public:
    static constexpr std::size_t kBlockLines = 1024;
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 17;

    // The crew's threads but one make the lines; it outlives the LineCrew.
    LineCrew(std::FILE* out, ordering_detail::Crew& crew);
    LineCrew(const LineCrew&) = delete;
    LineCrew& operator=(const LineCrew&) = delete;

    // Lines 0 to count - 1: make(i, at) makes line i at at (room for line_making::kLineBytes) and
    // gives its end; it runs on any of the threads and may raise. Where the crew has no thread
    // besides the caller's, or the system gives no memory for the blocks, the caller's batch on the
    // same stream makes them one after another: a run that fits without threads must not fail
    // for theirs.
    template <class Make>
    void write(std::size_t count, Make& make, LineBatch& alone);

private:
    struct alignas(64) Slot {            // one to a cache line: each is written by its own thread
        std::unique_ptr<char[]> buffer;  // kBlockBytes and the room of the longest line
        std::size_t used = 0;
        std::size_t made = 0;            // lines made into the buffer
        std::exception_ptr error;        // of the line after them, if it could not be made
        std::atomic<uint32_t> holds{0};  // 1 + the block it holds, once made; 0 before
    };
    // Hands over the slot's lines, then raises its error if it has one.
    void handOver(Slot& slot);

    std::FILE* out_;
    ordering_detail::Crew& crew_;
    std::vector<Slot> slots_;  // two for each thread that makes lines
};

template <class Make>
void LineCrew::write(std::size_t count, Make& make, LineBatch& alone) {
    if (slots_.empty()) return alone.addEach(count, make);
    const auto blocks = static_cast<uint32_t>((count + kBlockLines - 1) / kBlockLines);
    auto linesOf = [count](uint32_t block) {
        return std::pair(block * kBlockLines, std::min((block + 1) * kBlockLines, count));
    };
    const auto nSlots = static_cast<uint32_t>(slots_.size());
    for (Slot& slot : slots_) {
        slot.used = 0;
        slot.error = nullptr;
        slot.holds.store(0);
    }
    std::atomic<uint32_t> next{0};  // the next block to make
    std::atomic<uint32_t> out{0};   // the blocks handed over, or all of them after an error
    std::atomic<bool> writerTaken{false};
    std::exception_ptr error;  // the hand-over's, told once every thread has stopped

    auto makeBlocks = [&] {
        for (uint32_t block; (block = next.fetch_add(1)) < blocks;) {
            // Its slot is free once the block that held it before is out.
            for (uint32_t o; (o = out.load()) + nSlots <= block;)
                out.wait(o);
            if (out.load() >= blocks) return;  // stopped
            Slot& slot = slots_[block % nSlots];
            char* const buffer = slot.buffer.get();
            char* at = buffer;
            std::size_t made = 0;
            try {
                for (auto [i, last] = linesOf(block); i < last && at < buffer + kBlockBytes;
                     ++i, ++made)
                    at = make(i, at);
            } catch (...) {
                slot.error = std::current_exception();
            }
            slot.used = static_cast<std::size_t>(at - buffer);
            slot.made = made;
            slot.holds.store(block + 1);
            slot.holds.notify_all();
        }
    };
    auto handOverBlocks = [&] {
        try {
            for (uint32_t block = 0; block < blocks; ++block) {
                Slot& slot = slots_[block % nSlots];
                for (uint32_t h; (h = slot.holds.load()) != block + 1;)
                    slot.holds.wait(h);
                handOver(slot);
                // The lines that did not fit, one after another here, as a batch would make them.
                const auto [first, last] = linesOf(block);
                for (std::size_t i = first + slot.made; i < last; ++i) {
                    try {
                        slot.used = static_cast<std::size_t>(
                            make(i, slot.buffer.get() + slot.used) - slot.buffer.get());
                    } catch (...) {
                        slot.error = std::current_exception();
                    }
                    if (slot.error || slot.used >= kBlockBytes) handOver(slot);
                }
                handOver(slot);
                out.store(block + 1);
                out.notify_all();
            }
        } catch (...) {
            error = std::current_exception();
            out.store(blocks);  // frees every maker that waits, and stops them
            out.notify_all();
        }
    };
    auto work = [&](std::size_t) {
        if (!writerTaken.exchange(true))
            handOverBlocks();
        else
            makeBlocks();
    };
    ordering_detail::forEachOnCrew(crew_, crew_.size(), work);
    if (error) std::rethrow_exception(error);
}
