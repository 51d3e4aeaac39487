#include "elflookup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "mappedfile.h"
#include "output.h"
#include "phases.h"

namespace elflookup {

namespace {

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of each byte as a hexadecimal digit, or -1.
constexpr auto kHexDigits = [] {
    std::array<int8_t, 256> digits{};
    for (int c = 0; c < 256; ++c) {
        digits[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                    : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                           : int8_t{-1};
    }
    return digits;
}();

int hexDigit(char c) {
    return kHexDigits[static_cast<unsigned char>(c)];
}

// An address argument and its position among the arguments.
struct Request {
    uint32_t address;
    uint32_t argument;
};

// Orders requests by address: a byte at a time from the lowest, each pass stable, skipping the
// bytes that every address shares. Equal addresses get equal answers, so their order is free.
void sortByAddress(std::vector<Request>& requests) {
    std::vector<Request> spare(requests.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
        std::array<std::size_t, 257> start{};
        for (const Request& r : requests)
            ++start[((r.address >> shift) & 0xFF) + 1];
        if (std::find(start.begin(), start.end(), requests.size()) != start.end()) continue;
        for (std::size_t b = 1; b < start.size(); ++b)
            start[b] += start[b - 1];
        for (const Request& r : requests)
            spare[start[(r.address >> shift) & 0xFF]++] = r;
        requests.swap(spare);
    }
}

// Which line an address argument gets, decided before any of its bytes is written: the symbol
// line when a selected symbol contains the address and it and its section can be named, else the
// section line when an allocated section contains it and can be named, else the not-found line
// (or, for an argument that is not an address, the bad-argument line). The lookups give nothing
// where the raising ones would raise the program error, so nothing is caught here: an error that
// is not about the file (the ordering's own check) reaches the top level.
struct Answer {
    enum class Line : uint8_t { BadArgument, Symbol, Section, NotFound };
    Line line = Line::BadArgument;
    uint32_t address = 0;
    union {
        const Elf32_Sym* sym;  // of the symbol line
        const Elf32_Shdr* sh;  // of the section line
    };
};

Answer answer(const ElfSymTab& table, uint32_t address, ElfSymTab::Cursor* cursor) {
    Answer a;
    a.address = address;
    const Elf32_Sym* sym = cursor ? table.symbolAt(address, *cursor) : table.symbolAt(address);
    // Undefined symbols are selected but have no section, so they are never reported.
    const Elf32_Shdr* sec = sym ? table.sectionOf(*sym) : nullptr;
    if (sec && table.hasName(*sym) && table.hasName(*sec)) {
        a.line = Answer::Line::Symbol;
        a.sym = sym;
        return a;
    }
    const Elf32_Shdr* sh = cursor ? table.sectionAt(address, *cursor) : table.sectionAt(address);
    if (sh && table.hasName(*sh)) {
        a.line = Answer::Line::Section;
        a.sh = sh;
        return a;
    }
    a.line = Answer::Line::NotFound;
    return a;
}

void writeAnswer(const ElfSymTab& table, const Answer& a, std::string_view argument,
                 std::FILE* out) {
    switch (a.line) {
        case Answer::Line::Symbol: {
            const Elf32_Sym& sym = *a.sym;
            // The record is read again, from the file's mapping, where a cut since the lookup
            // leaves zeros: then there is no line to make, and checkAll says why.
            const Elf32_Shdr* sec = table.sectionOf(sym);
            std::optional<std::string_view> name = table.nameOf(sym);
            std::optional<std::string_view> secName = sec ? table.nameOf(*sec) : std::nullopt;
            int32_t type = ELF32_ST_TYPE(sym.st_info);
            if (!name || !secName || !DEF_SYM_TYPES.contains(type)) {
                MappedFile::checkAll();
                throw Error("internal error: the record of a symbol line changed");
            }
            writeLine(
                out, "0x%x: in [0x%x, %d] %s %s + %d (%s)",
                {a.address, sym.st_value, sym.st_size, DEF_SYM_TYPES.word(type),
                 LineValue::name(*name), a.address - sym.st_value, LineValue::name(*secName)});
            break;
        }
        case Answer::Line::Section:
            writeLine(
                out, "0x%x: in [0x%x, %d] section %s",
                {a.address, a.sh->sh_addr, a.sh->sh_size, LineValue::name(*table.nameOf(*a.sh))});
            break;
        case Answer::Line::NotFound:
            writeLine(out, "0x%x not found", {a.address});
            break;
        case Answer::Line::BadArgument:
            writeLine(out, "%s: expected a hexadecimal address", {argument});
            break;
    }
}

// The lines' records and names lie all over memory: they are fetched this many lines ahead, the
// record first and its name once the record is there, so that the misses overlap.
constexpr std::size_t kFetchAhead = 8;

void prefetchAnswer(const ElfSymTab& table, std::span<const Answer> answers, std::size_t i) {
    if (i + 2 * kFetchAhead < answers.size() &&
        answers[i + 2 * kFetchAhead].line == Answer::Line::Symbol)
        __builtin_prefetch(answers[i + 2 * kFetchAhead].sym);
    if (i + kFetchAhead < answers.size() && answers[i + kFetchAhead].line == Answer::Line::Symbol)
        table.prefetchName(*answers[i + kFetchAhead].sym);
}

void writeMessage(std::FILE* err, std::string_view message) {
    std::fprintf(err, "Error: %.*s\n",
                 static_cast<int>(std::min<std::size_t>(message.size(), 0x7FFFFFFF)),
                 message.data());
}

}  // namespace

std::optional<uint32_t> parseHexAddress(std::string_view argument) {
    std::size_t i = 0;
    const std::size_t n = argument.size();
    while (i < n && isSpace(argument[i]))
        ++i;
    if (i == n) return std::nullopt;
    bool negative = false;
    if (argument[i] == '+' || argument[i] == '-') negative = argument[i++] == '-';
    bool anyDigit = false;
    if (i < n && argument[i] == '0') {
        anyDigit = true;
        ++i;
        if (i < n && (argument[i] == 'x' || argument[i] == 'X')) ++i;
    }
    uint64_t value = 0;
    bool saturated = false;
    for (int d; i < n && (d = hexDigit(argument[i])) >= 0; ++i) {
        anyDigit = true;
        value = value << 4 | static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFF) saturated = true, value &= 0xFFFFFFFF;
    }
    if (!anyDigit) return std::nullopt;
    if (saturated) return 0xFFFFFFFF;
    auto result = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

void reportAddress(const ElfSymTab& table, uint32_t address, std::FILE* out) {
    writeAnswer(table, answer(table, address, nullptr), {}, out);
}

int main(std::span<const char* const> args) {
    if (args.size() < 2) {
        if (args.empty())
            throw Error("argument index 0 is out of range: the argument list is empty");
        writeLine(stdout, "usage: %s <ELF file> [hexaddr1 ... hexaddrN]",
                  {std::string_view(args[0])});
        return 1;
    }
    std::span<const char* const> arguments = args.subspan(2);
    ElfSymTab table;
    table.expectLookups(arguments.size());
    table.parseFile(args[1]);

    // Each argument is read once. The addresses are then looked up in address order, so that the
    // searches run forward through the ordered tables instead of jumping about them, and the lines
    // are written in argument order.
    std::vector<Request> requests;
    requests.reserve(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (auto address = parseHexAddress(arguments[i]))
            requests.push_back({*address, static_cast<uint32_t>(i)});
    }
    sortByAddress(requests);
    std::vector<Answer> answers(arguments.size());
    ElfSymTab::Cursor cursor;
    for (const Request& r : requests)
        answers[r.argument] = answer(table, r.address, &cursor);

    for (std::size_t i = 0; i < answers.size(); ++i) {
        prefetchAnswer(table, answers, i);
        writeAnswer(table, answers[i], arguments[i], stdout);
    }
    return 0;
}

int reportErrors(const std::function<int()>& body, std::FILE* err) {
    try {
        int status = body();
        // Lines still buffered would otherwise be lost unreported at exit (a full disk).
        if (std::fflush(stdout) != 0) throw StdioException(std::strerror(errno));
        return status;
    } catch (const std::bad_alloc&) {
        writeMessage(err, "Out of memory");
    } catch (const Exception& e) {
        writeMessage(err, e.message());
    } catch (const std::exception& e) {
        writeMessage(err, e.what());
    } catch (...) {
        writeMessage(err, "unknown error");
    }
    return 1;
}

int entry(int argc, char** argv) {
    ELFLOOKUP_PHASE("start");
    int status = reportErrors([&] {
        // The process's own argument vector is the list: its strings live as long as the process.
        return main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    });
    ELFLOOKUP_PHASE("lines");  // the lookups and the lines, standard output's flush included
    ELFLOOKUP_PHASE_REPORT();
    return status;
}

}  // namespace elflookup
