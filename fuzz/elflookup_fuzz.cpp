// libFuzzer target: loads each input the way the tool does, through an in-memory stream, through
// the real file path (which maps the file) and through the buffered file that files which cannot
// be mapped are read with, then reports addresses that the input itself suggests, and runs the
// tool's main on the file with address arguments made from the input. A crash, a sanitizer
// report, an error outside the tool's own set, loads that disagree, or a line of the whole run that
// is not the report of its address alone is a finding. The input's bytes are also ordered as keys
// (and now and then a hard order of many keys made from them), by sort's routine on one thread and
// on several and by the steps taken literally, which must leave the same permutation, and taken
// as addresses for the run's sort of requests.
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
#include "parallelorder.h"
#include "referencesort.h"
#include "stream.h"
#include "worstorder.h"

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
    int outfd = -1;     // where a whole run's standard output goes
    int savedOut = -1;  // the fuzzer's own standard output, put back after each whole run
};

Context& context() {
    static Context c = [] {
        Context c;
        c.memfd = memfd_create("elflookup-fuzz", 0);
        if (c.memfd < 0) finding("memfd_create failed");
        c.path = "/proc/self/fd/" + std::to_string(c.memfd);
        c.devnull = std::fopen("/dev/null", "w");
        if (!c.devnull) finding("cannot open /dev/null");
        c.outfd = memfd_create("elflookup-fuzz-out", 0);
        c.savedOut = dup(STDOUT_FILENO);
        if (c.outfd < 0 || c.savedOut < 0) finding("cannot set up the whole run's output");
        return c;
    }();
    return c;
}

// The bytes of the input decide what the whole runs and the hard orders below do, through a
// generator seeded from all of them, so that any change to the input changes the choices.
class Choices {
public:
    Choices(const uint8_t* data, std::size_t size) {
        uint64_t h = 0xcbf29ce484222325;  // FNV-1a
        for (std::size_t i = 0; i < size; ++i)
            h = (h ^ data[i]) * 0x100000001b3;
        state_ = h;
    }
    uint64_t next() {  // splitmix64
        uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // Requires: n > 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    uint64_t state_;
};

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

// Where a symbol starts, told apart from the table: in a file whose e_machine (in the host's
// order, as the loader reads it) is ARM or MIPS, bit 0 of a function's value is not its address.
struct StartOf {
    bool modeBit = false;
    StartOf(const uint8_t* data, std::size_t size) {
        uint16_t machine = 0;
        if (size < offsetof(Elf32_Ehdr, e_machine) + sizeof machine) return;
        std::memcpy(&machine, data + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
        modeBit = machine == EM_ARM || machine == EM_MIPS;
    }
    uint32_t operator()(const Elf32_Sym& s) const {
        return modeBit && ELF32_ST_TYPE(s.st_info) == STT_FUNC ? s.st_value & ~1u : s.st_value;
    }
};

// The report built from the raising lookups alone: each program error moves it on to the plainer
// line. The tool's report takes quieter paths and must print the very same bytes.
void referenceReport(const ElfSymTab& t, const StartOf& startOf, uint32_t address, std::FILE* out) {
    try {
        Elf32_Sym sym = t.findSymbol(address);
        std::string_view type = DEF_SYM_TYPES.word(ELF32_ST_TYPE(sym.st_info));
        std::string_view symName = t.name(sym);
        Elf32_Shdr sec = t.section(sym);
        std::string_view secName = t.name(sec);
        uint32_t start = startOf(sym);
        writeLine(out, "0x%x: in [0x%x, %d] %s %s + %d (%s)",
                  {address, start, sym.st_size, type, LineValue::name(symName), address - start,
                   LineValue::name(secName)});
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

// The pairs' comparison under a type of its own, so that the code the ordering's threads run is
// made apart from the one-thread sort's and is left out of the coverage the fuzzer learns from
// (see sancov-ignore.txt): which thread runs it, and so the counts, change from run to run. It
// orders by key alone and says so, so that the index keeps keys as for the tool's pairs.
struct ThreadedKeyLess {
    static uint32_t key(const KeyIndex& k) { return k.key; }
    bool operator()(const KeyIndex& a, const KeyIndex& b) const { return a.key < b.key; }
};

// Orders keys with sort's own routine, through the indexed and the plain partition, and
// with the steps taken literally: both must leave the same permutation. (The tests compare the
// pairs each partition swaps too; here that would cost most of the run's time.) With
// alsoAsTheToolSorts, sort with the allowance it gives itself must leave it too; with
// threadedAllowance, the sort on four threads with that allowance.
void compareOrderings(const std::vector<uint32_t>& keys, bool alsoAsTheToolSorts = false,
                      std::optional<std::size_t> threadedAllowance = std::nullopt) {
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
    if (alsoAsTheToolSorts) {
        made = input;
        if (auto error = caught([&] { sort(std::span<KeyIndex>(made), keyIndexLess); }))
            finding("the ordering raised", *error);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (made[i].index != prescribed[i].index)
                finding("the tool's ordering left another permutation than the steps");
        }
    }
    // On four threads, handing off parts and sharing partitions from lengths these keys reach.
    // Which thread makes which swap varies from run to run; the permutation may not.
    if (!threadedAllowance) return;
    static ordering_detail::Crew crew(4);
    const ordering_detail::SharePlan plan{32, 128, 4, false};
    made = input;
    if (auto error = caught([&] {
            ordering_detail::sortShared(std::span<KeyIndex>(made), ThreadedKeyLess{}, none,
                                        *threadedAllowance, crew, plan);
        })) {
        finding("the ordering on threads raised", *error);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (made[i].index != prescribed[i].index)
            finding("the ordering on threads left another permutation than the steps");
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
    // Starting the threads costs more than the rest of the check, so half the inputs (by their
    // length) take the threaded sort, spending the allowance or not.
    std::optional<std::size_t> threaded;
    if (size % 2 == 1)
        threaded = size % 4 == 1 ? ordering_detail::defaultAllowance(keys.size()) : 0;
    compareOrderings(keys, false, threaded);
}

// The run's way of looking addresses up: the requests sorted by address, then searched with one
// cursor. The sort must order by every byte and keep every request, and each lookup must give what
// a search from the start gives. Besides the table's own edges, the input's bytes taken four at a
// time give addresses that differ in any byte.
void checkAddressOrder(const ElfSymTab& table, std::vector<uint32_t> addresses, const uint8_t* data,
                       std::size_t size) {
    for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(size, 256); i += 4) {
        uint32_t a;
        std::memcpy(&a, data + i, sizeof a);
        addresses.push_back(a);
    }
    std::vector<elflookup::Request> requests;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        requests.push_back({addresses[i], static_cast<uint32_t>(i)});
    elflookup::sortByAddress(requests);
    std::vector<bool> seen(addresses.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const elflookup::Request& r = requests[i];
        if ((i > 0 && r.address < requests[i - 1].address) || r.argument >= addresses.size() ||
            seen[r.argument] || addresses[r.argument] != r.address) {
            finding("the requests' sort lost or misplaced one");
        }
        seen[r.argument] = true;
    }
    ElfSymTab::Cursor cursor;
    for (const elflookup::Request& r : requests) {
        if (table.symbolAt(r.address, cursor) != table.symbolAt(r.address) ||
            table.sectionAt(r.address, cursor) != table.sectionAt(r.address)) {
            finding("a lookup with the cursor differs from one from the start");
        }
    }
}

// Now and then (one input in about kHardOrderEvery) an order that is hard for a quicksort, of up to
// tens of thousands of keys: the family, the size and a few changed keys (which make ties in it)
// come from the input. The steps taken literally cost n^2 / 2 comparisons on the one-sided
// families, so those stay at a few thousand keys, far past the size from which the index is used.
constexpr uint64_t kHardOrderEvery = 4096;

void hardOrderOfTheBytes(const uint8_t* data, std::size_t size) {
    Choices choose(data, size);
    if (choose.next() % kHardOrderEvery != 0) return;
    const auto& families = testorder::families();
    const std::string_view family = families[choose.below(families.size())].name;
    const bool oneSided = family.starts_with("least") || family.starts_with("greatest");
    const std::size_t n = 256 + choose.below(oneSided ? 4000 : 40000);
    std::vector<uint32_t> keys = testorder::familyKeys(family, n);
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) {
        std::size_t at = choose.below(n);
        keys[at] = data[i] & 1 ? keys[(at + data[i]) % n] : keys[at] ^ ((data[i] >> 1) & 3);
    }
    compareOrderings(keys, true, ordering_detail::defaultAllowance(keys.size()));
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

// What was written on standard output while body ran: the process's standard output goes to a
// memory file meanwhile.
template <class Body>
std::string standardOutputOf(Body&& body) {
    Context& c = context();
    std::fflush(stdout);
    if (ftruncate(c.outfd, 0) != 0 || lseek(c.outfd, 0, SEEK_SET) != 0 ||
        dup2(c.outfd, STDOUT_FILENO) < 0) {
        finding("cannot redirect standard output");
    }
    body();
    std::fflush(stdout);
    if (dup2(c.savedOut, STDOUT_FILENO) < 0) finding("cannot restore standard output");
    std::string out(static_cast<std::size_t>(lseek(c.outfd, 0, SEEK_END)), '\0');
    if (!out.empty() &&
        pread(c.outfd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
        finding("cannot read the whole run's output");
    return out;
}

// A whole run of the tool through its main, with address arguments made from the input: most runs
// have a few (up to eight, main scans the table for each), some dozens or hundreds, and now and
// then thousands (those sort the addresses and walk the ordered table once), in any order, with
// repeats, in every form the reader takes, and bad arguments among them. Each line must be the
// report of its address alone, or its bad-argument line.
void checkWholeRun(const uint8_t* data, std::size_t size, const ElfSymTab& table,
                   std::span<const uint32_t> pool, const std::string& path) {
    Choices choose(data, size);
    choose.next();  // the hard orders' choice
    const uint64_t kind = choose.below(128);
    const std::size_t count = kind == 0  ? 500 + choose.below(2500)
                              : kind < 8 ? 9 + choose.below(200)
                                         : choose.below(13);
    std::vector<std::string> arguments;
    arguments.reserve(count);
    auto word = [&] {
        uint32_t w = 0;
        if (size >= 4) std::memcpy(&w, data + choose.below(size - 3), 4);
        return w;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t pick = choose.below(20);
        if (pick == 0 && !arguments.empty()) {
            arguments.push_back(arguments[choose.below(arguments.size())]);  // a repeat
            continue;
        }
        if (pick == 1) {
            // Bytes of the input, as a bad argument or a reader's odd case (no zero byte: argv has
            // none).
            std::string text;
            for (std::size_t n = choose.below(6); n != 0 && size != 0; --n)
                text.push_back(static_cast<char>(data[choose.below(size)] | 1));
            arguments.push_back(text);
            continue;
        }
        uint32_t v = pick < 12 && !pool.empty() ? pool[choose.below(pool.size())]
                     : pick < 16                ? word()
                                                : static_cast<uint32_t>(choose.next());
        if (choose.below(4) == 0) v += static_cast<uint32_t>(choose.below(5)) - 2;
        char text[32];
        switch (choose.below(8)) {
            case 0:
                std::snprintf(text, sizeof text, "0x%x", v);
                break;
            case 1:
                std::snprintf(text, sizeof text, " \t0X%X", v);
                break;
            case 2:
                std::snprintf(text, sizeof text, "-%x", 0u - v);
                break;
            case 3:
                std::snprintf(text, sizeof text, "%xzz", v);
                break;
            case 4:
                std::snprintf(text, sizeof text, "000%08x", v);
                break;
            case 5:
                std::snprintf(text, sizeof text, "1%08x", v);  // nine digits: 0xffffffff
                break;
            default:
                std::snprintf(text, sizeof text, "%x", v);
                break;
        }
        arguments.emplace_back(text);
    }

    std::vector<const char*> argv = {"elflookup", path.c_str()};
    for (const std::string& a : arguments)
        argv.push_back(a.c_str());
    int status = -1;
    std::string err;
    std::string out = standardOutputOf([&] {
        err = captured([&](std::FILE* e) {
            status = elflookup::reportErrors([&] { return elflookup::main(argv); }, e);
        });
    });
    if (!err.empty()) finding("a whole run ended with an error", err);
    if (status != 0) finding("a whole run ended with another status than 0");

    std::string expected = captured([&](std::FILE* o) {
        for (const std::string& a : arguments) {
            if (std::optional<uint32_t> address = elflookup::parseHexAddress(a)) {
                elflookup::reportAddress(table, *address, o);
            } else {
                writeLine(o, "%s: expected a hexadecimal address", {std::string_view(a)});
            }
        }
    });
    if (out != expected) {
        std::size_t line = 0;
        for (std::size_t i = 0; i < std::min(out.size(), expected.size()) && out[i] == expected[i];
             ++i)
            line += out[i] == '\n';
        finding("a whole run's line differs from the report of its address alone",
                "argument " + std::to_string(line + 1) + " of " + std::to_string(count));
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
    hardOrderOfTheBytes(data, size);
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
        // A table whose ordering waits for its addresses fails the same way.
        ElfSymTab forFew;
        forFew.deferOrdering();
        if (caught([&] { forFew.parseFile(c.path); }) != fileError) {
            finding("the load for a few lookups fails differently");
        }
        // The tool's run fails the same way, and the top level writes the message made whole above
        // (a name in it is written in pieces).
        int status = -1;
        const char* argv[] = {"elflookup", c.path.c_str(), "1000", "zz"};
        std::string err = captured([&](std::FILE* e) {
            status = elflookup::reportErrors([&] { return elflookup::main(argv); }, e, c.devnull);
        });
        if (status != 1 || err != "Error: " + *fileError + "\n") {
            finding("the tool's run fails differently from the load", err);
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
    const StartOf startOf(data, size);
    checkNoThreadLocals(data, size, symbols);
    checkOwnStarts(
        symbols, startOf, [](const Elf32_Sym& s) { return s.st_size; },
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
        edges(startOf(s), s.st_size);
    }
    auto sections = fromFile.selectedSections();
    for (const Elf32_Shdr& s : sections.first(std::min(sections.size(), kMaxReported))) {
        edges(s.sh_addr, s.sh_size);
    }
    // A table prepared for a few addresses (and so perhaps never ordered) reports them, however
    // often, exactly as the ordered table does.
    ElfSymTab forFew;
    std::span<const uint32_t> few(addresses.data(),
                                  std::min(addresses.size(), ElfSymTab::kScanLookups));
    forFew.deferOrdering();
    if (auto error = caught([&] {
            forFew.parseFile(c.path);
            forFew.prepareLookups(few);
        })) {
        finding("the load for a few lookups failed", *error);
    }
    std::vector<uint32_t> probes(few.begin(), few.end());
    probes.insert(probes.end(), few.rbegin(), few.rend());
    for (uint32_t address : probes) {
        if (captured([&](std::FILE* out) { elflookup::reportAddress(forFew, address, out); }) !=
            captured([&](std::FILE* out) { elflookup::reportAddress(fromFile, address, out); })) {
            finding("the table told of a few lookups reports differently");
        }
    }

    checkAddressOrder(fromFile, addresses, data, size);
    for (uint32_t address : addresses) {
        std::string line =
            captured([&](std::FILE* out) { elflookup::reportAddress(fromFile, address, out); });
        checkOneLine(line, "a report line");
        // The names too must be the same bytes, in place in the mapping or copied.
        if (line !=
            captured([&](std::FILE* out) { elflookup::reportAddress(fromBuffer, address, out); })) {
            finding("the file and the buffered file loads report differently");
        }
        if (line !=
            captured([&](std::FILE* out) { referenceReport(fromFile, startOf, address, out); })) {
            finding("the report differs from the one the raising lookups give");
        }
        // A record found must contain the address, its end taken without wrapping.
        try {
            Elf32_Sym sym = fromFile.findSymbol(address);
            if (!contains(startOf(sym), sym.st_size, address)) {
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
    checkWholeRun(data, size, fromFile, addresses, c.path);
    return 0;
}
