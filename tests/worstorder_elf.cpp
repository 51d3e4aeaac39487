// Writes an ELF file of n function symbols, 16 bytes apart, in one of the key orders of
// worstorder.h, or with --shuffled the same keys in a random order. Symbol i is named s<i>, so a
// report shows which of several symbols at one address the ordering left last. The file is
// written as it is made, so 10^7 symbols need little more memory than their keys.
// Usage: elflookup_worstorder <n> <family> <file> [--shuffled]
//        elflookup_worstorder --list
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "elf.h"
#include "worstorder.h"

namespace {

constexpr uint32_t kBase = 0x1000, kSize = 16;

// Writes s<i> and its terminating zero into buffer; returns the bytes written, the zero included.
std::size_t nameOf(std::size_t i, char (&buffer)[24]) {
    return static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "s%zu", i)) + 1;
}

bool writeFile(const std::vector<uint32_t>& keys, const char* path) {
    const std::size_t n = keys.size();
    uint32_t top = 0;
    for (uint32_t k : keys)
        top = std::max(top, k);
    char buffer[24];
    std::size_t symbolNames = 1;
    for (std::size_t i = 0; i < n; ++i)
        symbolNames += nameOf(i, buffer);
    const char sectionNames[] = "\0.text\0.symtab\0.strtab\0.shstrtab";
    const uint32_t symtab = sizeof(Elf32_Ehdr);
    const auto strtab = static_cast<uint32_t>(symtab + (n + 1) * sizeof(Elf32_Sym));
    const auto shstrtab = static_cast<uint32_t>(strtab + symbolNames);
    const auto shoff = static_cast<uint32_t>((shstrtab + sizeof sectionNames + 3) & ~3u);

    Elf32_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, sizeof ELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[6] = 1;
    h.e_type = 2;
    h.e_machine = 3;
    h.e_version = 1;
    h.e_shoff = shoff;
    h.e_ehsize = sizeof(Elf32_Ehdr);
    h.e_shentsize = sizeof(Elf32_Shdr);
    h.e_shnum = 5;
    h.e_shstrndx = 4;
    Elf32_Shdr sh[5]{};
    sh[1] = {1, 8, SHF_ALLOC | 4, kBase, 0, (top + 1) * kSize, 0, 0, 16, 0};  // .text, no bits
    sh[2] = {7, SHT_SYMTAB, 0, 0, symtab, strtab - symtab, 3, 1, 4, sizeof(Elf32_Sym)};
    sh[3] = {15, SHT_STRTAB, 0, 0, strtab, static_cast<uint32_t>(symbolNames), 0, 0, 1, 0};
    sh[4] = {23, SHT_STRTAB, 0, 0, shstrtab, sizeof sectionNames, 0, 0, 1, 0};

    std::FILE* out = std::fopen(path, "wb");
    if (!out) return false;
    std::fwrite(&h, sizeof h, 1, out);
    Elf32_Sym sym{};
    std::fwrite(&sym, sizeof sym, 1, out);
    uint32_t name = 1;
    for (std::size_t i = 0; i < n; ++i) {
        sym = {name, kBase + keys[i] * kSize, kSize, 0x12, 0, 1};  // global function in .text
        name += static_cast<uint32_t>(nameOf(i, buffer));
        std::fwrite(&sym, sizeof sym, 1, out);
    }
    std::fputc(0, out);
    for (std::size_t i = 0; i < n; ++i)
        std::fwrite(buffer, 1, nameOf(i, buffer), out);
    std::fwrite(sectionNames, 1, sizeof sectionNames, out);
    for (long pad = shoff - (shstrtab + sizeof sectionNames); pad > 0; --pad)
        std::fputc(0, out);
    std::fwrite(sh, sizeof sh, 1, out);
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const testorder::Family& f : testorder::families())
            std::printf("%-18s %s\n", f.name, f.description);
        return 0;
    }
    bool shuffle = argc == 5 && std::strcmp(argv[4], "--shuffled") == 0;
    std::size_t n = argc >= 4 ? std::strtoul(argv[1], nullptr, 10) : 0;
    std::vector<uint32_t> keys = n ? testorder::familyKeys(argv[2], n) : std::vector<uint32_t>{};
    if ((argc != 4 && !shuffle) || keys.empty()) {
        std::fprintf(stderr, "usage: %s <n> <family> <file> [--shuffled]  (n > 0; %s --list)\n",
                     argv[0], argv[0]);
        return 2;
    }
    if (shuffle) keys = testorder::shuffled(std::move(keys));
    return writeFile(keys, argv[3]) ? 0 : 1;
}
