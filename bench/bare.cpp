// The floor the tool is measured against: the fastest plain program that does the same job. It
// maps the file instead of reading it, selects the same symbols and sections as (address, position)
// keys, orders them with std::sort, reads its addresses with a reader of its own, looks them up in
// address order and formats the lines into one large buffer that it hands over in big writes. It
// has none of the tool's exactness: records of equal address end in whatever order std::sort
// leaves them, malformed files are not diagnosed, names are neither escaped nor cut, and a failed
// write ends the run with status 1 and no message. It is part of the benchmark only, never of the
// tool. Built with ELFLOOKUP_PHASES defined, it times its phases as the tool does (src/phases.h).
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "../src/phases.h"

namespace {

std::string_view name(const char* table, uint32_t size, uint32_t index) {
    if (index >= size) return {};
    return {table + index, strnlen(table + index, size - index)};
}

// An extent may end at 2^32 but not past it, where it holds nothing.
bool holds(uint32_t start, uint32_t size, uint32_t a) {
    return uint64_t{start} + size <= uint64_t{1} << 32 && a - start < size;
}

// A key in the high half and a position in the low one: std::sort orders them with one compare.
uint64_t keyed(uint32_t key, uint32_t position) {
    return uint64_t{key} << 32 | position;
}
uint32_t keyOf(uint64_t k) {
    return static_cast<uint32_t>(k >> 32);
}
uint32_t positionOf(uint64_t k) {
    return static_cast<uint32_t>(k);
}

constexpr auto kHex = [] {
    struct {
        int8_t value[256];
    } t{};
    for (int c = 0; c < 256; ++c) {
        t.value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                            : int8_t{-1};
    }
    return t;
}();

// An address as the tool reads it (C's %x: white space, a sign, 0x, digits; too wide saturates),
// or false. Plain code for the common case: digits, perhaps after 0x.
bool readHex(const char* s, uint32_t& out) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    bool any = false;
    if (*s == '0') {
        any = true;
        ++s;
        if (*s == 'x' || *s == 'X') ++s;
    }
    uint64_t v = 0;
    for (int d; (d = kHex.value[static_cast<unsigned char>(*s)]) >= 0; ++s) {
        any = true;
        v = v << 4 | static_cast<unsigned>(d);
        if (v > 0xFFFFFFFF) v = 0x1FFFFFFFF;  // stays too wide, whatever follows
    }
    if (!any) return false;
    auto a = v > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    out = negative ? 0u - a : a;
    return true;
}

// Lines are made here and handed over when the buffer is nearly full: a few hundred lines per
// write. A name longer than the room goes out on its own.
class Out {
public:
    bool failed = false;

    void flush() {
        for (const char* q = buffer_; q != p_ && !failed;) {
            ssize_t w = ::write(1, q, static_cast<std::size_t>(p_ - q));
            if (w > 0) {
                q += w;
            } else if (w < 0 && errno != EINTR) {
                failed = true;
            }
        }
        p_ = buffer_;
    }
    // Room for the fixed part of any line: numbers, the literal text and a type word.
    void reserve() {
        if (end_ - p_ < 256) flush();
    }
    void put(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() + 256) {
            flush();
            if (sizeof buffer_ < text.size() + 256) {
                for (const char *q = text.data(), *e = q + text.size(); q != e && !failed;) {
                    ssize_t w = ::write(1, q, static_cast<std::size_t>(e - q));
                    if (w > 0) {
                        q += w;
                    } else if (w < 0 && errno != EINTR) {
                        failed = true;
                    }
                }
                return;
            }
        }
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    template <std::size_t N>
    void lit(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    // All eight digits at once, a nibble to each byte, then the leading zeros dropped; the buffer
    // always has the room for the eight bytes stored.
    void hex(uint32_t v) {
        uint64_t x = v;
        x = (x | x << 16) & 0x0000FFFF0000FFFF;
        x = (x | x << 8) & 0x00FF00FF00FF00FF;
        x = (x | x << 4) & 0x0F0F0F0F0F0F0F0F;  // byte i holds nibble i
        const uint64_t letters = (x + 0x0606060606060606) >> 4 & 0x0101010101010101;
        x = __builtin_bswap64(x + 0x3030303030303030 + letters * ('a' - '0' - 10));
        const int digits = v == 0 ? 1 : (35 - __builtin_clz(v)) / 4;
        x >>= 8 * (8 - digits);
        std::memcpy(p_, &x, 8);
        p_ += digits;
    }
    void dec(uint32_t v) { p_ = std::to_chars(p_, p_ + 10, v).ptr; }
    void byte(char c) { *p_++ = c; }
    // Requires: size <= 16, and 16 bytes readable at text.
    void fixed(const char* text, std::size_t size) {
        std::memcpy(p_, text, 16);
        p_ += size;
    }

private:
    static inline char buffer_[1 << 18];
    char* p_ = buffer_;
    char* const end_ = buffer_ + sizeof buffer_;
};

// Orders n address requests by address (the high half), a stable pass per 11 bits from the lowest,
// through spare, skipping the passes whose digit every address shares. Returns the array that holds
// them in order: requests or spare.
uint64_t* sortRequests(uint64_t* requests, uint64_t* spare, std::size_t n) {
    constexpr unsigned kBits = 11, kDigits = 1u << kBits;
    static uint32_t counts[3][kDigits];
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t r = requests[i];
        ++counts[0][(r >> 32) & (kDigits - 1)];
        ++counts[1][(r >> (32 + kBits)) & (kDigits - 1)];
        ++counts[2][r >> (32 + 2 * kBits)];
    }
    for (unsigned pass = 0; pass < 3; ++pass) {
        uint32_t* count = counts[pass];
        const unsigned shift = 32 + pass * kBits;
        if (std::find(count, count + kDigits, n) != count + kDigits) continue;
        uint32_t start = 0;
        for (unsigned d = 0; d < kDigits; ++d)
            start += std::exchange(count[d], start);
        for (std::size_t i = 0; i < n; ++i)
            spare[count[(requests[i] >> shift) & (kDigits - 1)]++] = requests[i];
        std::swap(requests, spare);
    }
    return requests;
}

// What an argument's line may show: the symbol and the section that start last at or below its
// address. The walk in address order reads the keys alone; whether they hold the address is
// checked as the lines are written, by which time each record has been fetched ahead.
constexpr uint32_t kNone = 0xFFFFFFFF, kBad = 0xFFFFFFFE;

struct Answer {
    uint32_t address;
    uint32_t sym;  // a position in the symbol table, kNone, or kBad for an argument that is not one
    uint32_t sec;  // a section number, or kNone
};

// An uninitialised array that lives until the process ends. From 2 MiB up it lies on transparent
// huge pages, as the tool keeps its own large arrays: a fault per 2 MiB rather than per 4 KiB.
template <class T>
T* array(std::size_t n) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) {
        void* p = std::malloc(bytes + 1);
        if (!p) std::exit(1);
        return static_cast<T*>(p);
    }
    const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* p =
        mmap(nullptr, rounded + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::exit(1);
    auto* aligned =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1));
    madvise(aligned, rounded, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
}

}  // namespace

int main(int argc, char** argv) {
    ELFLOOKUP_PHASE("start");
    if (argc < 2) return 1;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    const auto length = static_cast<std::size_t>(st.st_size);
    auto* file = static_cast<const char*>(mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0));
    if (file == MAP_FAILED) return 1;
    close(fd);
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
        // Mapped in one call, rather than a fault every few pages of the pass below.
        auto from = reinterpret_cast<uintptr_t>(symbols) & ~uintptr_t{4095};
        madvise(reinterpret_cast<void*>(from),
                reinterpret_cast<uintptr_t>(symbols + nsymbols) - from, MADV_POPULATE_READ);
        break;
    }
    ELFLOOKUP_PHASE("read");

    // Which section numbers a selected symbol may have: undefined, or an allocated section.
    std::vector<uint8_t> allowed(std::size_t{eh.e_shnum} + 1, 0);
    allowed[0] = 1;
    std::vector<uint64_t> secs;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        if (!(sections[i].sh_flags & SHF_ALLOC)) continue;
        allowed[i] = 1;
        secs.push_back(keyed(sections[i].sh_addr, i));
    }
    // Thread-local offsets are addresses only in an object file.
    const bool loaded = eh.e_type == ET_EXEC || eh.e_type == ET_DYN;
    const unsigned typeMask =
        1u << STT_OBJECT | 1u << STT_FUNC | 1u << STT_COMMON | (loaded ? 0u : 1u << STT_TLS);
    uint64_t* const syms = array<uint64_t>(nsymbols);
    std::size_t nsyms = 0;
    for (uint32_t i = 0; i < nsymbols; ++i) {
        const Elf32_Sym& s = symbols[i];
        syms[nsyms] = keyed(s.st_value, i);
        nsyms += (typeMask >> ELF32_ST_TYPE(s.st_info) & 1) &&
                 allowed[std::min<unsigned>(s.st_shndx, eh.e_shnum)];
    }
    ELFLOOKUP_PHASE("select");
    std::sort(secs.begin(), secs.end());
    std::sort(syms, syms + nsyms);
    ELFLOOKUP_PHASE("order");

    const auto n = static_cast<uint32_t>(argc - 2);
    // Every argument's answer is set below: here if it is not an address, else in the walk.
    auto* const answers = array<Answer>(n);
    uint64_t* requests = array<uint64_t>(n);
    std::size_t nrequests = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a = 0;
        bool good = readHex(argv[i + 2], a);
        requests[nrequests] = keyed(a, i);
        nrequests += good;
        if (!good) answers[i].sym = kBad;
    }
    requests = sortRequests(requests, array<uint64_t>(nrequests), nrequests);
    ELFLOOKUP_PHASE("addresses");
    // One forward walk over the keys alone.
    std::size_t s = 0, h = 0;
    for (std::size_t i = 0; i < nrequests; ++i) {
        const uint64_t r = requests[i];
        const uint32_t address = keyOf(r);
        while (s < nsyms && keyOf(syms[s]) <= address)
            ++s;
        while (h < secs.size() && keyOf(secs[h]) <= address)
            ++h;
        answers[positionOf(r)] = {address, s != 0 ? positionOf(syms[s - 1]) : kNone,
                                  h != 0 ? positionOf(secs[h - 1]) : kNone};
    }
    ELFLOOKUP_PHASE("lookups");

    // Each type word and the space after it, padded to one fixed copy.
    static const char words[7][16] = {"", "object ", "function ", "", "", "common ", "tls "};
    static const uint8_t wordSizes[] = {0, 7, 9, 0, 0, 7, 4};
    Out out;
    for (uint32_t i = 0; i < n; ++i) {
        // The records and names of the lines ahead lie all over the file: fetch them early.
        if (i + 16 < n && answers[i + 16].sym < kBad)
            __builtin_prefetch(&symbols[answers[i + 16].sym]);
        if (i + 8 < n && answers[i + 8].sym < kBad)
            __builtin_prefetch(strtab + symbols[answers[i + 8].sym].st_name);
        const Answer& a = answers[i];
        out.reserve();
        if (a.sym == kBad) {
            out.put(argv[i + 2]);
            out.lit(": expected a hexadecimal address");
            out.byte('\n');
            continue;
        }
        if (a.sym != kNone) {
            const Elf32_Sym& y = symbols[a.sym];
            if (y.st_shndx != 0 && holds(y.st_value, y.st_size, a.address)) {
                const unsigned type = ELF32_ST_TYPE(y.st_info);
                out.lit("0x"), out.hex(a.address), out.lit(": in [0x"), out.hex(y.st_value);
                out.lit(", "), out.dec(y.st_size), out.lit("] ");
                out.fixed(words[type], wordSizes[type]);
                out.put(name(strtab, strtabSize, y.st_name));
                out.lit(" + "), out.dec(a.address - y.st_value), out.lit(" (");
                out.put(name(shstr, shstrSh.sh_size, sections[y.st_shndx].sh_name));
                out.lit(")\n");
                continue;
            }
        }
        if (a.sec != kNone) {
            const Elf32_Shdr& sh = sections[a.sec];
            if (holds(sh.sh_addr, sh.sh_size, a.address)) {
                out.lit("0x"), out.hex(a.address), out.lit(": in [0x"), out.hex(sh.sh_addr);
                out.lit(", "), out.dec(sh.sh_size), out.lit("] section ");
                out.put(name(shstr, shstrSh.sh_size, sh.sh_name));
                out.byte('\n');
                continue;
            }
        }
        out.lit("0x"), out.hex(a.address), out.lit(" not found\n");
    }
    out.flush();
    ELFLOOKUP_PHASE("lines");
    ELFLOOKUP_PHASE_REPORT();
    return out.failed ? 1 : 0;
}
