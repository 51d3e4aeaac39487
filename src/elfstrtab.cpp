/*
 * Takes a section's bytes in place or as a copy, notes where the last zero byte lies, and answers
 * lookups through unread texts, get and find differing in scan limit and in how they treat a bad
 * index.
 */
#include "elfstrtab.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

ElfStrTab::ElfStrTab(RecordArray<char> data) : data_(std::move(data)) {
    const void* last = data_.empty() ? nullptr : memrchr(data_.data(), 0, data_.size());
    // For the bytes 0, 'a', 0, 'b' the last zero is at 2, giving 3: the text at 3 runs to the end.
    // Without a zero byte, 0 makes every text do so.
    unterminatedFrom_ =
        last ? static_cast<std::size_t>(static_cast<const char*>(last) - data_.data()) + 1 : 0;
}

ElfStrTab ElfStrTab::readFromStream(Stream& stream, Elf32_Shdr header) {
    failif(header.sh_type != SHT_STRTAB,
           "attempt to create a string table from a non-SHT_STRTAB section");
    stream.position(header.sh_offset);
    // Names are looked up here and there, so in a mapped file they stay where they lie.
    if (const void* inPlace = stream.viewExact(header.sh_size, Stream::Use::Sparse))
        return ElfStrTab(
            RecordArray<char>::inPlace(static_cast<const char*>(inPlace), header.sh_size));
    ZeroedArray<char> data(header.sh_size);
    stream.readExact(data.data(), header.sh_size);
    return ElfStrTab(std::move(data));
}

std::string_view ElfStrTab::get(int32_t index) const {
    // A name offset of 2^31 or more arrives here negative and is refused too.
    failif(!contains(index), "strtab index out of range");
    return unread(static_cast<std::size_t>(index), SIZE_MAX).read();
}

std::optional<std::string_view> ElfStrTab::find(int32_t index) const {
    if (std::optional<UnreadText> text = findUnread(index)) return text->read();
    return std::nullopt;
}
