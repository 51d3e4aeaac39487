// libFuzzer target: loads each input the way the tool does, through an in-memory stream, through
// the real file path (which maps the file) and through the buffered file that files which cannot
// be mapped are read with, then reports addresses that the input itself suggests. A crash,
// a sanitizer report, an error outside the tool's own set, or two loads that disagree is a finding.
// The input's bytes are also ordered as keys, by sort's routine and by the steps taken literally,
// which must leave the same permutation.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elflookup.h"
#include "elfsymtab.h"
#include "memorystream.h"
#include "nametext.h"
#include "ordering.h"
#include "output.h"
#include "referencesort.h"
#include "stream.h"

namespace {

// The messages a load may end with; anything else means the tool went wrong.
bool isLoadMessage(std::string_view m) {
    static constexpr std::array<std::string_view, 16> fixed = {
        "not enough data in stream",
        "unable to move file pointer",
        "Out of memory",
        "bad ELF magic number",
        "only 32-bit ELF files are supported",
        "big endian files can't be read on a little endian host",
        "little endian files can't be read on a big endian host",
        "Elf32_Shdr size differs from the entity size recorded in the ELF file",
        "Elf32_Sym size differs from the entity size recorded in the ELF file",
        "section strtab index undefined",
        "section strtab index out of bounds",
        "symbol strtab index undefined",
        "symbol strtab index out of bounds",
        "attempt to create a string table from a non-SHT_STRTAB section",
        "stripped ELF - no symbol table found",
        "strtab index out of range",
    };
    if (std::find(fixed.begin(), fixed.end(), m) != fixed.end()) return true;
    constexpr std::string_view prefix = "section of symbol ", suffix = " index out of bounds";
    return m.size() >= prefix.size() + suffix.size() && m.starts_with(prefix) &&
           m.ends_with(suffix);
}

// Catches what the top level catches and keeps the message it would print.
template <class Body>
std::optional<std::string> caught(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "elflookup_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

template <class R>
bool sameRecords(std::span<const R> a, std::span<const R> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

struct Context {
    int memfd = -1;
    std::string path;
    std::FILE* devnull = nullptr;
};

Context& context() {
    static Context c = [] {
        Context c;
        c.memfd = memfd_create("elflookup-fuzz", 0);
        if (c.memfd < 0) finding("memfd_create failed");
        c.path = "/proc/self/fd/" + std::to_string(c.memfd);
        c.devnull = std::fopen("/dev/null", "w");
        if (!c.devnull) finding("cannot open /dev/null");
        return c;
    }();
    return c;
}

// The line a report writes, taken from a memory stream.
template <class Write>
std::string captured(Write&& write) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    if (!out) finding("open_memstream failed");
    if (auto error = caught([&] { write(out); })) finding("a report raised", *error);
    std::fclose(out);
    std::string line(buffer, size);
    std::free(buffer);
    return line;
}

// The report built from the raising lookups alone: each program error moves it on to the plainer
// line. The tool's report takes quieter paths and must print the very same bytes.
void referenceReport(const ElfSymTab& t, uint32_t address, std::FILE* out) {
    try {
        Elf32_Sym sym = t.findSymbol(address);
        std::string_view type = DEF_SYM_TYPES.word(ELF32_ST_TYPE(sym.st_info));
        std::string_view symName = t.name(sym);
        Elf32_Shdr sec = t.section(sym);
        std::string_view secName = t.name(sec);
        writeLine(out, "0x%x: in [0x%x, %d] %s %s + %d (%s)",
                  {address, sym.st_value, sym.st_size, type, LineValue::name(symName),
                   address - sym.st_value, LineValue::name(secName)});
        return;
    } catch (const Error&) {
    }
    try {
        Elf32_Shdr sh = t.findSection(address);
        std::string_view shName = t.name(sh);
        writeLine(out, "0x%x: in [0x%x, %d] section %s",
                  {address, sh.sh_addr, sh.sh_size, LineValue::name(shName)});
        return;
    } catch (const Error&) {
    }
    writeLine(out, "0x%x not found", {address});
}

// Whatever the file's names hold, a report is one line: a single newline at its end, and no other
// byte that could break or rewrite a line.
void checkOneLine(std::string_view line, const char* what) {
    if (line.empty() || line.back() != '\n') finding(what, "does not end with a newline");
    for (char c : line.substr(0, line.size() - 1)) {
        if (needsEscape(static_cast<unsigned char>(c))) finding(what, "holds an unescaped byte");
    }
}

// Orders keys with sort's own routine, through the indexed and the plain partition, and
// with the steps taken literally: both must leave the same permutation. (The tests compare the
// pairs each partition swaps too; here that would cost most of the run's time.)
void compareOrderings(const std::vector<uint32_t>& keys) {
    std::vector<KeyIndex> input(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        input[i] = {keys[i], static_cast<uint32_t>(i)};
    std::vector<KeyIndex> prescribed = input;
    testorder::referenceSort(std::span<KeyIndex>(prescribed),
                             [](const KeyIndex& k) { return k.key; });
    // Spending no allowance indexes every range of 256 or more at once; the ranges below that take
    // the plain partition.
    std::vector<KeyIndex> made = input;
    ordering_detail::NoTrace none;
    if (auto error = caught([&] {
            ordering_detail::sortTraced(std::span<KeyIndex>(made), keyIndexLess, none, 0);
        })) {
        finding("the ordering raised", *error);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (made[i].index != prescribed[i].index)
            finding("the ordering left another permutation than the steps");
    }
}

// An array from the input's bytes, chosen by the first: one key per byte, or runs of equal keys
// (a byte's high bits give the run's length, its low bits the key). Either reaches past the
// length from which the indexed partition is used, and stays short enough to keep runs fast.
void orderingOfTheBytes(const uint8_t* data, std::size_t size) {
    constexpr std::size_t kMaxKeys = 320;
    if (size == 0) return;
    std::vector<uint32_t> keys;
    if (data[0] & 1) {
        keys.assign(data, data + std::min(size, kMaxKeys));
    } else {
        for (std::size_t i = 1; i < size && keys.size() < kMaxKeys; ++i)
            keys.insert(keys.end(),
                        std::min<std::size_t>((data[i] >> 4) + 1, kMaxKeys - keys.size()),
                        data[i] & 7u);
    }
    compareOrderings(keys);
}

// Enough records to reach every lookup path while keeping one execution cheap.
constexpr std::size_t kMaxReported = 256;

// An extent holds the addresses from its start up to its end, which may be 2^32 but no more: one
// that runs past 2^32 holds nothing.
bool contains(uint32_t start, uint32_t size, uint32_t address) {
    uint64_t end = uint64_t{start} + size;
    return end <= uint64_t{1} << 32 && start <= address && address < end;
}

// The start of a record that no other selected record shares is the candidate of its own address,
// so the lookup must give that record there whenever its extent holds anything, up to 2^32 at the
// top.
template <class R, class Start, class Size, class Find>
void checkOwnStarts(std::span<const R> ordered, Start start, Size size, Find find,
                    const char* what) {
    for (std::size_t i = 0; i < std::min(ordered.size(), kMaxReported); ++i) {
        const R& r = ordered[i];
        bool shared = (i > 0 && start(ordered[i - 1]) == start(r)) ||
                      (i + 1 < ordered.size() && start(ordered[i + 1]) == start(r));
        if (shared || !contains(start(r), size(r), start(r))) continue;
        std::optional<R> found;
        try {
            found = find(start(r));
        } catch (const Error&) {
        }
        if (!found || std::memcmp(&*found, &r, sizeof r) != 0) finding(what);
    }
}

// In an executable or a shared object (e_type in the host's order, as the loader reads it) a
// thread-local value is an offset, so no STT_TLS symbol may be selected there.
void checkNoThreadLocals(const uint8_t* data, std::size_t size,
                         std::span<const Elf32_Sym> selected) {
    uint16_t type = 0;
    if (size < offsetof(Elf32_Ehdr, e_type) + sizeof type) return;
    std::memcpy(&type, data + offsetof(Elf32_Ehdr, e_type), sizeof type);
    if (type != ET_EXEC && type != ET_DYN) return;
    for (const Elf32_Sym& s : selected) {
        if (ELF32_ST_TYPE(s.st_info) == STT_TLS)
            finding("a thread-local symbol selected in an executable");
    }
}

}  // namespace

// Inputs are small, so a table that a header claims beyond 64 MiB can only end in a short read.
// Such an allocation is refused (the load then ends with "Out of memory") because ASan poisons the
// shadow of every byte it frees, which for a claimed 4 GiB table took the fuzzer from about 20000
// to 300 executions a second. The tool's own behaviour for such claims is tested with the resource
// bounds.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Context& c = context();
    orderingOfTheBytes(data, size);
    if (ftruncate(c.memfd, 0) != 0 ||
        (size != 0 && pwrite(c.memfd, data, size, 0) != static_cast<ssize_t>(size))) {
        finding("cannot write the input to the memory file");
    }

    ElfSymTab fromMemory;
    testutil::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
    std::optional<std::string> memoryError = caught([&] { fromMemory.parseStream(stream); });
    ElfSymTab fromFile;
    std::optional<std::string> fileError = caught([&] { fromFile.parseFile(c.path); });
    ElfSymTab fromBuffer;
    std::optional<std::string> bufferError = caught([&] {
        BufferedFile buffered(c.path, FileMode::Read, 8192);
        fromBuffer.parseStream(buffered);
    });

    if (memoryError != fileError || bufferError != fileError) {
        finding("the stream, the file and the buffered file loads disagree",
                memoryError.value_or("loaded") + " / " + fileError.value_or("loaded") + " / " +
                    bufferError.value_or("loaded"));
    }
    if (fileError) {
        if (!isLoadMessage(*fileError)) finding("unexpected load error", *fileError);
        for (char ch : *fileError) {
            if (needsEscape(static_cast<unsigned char>(ch)))
                finding("a load message holds an unescaped byte");
        }
        // A table told to expect a few lookups fails the same way.
        ElfSymTab forFew;
        forFew.expectLookups(2);
        if (caught([&] { forFew.parseFile(c.path); }) != fileError) {
            finding("the load for a few lookups fails differently");
        }
        return 0;
    }
    for (const ElfSymTab* other : {&fromMemory, &fromBuffer}) {
        if (!sameRecords<Elf32_Sym>(other->selectedSymbols(), fromFile.selectedSymbols()) ||
            !sameRecords(other->selectedSections(), fromFile.selectedSections()) ||
            !sameRecords(other->allSymbols(), fromFile.allSymbols()) ||
            !sameRecords(other->allSections(), fromFile.allSections())) {
            finding("the stream, the file and the buffered file loads read different records");
        }
    }

    ZeroedArray<Elf32_Sym> selected = fromFile.selectedSymbols();
    std::span<const Elf32_Sym> symbols = selected;
    checkNoThreadLocals(data, size, symbols);
    checkOwnStarts(
        symbols, [](const Elf32_Sym& s) { return s.st_value; },
        [](const Elf32_Sym& s) { return s.st_size; },
        [&](uint32_t a) { return fromFile.findSymbol(a); },
        "a symbol is not found at its own start");
    checkOwnStarts(
        fromFile.selectedSections(), [](const Elf32_Shdr& s) { return s.sh_addr; },
        [](const Elf32_Shdr& s) { return s.sh_size; },
        [&](uint32_t a) { return fromFile.findSection(a); },
        "a section is not found at its own start");

    std::vector<uint32_t> addresses = {0, 0xFFFFFFFF};
    auto edges = [&](uint32_t start, uint32_t length) {
        addresses.insert(addresses.end(), {start, start + length - 1, start + length});
    };
    for (const Elf32_Sym& s : symbols.first(std::min(symbols.size(), kMaxReported))) {
        edges(s.st_value, s.st_size);
    }
    auto sections = fromFile.selectedSections();
    for (const Elf32_Shdr& s : sections.first(std::min(sections.size(), kMaxReported))) {
        edges(s.sh_addr, s.sh_size);
    }
    // A table told to expect a few lookups (and so perhaps never ordered) reports them, and the
    // lookups beyond that count, exactly as the ordered table does.
    ElfSymTab forFew;
    std::span<const uint32_t> few(addresses.data(), std::min<std::size_t>(addresses.size(), 8));
    forFew.expectLookups(few.size());
    if (auto error = caught([&] { forFew.parseFile(c.path); })) {
        finding("the load for a few lookups failed", *error);
    }
    // The expected lookups, then two more (which order the symbols).
    std::vector<uint32_t> probes(few.begin(), few.end());
    probes.insert(probes.end(), {0x12345678u, few.front()});
    for (uint32_t address : probes) {
        if (captured([&](std::FILE* out) { elflookup::reportAddress(forFew, address, out); }) !=
            captured([&](std::FILE* out) { elflookup::reportAddress(fromFile, address, out); })) {
            finding("the table told of a few lookups reports differently");
        }
    }

    for (uint32_t address : addresses) {
        std::string line =
            captured([&](std::FILE* out) { elflookup::reportAddress(fromFile, address, out); });
        checkOneLine(line, "a report line");
        // The names too must be the same bytes, in place in the mapping or copied.
        if (line !=
            captured([&](std::FILE* out) { elflookup::reportAddress(fromBuffer, address, out); })) {
            finding("the file and the buffered file loads report differently");
        }
        if (line != captured([&](std::FILE* out) { referenceReport(fromFile, address, out); })) {
            finding("the report differs from the one the raising lookups give");
        }
        // A record found must contain the address, its end taken without wrapping.
        try {
            Elf32_Sym sym = fromFile.findSymbol(address);
            if (!contains(sym.st_value, sym.st_size, address)) {
                finding("found a symbol that does not contain the address");
            }
        } catch (const Error&) {
        }
        try {
            Elf32_Shdr sh = fromFile.findSection(address);
            if (!contains(sh.sh_addr, sh.sh_size, address)) {
                finding("found a section that does not contain the address");
            }
        } catch (const Error&) {
        }
        // Only a failing write may escape a report, and /dev/null takes every write.
        if (auto error = caught([&] { elflookup::reportAddress(fromFile, address, c.devnull); })) {
            finding("a report raised", *error);
        }
    }
    return 0;
}
