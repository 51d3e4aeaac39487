// Output lines: a fixed template whose literal runs are copied and whose %x, %d and %s conversions
// are replaced in order by one value each, then a newline. The line is made in a buffer of our own
// and handed to the stream with one write, alone or with many lines before it (LineBatch).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "exception.h"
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

    uint32_t number() const { return number_; }
    std::string_view text() const { return text_; }
    bool isName() const { return isName_; }

private:
    uint32_t number_ = 0;
    std::string_view text_;
    bool isName_ = false;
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
    std::span<const Piece> pieces() const { return {pieces_.data(), count_}; }
    std::string_view literal(const Piece& p) const {
        return format_.substr(p.literalStart, p.literalSize);
    }
    // The literal text after the last conversion.
    std::string_view tail() const { return format_.substr(tail_); }

private:
    std::string_view format_;
    std::array<Piece, kMaxConversions> pieces_{};
    std::size_t count_ = 0;
    std::size_t tail_ = 0;
};

// Writes one line with one write, under the stream's lock. A line the stream does not take whole,
// or a stream whose error flag is then set, raises StdioException with the C library's text for
// errno; the lines before it stay.
void writeLine(std::FILE* out, const LineTemplate& format, std::span<const LineValue> values);
inline void writeLine(std::FILE* out, std::string_view format, std::span<const LineValue> values) {
    writeLine(out, LineTemplate(format), values);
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

    void line(const LineTemplate& format, std::span<const LineValue> values);
    void line(std::string_view format, std::initializer_list<LineValue> values) {
        line(LineTemplate(format), std::span<const LineValue>(values.begin(), values.size()));
    }
    // Hands over the lines kept. Lines never handed over are dropped with the batch.
    void finish();

private:
    void handOver();

    std::FILE* out_;
    std::unique_ptr<char[]> buffer_;  // kBatchBytes and the room of the longest line
    std::size_t used_ = 0;
    bool byLine_;  // standard output is a terminal: each line goes as it is made
};
