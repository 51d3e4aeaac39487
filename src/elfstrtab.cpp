#include "elfstrtab.h"

#include <cstring>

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
    std::optional<std::string_view> text = find(index);
    failif(!text, "strtab index out of range");
    return *text;
}

std::optional<std::string_view> ElfStrTab::find(int32_t index) const {
    if (!contains(index)) return std::nullopt;
    const char* start = data_.data() + index;
    std::size_t left = data_.size() - static_cast<std::size_t>(index);
    const void* zero = std::memchr(start, 0, left);
    return std::string_view(
        start, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : left);
}
