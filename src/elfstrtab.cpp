#include "elfstrtab.h"

#include <cstring>

ElfStrTab ElfStrTab::readFromStream(Stream& stream, Elf32_Shdr header) {
    failif(header.sh_type != SHT_STRTAB,
           "attempt to create a string table from a non-SHT_STRTAB section");
    stream.position(header.sh_offset);
    ZeroedArray<char> data(header.sh_size);
    stream.readExact(data.data(), header.sh_size);
    return ElfStrTab(std::move(data));
}

std::string_view ElfStrTab::get(int32_t index) const {
    failif(index < 0 || static_cast<std::size_t>(index) >= data_.size(), "strtab index out of range");
    const char* start = data_.data() + index;
    std::size_t left = data_.size() - static_cast<std::size_t>(index);
    const void* zero = std::memchr(start, 0, left);
    return {start, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : left};
}
