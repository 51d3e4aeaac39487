#include "elfstrtab.h"

#include <algorithm>
#include <cstring>

ElfStrTab::ElfStrTab(RecordArray<char> data) : data_(std::move(data)) {
    const void* last = data_.empty() ? nullptr : memrchr(data_.data(), 0, data_.size());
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
    failif(!contains(index), "strtab index out of range");
    const auto at = static_cast<std::size_t>(index);
    return {data_.data() + at, textLength(at, SIZE_MAX)};
}

std::optional<std::string_view> ElfStrTab::find(int32_t index) const {
    if (!contains(index)) return std::nullopt;
    const auto at = static_cast<std::size_t>(index);
    return std::string_view(data_.data() + at, textLength(at, kMaxTextBytes));
}

// The bounds textLength scans within, without the scan.
std::optional<UnreadText> ElfStrTab::findUnread(int32_t index) const {
    if (!contains(index)) return std::nullopt;
    const auto at = static_cast<std::size_t>(index);
    const bool mayEnd = at < unterminatedFrom_;
    const std::size_t scan =
        std::min(mayEnd ? unterminatedFrom_ - at : data_.size() - at, kMaxTextBytes);
    return UnreadText{data_.data() + at, static_cast<uint32_t>(scan), mayEnd};
}

std::size_t ElfStrTab::textLength(std::size_t index, std::size_t limit) const {
    if (index >= unterminatedFrom_) return std::min(data_.size() - index, limit);
    // The last zero byte stands before unterminatedFrom_, so the scan ends there at the latest.
    const std::size_t scan = std::min(unterminatedFrom_ - index, limit);
    const char* start = data_.data() + index;
    const void* zero = std::memchr(start, 0, scan);
    return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : scan;
}
