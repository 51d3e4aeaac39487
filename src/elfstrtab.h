// One ELF string table, held whole (in place in a mapped file, or read into memory of its own) and
// looked up by byte offset.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "elf.h"
#include "nametext.h"
#include "recordarray.h"
#include "stream.h"
#include "zeroedarray.h"

// A text found but not read yet: from start to the first zero byte among its first
// scan bytes, or all of them where no zero byte can be there (mayEnd false). It is read when its
// line is made, so that its bytes are fetched once, and never past what the line shows.
struct UnreadText {
    const char* start = nullptr;
    uint32_t scan = 0;
    bool mayEnd = false;

    std::string_view read() const {
        if (!mayEnd || scan == 0) return {start, scan};
        const void* zero = std::memchr(start, 0, scan);
        return {start, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start)
                            : std::size_t{scan}};
    }
};

// A text runs from its offset to the first zero byte or to the table's end, so every offset inside
// the table has one. Where the last zero byte lies is found once: a text after it is known to run
// to the end without reading it, and a text before it ends at a zero byte at the latest there.
class ElfStrTab {
public:
    ElfStrTab() = default;
    explicit ElfStrTab(ZeroedArray<char> data) : ElfStrTab(RecordArray<char>(std::move(data))) {}
    explicit ElfStrTab(RecordArray<char> data);
    virtual ~ElfStrTab() = default;
    ElfStrTab(ElfStrTab&&) = default;
    ElfStrTab& operator=(ElfStrTab&&) = default;

    static ElfStrTab readFromStream(Stream& stream, Elf32_Shdr header);

    // The text at index, up to the first zero byte or the end of the table; a view into the table.
    virtual std::string_view get(int32_t index) const;
    // The text at index as far as a line can show it: get's text cut after kMaxTextBytes bytes, and
    // no byte read past those; nothing where get raises "strtab index out of range". A line costs
    // what it prints, however long the text in the file runs.
    std::optional<std::string_view> find(int32_t index) const;
    // find's text, not yet read: read() gives the same view.
    std::optional<UnreadText> findUnread(int32_t index) const {
        if (!contains(index)) return std::nullopt;
        return unread(static_cast<std::size_t>(index), kMaxTextBytes);
    }
    // Whether find(index) gives a text, without reading the text.
    bool contains(int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < data_.size();
    }
    // Asks the processor to fetch the text at index, which a later find will read. Nothing is
    // tested: a prefetch never faults, so an index outside the table costs nothing, and g++ 12
    // drops a prefetch behind two tests (this one's and a caller's).
    void prefetch(int32_t index) const {
        __builtin_prefetch(reinterpret_cast<const void*>(
            reinterpret_cast<std::uintptr_t>(data_.data()) + static_cast<uint32_t>(index)));
    }

private:
    // The text at index up to limit bytes, not read yet; its read() reads no byte past limit, and
    // none for a text that no zero byte follows. Requires: contains(index).
    UnreadText unread(std::size_t index, std::size_t limit) const;

    RecordArray<char> data_;
    std::size_t unterminatedFrom_ =
        0;  // one past the last zero byte: texts from here run to the end
};

// A table holds at most 4 GiB - 1 bytes (its size is a 32-bit field), so any scan fits 32 bits.
inline UnreadText ElfStrTab::unread(std::size_t index, std::size_t limit) const {
    // The last zero byte stands before unterminatedFrom_, so a scan ends there at the latest.
    const bool mayEnd = index < unterminatedFrom_;
    const std::size_t scan =
        std::min(mayEnd ? unterminatedFrom_ - index : data_.size() - index, limit);
    return UnreadText{data_.data() + index, static_cast<uint32_t>(scan), mayEnd};
}
