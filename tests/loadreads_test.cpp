#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elfsymtab.h"
#include "elfwriter.h"
#include "memorystream.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;
using testutil::MemoryStream;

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

// What the load asks of a good file: the header, then each table with one positioning and one
// request for the whole table, in the order section headers, section names, symbols, symbol names.
std::vector<std::string> loadRequests(const RawElf& raw) {
    auto request = [](uint64_t at, uint64_t size) {
        return std::vector<std::string>{"seek " + std::to_string(at),
                                        "read " + std::to_string(size)};
    };
    const Elf32_Shdr& symtab = raw.sections[raw.symtabIndex()];
    const Elf32_Shdr& strtab = raw.sections[raw.strtabIndex()];
    const Elf32_Shdr& shstrtab = raw.sections[raw.shstrtabIndex()];
    std::vector<std::string> log = {"read " + std::to_string(sizeof(Elf32_Ehdr))};
    for (const auto& step :
         {request(raw.ehdr.e_shoff, raw.ehdr.e_shnum * sizeof(Elf32_Shdr)),
          request(shstrtab.sh_offset, shstrtab.sh_size), request(symtab.sh_offset, symtab.sh_size),
          request(strtab.sh_offset, strtab.sh_size)}) {
        log.insert(log.end(), step.begin(), step.end());
    }
    return log;
}

TEST(LoadReads, EachTableWithOneRequest) {
    RawElf raw = manySymbols().layout();
    const std::vector<std::string> expected = loadRequests(raw);
    for (uint32_t chunk : {0xFFFFFFFFu, 4096u, 7u}) {
        SCOPED_TRACE("readBlock gives at most " + std::to_string(chunk) + " bytes");
        MemoryStream stream(raw.bytes(), chunk);
        ElfSymTab table;
        table.parseStream(stream);

        // A request that the stream serves in pieces is asked again for what is left, once a
        // piece: the first request of each run is the table's, and the pieces add up.
        std::vector<std::string> firsts;
        uint64_t blocks = 0, expectedBlocks = 0;
        for (std::size_t i = 0; i < stream.log.size(); ++i) {
            bool read = stream.log[i].starts_with("read ");
            blocks += read;
            if (!read || i == 0 || !stream.log[i - 1].starts_with("read "))
                firsts.push_back(stream.log[i]);
        }
        for (const std::string& entry : expected) {
            if (entry.starts_with("read "))
                expectedBlocks += (std::stoull(entry.substr(5)) + chunk - 1) / chunk;
        }
        EXPECT_EQ(firsts, expected);
        EXPECT_EQ(blocks, expectedBlocks);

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
        std::size_t tables;  // the header and the tables read before the load stops
    };
    const std::vector<Case> cases = {
        {"bad magic", [](RawElf& r) { r.ehdr.e_ident[0] = 0; }, 1},
        {"section header size", [](RawElf& r) { r.ehdr.e_shentsize = 0; }, 1},
        {"section-name index", [](RawElf& r) { r.ehdr.e_shstrndx = 0; }, 2},
        {"section names not a string table",
         [](RawElf& r) { r.sections[r.shstrtabIndex()].sh_type = SHT_SYMTAB; }, 2},
        {"symbol size", [](RawElf& r) { r.sections[r.symtabIndex()].sh_entsize = 0; }, 3},
        {"symbol-name index", [](RawElf& r) { r.sections[r.symtabIndex()].sh_link = 0; }, 4},
    };
    const std::vector<std::string> full = loadRequests(manySymbols().layout());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawElf raw = manySymbols().layout();
        c.edit(raw);
        MemoryStream stream(raw.bytes());
        ElfSymTab table;
        EXPECT_THROW(table.parseStream(stream), Error);
        // The header is one request; each table after it a positioning and a request.
        EXPECT_EQ(stream.log,
                  std::vector<std::string>(full.begin(), full.begin() + 2 * c.tables - 1));
    }
}

}  // namespace
