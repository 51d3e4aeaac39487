// The floor the tool is measured against: the fastest simple program that does the same job. It
// maps the file instead of reading it, selects the same symbols and sections, orders the records
// themselves with std::sort, looks its addresses up in address order and writes each line with one
// call, with none of the tool's exactness (records of equal address end in whatever order std::sort
// leaves them, malformed files are not diagnosed, names are not escaped, addresses are read with
// strtoul). It is part of the benchmark only, never of the tool. Built with ELFLOOKUP_PHASES
// defined, it times its phases as the tool does (src/phases.h).
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "../src/phases.h"

namespace {

std::string_view name(const char* table, uint32_t size, uint32_t index) {
    if (index >= size) return {};
    return {table + index, strnlen(table + index, size - index)};
}

struct Request {
    uint32_t address;
    uint32_t argument;
};

struct Answer {
    uint32_t address;
    bool isAddress;
    const Elf32_Sym* sym;
    const Elf32_Shdr* sh;
};

// An extent may end at 2^32 but not past it, where it holds nothing.
bool holds(uint32_t start, uint32_t size, uint32_t a) {
    return uint64_t{start} + size <= uint64_t{1} << 32 && a - start < size;
}

}  // namespace

int main(int argc, char** argv) {
    ELFLOOKUP_PHASE("start");
    if (argc < 2) return 1;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    auto* file = static_cast<const char*>(mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
    if (file == MAP_FAILED) return 1;
    const auto& eh = *reinterpret_cast<const Elf32_Ehdr*>(file);
    const auto* sections = reinterpret_cast<const Elf32_Shdr*>(file + eh.e_shoff);
    const Elf32_Shdr& shstrSh = sections[eh.e_shstrndx];
    const char* shstr = file + shstrSh.sh_offset;
    const Elf32_Sym* symbols = nullptr;
    uint32_t nsymbols = 0;
    const char* strtab = nullptr;
    uint32_t strtabSize = 0;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        symbols = reinterpret_cast<const Elf32_Sym*>(file + sections[i].sh_offset);
        nsymbols = sections[i].sh_size / sizeof(Elf32_Sym);
        strtab = file + sections[sections[i].sh_link].sh_offset;
        strtabSize = sections[sections[i].sh_link].sh_size;
        break;
    }
    ELFLOOKUP_PHASE("read");

    auto alloc = [&](unsigned i) { return i < eh.e_shnum && (sections[i].sh_flags & SHF_ALLOC); };
    const bool loaded = eh.e_type == ET_EXEC || eh.e_type == ET_DYN;
    std::vector<Elf32_Shdr> secs;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        if (alloc(i)) secs.push_back(sections[i]);
    }
    std::vector<Elf32_Sym> syms;
    syms.reserve(nsymbols);
    for (uint32_t i = 0; i < nsymbols; ++i) {
        const Elf32_Sym& s = symbols[i];
        int type = ELF32_ST_TYPE(s.st_info);
        if (type == STT_TLS && loaded) continue;
        if ((type == 1 || type == 2 || type == 5 || type == 6) &&
            (s.st_shndx == 0 || alloc(s.st_shndx)))
            syms.push_back(s);
    }
    ELFLOOKUP_PHASE("select");
    std::sort(secs.begin(), secs.end(), [](auto& a, auto& b) { return a.sh_addr < b.sh_addr; });
    std::sort(syms.begin(), syms.end(), [](auto& a, auto& b) { return a.st_value < b.st_value; });
    ELFLOOKUP_PHASE("order");

    const int n = argc - 2;
    std::vector<Answer> answers(n);
    std::vector<Request> requests;
    requests.reserve(n);
    for (int i = 0; i < n; ++i) {
        char* end;
        auto a = static_cast<uint32_t>(std::strtoul(argv[i + 2], &end, 16));
        answers[i].isAddress = end != argv[i + 2];
        if (answers[i].isAddress) requests.push_back({a, static_cast<uint32_t>(i)});
    }
    std::sort(requests.begin(), requests.end(),
              [](const Request& a, const Request& b) { return a.address < b.address; });
    // One forward walk: the symbol and the section that start last at or below each address.
    std::size_t s = 0, h = 0;
    for (const Request& r : requests) {
        while (s < syms.size() && syms[s].st_value <= r.address)
            ++s;
        while (h < secs.size() && secs[h].sh_addr <= r.address)
            ++h;
        Answer& a = answers[r.argument];
        a.address = r.address;
        a.sym = nullptr;
        a.sh = nullptr;
        if (s != 0 && holds(syms[s - 1].st_value, syms[s - 1].st_size, r.address) &&
            syms[s - 1].st_shndx != 0) {
            a.sym = &syms[s - 1];
        } else if (h != 0 && holds(secs[h - 1].sh_addr, secs[h - 1].sh_size, r.address)) {
            a.sh = &secs[h - 1];
        }
    }

    static const char* const words[] = {"", "object", "function", "", "", "common", "tls"};
    char line[2 * 65536 + 256];
    for (int i = 0; i < n; ++i) {
        // The records and names of the lines ahead lie all over memory: fetch them early.
        if (i + 16 < n && answers[i + 16].sym) __builtin_prefetch(answers[i + 16].sym);
        if (i + 8 < n && answers[i + 8].sym)
            __builtin_prefetch(strtab + answers[i + 8].sym->st_name);
        const Answer& a = answers[i];
        char* p = line;
        auto put = [&p](std::string_view text) {
            std::memcpy(p, text.data(), text.size());
            p += text.size();
        };
        auto num = [&p](uint32_t v, int base) { p = std::to_chars(p, p + 10, v, base).ptr; };
        if (!a.isAddress) {
            put(argv[i + 2]);
            put(": expected a hexadecimal address");
        } else if (a.sym) {
            const Elf32_Sym& y = *a.sym;
            put("0x"), num(a.address, 16), put(": in [0x"), num(y.st_value, 16), put(", ");
            num(y.st_size, 10), put("] "), put(words[ELF32_ST_TYPE(y.st_info)]), put(" ");
            put(name(strtab, strtabSize, y.st_name)), put(" + "), num(a.address - y.st_value, 10);
            put(" ("), put(name(shstr, shstrSh.sh_size, sections[y.st_shndx].sh_name)), put(")");
        } else if (a.sh) {
            put("0x"), num(a.address, 16), put(": in [0x"), num(a.sh->sh_addr, 16), put(", ");
            num(a.sh->sh_size, 10), put("] section ");
            put(name(shstr, shstrSh.sh_size, a.sh->sh_name));
        } else {
            put("0x"), num(a.address, 16), put(" not found");
        }
        *p++ = '\n';
        std::fwrite(line, 1, static_cast<std::size_t>(p - line), stdout);
    }
    std::fflush(stdout);
    ELFLOOKUP_PHASE("lines");
    ELFLOOKUP_PHASE_REPORT();
    return 0;
}
