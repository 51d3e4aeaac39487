#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "elfsymtab.h"
#include "elfwriter.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;

// A Stream over bytes in memory that records every call it receives. readBlock hands out at most
// `chunk` bytes at a time, so that readExact has to ask more than once when the chunk is small.
class RecordingStream : public Stream {
public:
    explicit RecordingStream(std::string bytes, uint32_t chunk = 0xFFFFFFFF)
        : bytes_(std::move(bytes)), chunk_(chunk) {}

    uint32_t readBlock(void* buffer, uint32_t size) override {
        ++readBlocks;
        std::size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
        auto n = static_cast<uint32_t>(std::min<std::size_t>({size, left, chunk_}));
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void readExact(void* buffer, uint32_t size) override {
        reads.push_back({pos_, size});
        Stream::readExact(buffer, size);
    }
    uint64_t seek(int64_t offset, SeekPos origin) override {
        ++seeks;
        EXPECT_EQ(origin, SeekPos::Begin);
        pos_ = static_cast<uint64_t>(offset);
        return pos_;
    }
    void position(uint64_t pos) override {
        positions.push_back(pos);
        Stream::position(pos);
    }

    struct Read {
        uint64_t at;
        uint32_t size;
        bool operator==(const Read&) const = default;
    };
    std::vector<Read> reads;  // every readExact: where it started and how much it asked for
    std::vector<uint64_t> positions;
    int readBlocks = 0;
    int seeks = 0;

private:
    std::string bytes_;
    uint64_t pos_ = 0;
    uint32_t chunk_;
};

ElfImage manySymbols() {
    ElfImage image;
    image.sections = {{.name = ".text", .addr = 0x1000, .size = 0x10000}};
    for (uint32_t i = 0; i < 1000; ++i) {
        image.symbols.push_back({.name = "fn" + std::to_string(i),
                                 .value = 0x1000 + 16 * i,
                                 .size = 16,
                                 .section = ".text"});
    }
    return image;
}

// The header, then each table with one positioning and one request for the whole table, in the
// order header, section headers, section names, symbols, symbol names.
TEST(LoadReads, EachTableWithOneRequest) {
    RawElf raw = manySymbols().layout();
    const Elf32_Shdr& symtab = raw.sections[raw.symtabIndex()];
    const Elf32_Shdr& strtab = raw.sections[raw.strtabIndex()];
    const Elf32_Shdr& shstrtab = raw.sections[raw.shstrtabIndex()];
    const std::vector<RecordingStream::Read> expected = {
        {0, sizeof(Elf32_Ehdr)},
        {raw.ehdr.e_shoff, raw.ehdr.e_shnum * uint32_t{sizeof(Elf32_Shdr)}},
        {shstrtab.sh_offset, shstrtab.sh_size},
        {symtab.sh_offset, 1001 * uint32_t{sizeof(Elf32_Sym)}},
        {strtab.sh_offset, strtab.sh_size},
    };

    for (uint32_t chunk : {0xFFFFFFFFu, 4096u, 7u}) {
        SCOPED_TRACE("readBlock gives at most " + std::to_string(chunk) + " bytes");
        RecordingStream stream(raw.bytes(), chunk);
        ElfSymTab table;
        table.parseStream(stream);

        EXPECT_EQ(stream.reads, expected);
        EXPECT_EQ(stream.positions, (std::vector<uint64_t>{raw.ehdr.e_shoff, shstrtab.sh_offset,
                                                           symtab.sh_offset, strtab.sh_offset}));
        EXPECT_EQ(stream.seeks, 4);
        uint64_t blocks = 0;
        for (const auto& read : expected)
            blocks += (uint64_t{read.size} + chunk - 1) / chunk;
        EXPECT_EQ(static_cast<uint64_t>(stream.readBlocks), blocks);

        EXPECT_EQ(table.allSymbols().size(), 1001u);
        EXPECT_EQ(table.selectedSymbols().size(), 1000u);
        EXPECT_EQ(table.name(table.findSymbol(0x1000 + 16 * 999 + 15)), "fn999");
    }
}

// A refusal stops the reading where it happens: nothing after the failed step is asked for.
TEST(LoadReads, NothingIsReadAfterARefusal) {
    struct Case {
        std::string name;
        void (*edit)(RawElf&);
        std::size_t reads;  // readExact calls made before the load stops
        int seeks;
    };
    const std::vector<Case> cases = {
        {"bad magic", [](RawElf& r) { r.ehdr.e_ident[0] = 0; }, 1, 0},
        {"section header size", [](RawElf& r) { r.ehdr.e_shentsize = 0; }, 1, 0},
        {"section-name index", [](RawElf& r) { r.ehdr.e_shstrndx = 0; }, 2, 1},
        {"section names not a string table",
         [](RawElf& r) { r.sections[r.shstrtabIndex()].sh_type = SHT_SYMTAB; }, 2, 1},
        {"symbol size", [](RawElf& r) { r.sections[r.symtabIndex()].sh_entsize = 0; }, 3, 2},
        {"symbol-name index", [](RawElf& r) { r.sections[r.symtabIndex()].sh_link = 0; }, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawElf raw = manySymbols().layout();
        c.edit(raw);
        RecordingStream stream(raw.bytes());
        ElfSymTab table;
        EXPECT_THROW(table.parseStream(stream), Error);
        EXPECT_EQ(stream.reads.size(), c.reads);
        EXPECT_EQ(stream.seeks, c.seeks);
    }
}

}  // namespace
