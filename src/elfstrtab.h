// One ELF string table, held whole (in place in a mapped file, or read into memory of its own) and
// looked up by byte offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "elf.h"
#include "recordarray.h"
#include "stream.h"
#include "zeroedarray.h"

class ElfStrTab {
public:
    ElfStrTab() = default;
    explicit ElfStrTab(ZeroedArray<char> data) : data_(std::move(data)) {}
    explicit ElfStrTab(RecordArray<char> data) : data_(std::move(data)) {}
    virtual ~ElfStrTab() = default;
    ElfStrTab(ElfStrTab&&) = default;
    ElfStrTab& operator=(ElfStrTab&&) = default;

    static ElfStrTab readFromStream(Stream& stream, Elf32_Shdr header);

    // The text at index, up to the first zero byte or the end of the table; a view into the table.
    virtual std::string_view get(int32_t index) const;
    // get without the error: nothing where get raises "strtab index out of range".
    std::optional<std::string_view> find(int32_t index) const;
    // Whether find(index) gives a text, without reading the text.
    bool contains(int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < data_.size();
    }
    // Asks the processor to fetch the text at index, which a later find will read.
    void prefetch(int32_t index) const {
        if (contains(index)) __builtin_prefetch(data_.data() + index);
    }

private:
    RecordArray<char> data_;
};
