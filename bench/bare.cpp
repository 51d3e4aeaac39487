// The floor the tool is measured against: a bare program that reads the same tables, selects the
// same symbols and sections, orders them with std::sort and binary-searches them, with none of the
// tool's exactness (records of equal address end in whatever order std::sort leaves them, malformed
// files are not diagnosed). It is part of the benchmark only, never of the tool.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <class T>
std::vector<T> readTable(int fd, uint32_t offset, uint32_t bytes) {
    std::vector<T> v(bytes / sizeof(T));
    if (pread(fd, v.data(), v.size() * sizeof(T), offset) != static_cast<ssize_t>(v.size() * sizeof(T))) {
        std::fprintf(stderr, "short read\n");
        std::exit(1);
    }
    return v;
}

const char* name(const std::vector<char>& strtab, uint32_t index) {
    return index < strtab.size() ? strtab.data() + index : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return 1;
    Elf32_Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != sizeof eh) return 1;
    auto sections = readTable<Elf32_Shdr>(fd, eh.e_shoff, eh.e_shnum * sizeof(Elf32_Shdr));
    auto shstr = readTable<char>(fd, sections[eh.e_shstrndx].sh_offset, sections[eh.e_shstrndx].sh_size);
    std::vector<Elf32_Sym> symbols;
    std::vector<char> strtab;
    for (const Elf32_Shdr& sh : sections) {
        if (sh.sh_type != SHT_SYMTAB) continue;
        symbols = readTable<Elf32_Sym>(fd, sh.sh_offset, sh.sh_size);
        strtab = readTable<char>(fd, sections[sh.sh_link].sh_offset, sections[sh.sh_link].sh_size);
        break;
    }

    auto alloc = [&](unsigned i) { return i < sections.size() && (sections[i].sh_flags & SHF_ALLOC); };
    std::vector<Elf32_Shdr> secs;
    for (unsigned i = 0; i < sections.size(); ++i) {
        if (alloc(i)) secs.push_back(sections[i]);
    }
    std::vector<Elf32_Sym> syms;
    for (const Elf32_Sym& s : symbols) {
        int type = ELF32_ST_TYPE(s.st_info);
        if ((type == 1 || type == 2 || type == 5 || type == 6) && (s.st_shndx == 0 || alloc(s.st_shndx)))
            syms.push_back(s);
    }
    std::sort(secs.begin(), secs.end(), [](auto& a, auto& b) { return a.sh_addr < b.sh_addr; });
    std::sort(syms.begin(), syms.end(), [](auto& a, auto& b) { return a.st_value < b.st_value; });

    static const char* const words[] = {"", "object", "function", "", "", "common", "tls"};
    for (int i = 2; i < argc; ++i) {
        auto a = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 16));
        auto s = std::upper_bound(syms.begin(), syms.end(), a,
                                  [](uint32_t x, const Elf32_Sym& y) { return x < y.st_value; });
        if (s != syms.begin() && a - s[-1].st_value < s[-1].st_size && s[-1].st_shndx != 0) {
            const Elf32_Sym& y = s[-1];
            std::printf("0x%x: in [0x%x, %u] %s %s + %u (%s)\n", a, y.st_value, y.st_size,
                        words[ELF32_ST_TYPE(y.st_info)], name(strtab, y.st_name), a - y.st_value,
                        name(shstr, sections[y.st_shndx].sh_name));
            continue;
        }
        auto h = std::upper_bound(secs.begin(), secs.end(), a,
                                  [](uint32_t x, const Elf32_Shdr& y) { return x < y.sh_addr; });
        if (h != secs.begin() && a - h[-1].sh_addr < h[-1].sh_size) {
            std::printf("0x%x: in [0x%x, %u] section %s\n", a, h[-1].sh_addr, h[-1].sh_size,
                        name(shstr, h[-1].sh_name));
            continue;
        }
        std::printf("0x%x not found\n", a);
    }
    return 0;
}
