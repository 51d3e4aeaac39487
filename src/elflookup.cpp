#include "elflookup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "mappedfile.h"
#include "output.h"
#include "phases.h"
#include "zeroedarray.h"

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

// Which line an address argument gets and everything that line prints, decided before any of its
// bytes is written: the symbol line when a selected symbol contains the address and it and its
// section can be named, else the section line when an allocated section contains it and can be
// named, else the not-found line (or, for an argument that is not an address, the bad-argument
// line). The lookups give nothing where the raising ones would raise the program error, so nothing
// is caught here: an error that is not about the file (the ordering's own check) reaches the top
// level.
struct Answer {
    enum class Line : uint8_t { BadArgument, Symbol, Section, NotFound };
    // The names are found but not read: each is kept as its offset in its table, and its bytes are
    // fetched once, when the line is made. One answer is kept for every argument, in 24 bytes.
    uint32_t name = 0;     // the symbol's, or the section's on a section line
    uint32_t section = 0;  // the symbol's section's
    uint32_t address = 0;
    uint32_t start = 0;  // of the symbol or the section
    uint32_t size = 0;
    Line line = Line::BadArgument;
    uint8_t type = 0;  // the symbol's, one that DEF_SYM_TYPES has a word for
};
static_assert(sizeof(Answer) == 24);

// The tables an answer's names lie in, which its line reads.
struct Names {
    const ElfStrTab& symbols;
    const ElfStrTab& sections;

    explicit Names(const ElfSymTab& table)
        : symbols(table.symbolNames()), sections(table.sectionNames()) {}
    // The answer found the name there, and a const table never changes. Where a zero byte may end
    // the text, the line finds it as it writes the bytes.
    static LineValue written(const ElfStrTab& names, uint32_t offset) {
        const UnreadText text = names.findUnread(static_cast<int32_t>(offset)).value();
        const std::string_view bytes(text.start, text.scan);
        return text.mayEnd ? LineValue::nameUpToZero(bytes) : LineValue::name(bytes);
    }
    void prefetch(const Answer& a) const {
        if (a.line == Answer::Line::Symbol || a.line == Answer::Line::Section)
            (a.line == Answer::Line::Symbol ? symbols : sections)
                .prefetch(static_cast<int32_t>(a.name));
    }
};

// sym: what the symbol lookup of the address gave.
Answer answer(const ElfSymTab& table, uint32_t address, const Elf32_Sym* sym,
              ElfSymTab::Cursor* cursor) {
    Answer a;
    a.address = address;
    // Undefined symbols are selected but have no section, so they are never reported.
    const Elf32_Shdr* sec = sym ? table.sectionOf(*sym) : nullptr;
    if (sec && table.hasName(*sym) && table.hasName(*sec)) {
        a.line = Answer::Line::Symbol;
        a.start = table.addressOf(*sym);
        a.size = sym->st_size;
        a.type = static_cast<uint8_t>(ELF32_ST_TYPE(sym->st_info));
        a.name = sym->st_name;
        a.section = sec->sh_name;
        return a;
    }
    const Elf32_Shdr* sh = cursor ? table.sectionAt(address, *cursor) : table.sectionAt(address);
    if (sh && table.hasName(*sh)) {
        a.line = Answer::Line::Section;
        a.start = sh->sh_addr;
        a.size = sh->sh_size;
        a.name = sh->sh_name;
        return a;
    }
    a.line = Answer::Line::NotFound;
    return a;
}

// Hands the answer's line to put(format, values), a single write or a batch of lines. argument:
// the argument as given, which only the bad-argument line reads.
constexpr LineTemplate kSymbolLine("0x%x: in [0x%x, %d] %s %s + %d (%s)");
constexpr LineTemplate kSectionLine("0x%x: in [0x%x, %d] section %s");
constexpr LineTemplate kNotFoundLine("0x%x not found");
constexpr LineTemplate kBadArgumentLine("%s: expected a hexadecimal address");

template <class Put>
void writeAnswer(const Answer& a, const Names& names, const char* argument, Put&& put) {
    switch (a.line) {
        case Answer::Line::Symbol: {
            const LineValue values[] = {a.address,
                                        a.start,
                                        a.size,
                                        DEF_SYM_TYPES.word(a.type),
                                        Names::written(names.symbols, a.name),
                                        a.address - a.start,
                                        Names::written(names.sections, a.section)};
            put(LineOf<kSymbolLine>{}, values);
            break;
        }
        case Answer::Line::Section: {
            const LineValue values[] = {a.address, a.start, a.size,
                                        Names::written(names.sections, a.name)};
            put(LineOf<kSectionLine>{}, values);
            break;
        }
        case Answer::Line::NotFound: {
            const LineValue values[] = {a.address};
            put(LineOf<kNotFoundLine>{}, values);
            break;
        }
        case Answer::Line::BadArgument: {
            const LineValue values[] = {std::string_view(argument)};
            put(LineOf<kBadArgumentLine>{}, values);
            break;
        }
    }
}

// The names lie all over memory: each is fetched this many answers or lines ahead of its use, so
// that the misses overlap.
constexpr std::size_t kFetchAhead = 8;

// Each request's answer, made in address order. The records and names lie all over the file, so
// each request goes through three steps kFetchAhead requests apart: its candidate is found and its
// record fetched; the record is read and its name fetched; the answer is made.
void answerAll(const ElfSymTab& table, std::span<const Request> requests,
               std::span<Answer> answers) {
    ElfSymTab::Cursor cursor;  // its symbol search runs ahead of its section search
    constexpr std::size_t kInFlight = 2 * kFetchAhead;
    // For the requests in flight, request k's at k % kInFlight: its candidate, then its symbol.
    std::array<const KeyIndex*, kInFlight> candidates{};
    std::array<const Elf32_Sym*, kInFlight> found{};
    const std::size_t n = requests.size();
    for (std::size_t k = 0; k < n + kInFlight; ++k) {
        if (k >= kInFlight) {
            const std::size_t j = k - kInFlight;
            answers[requests[j].argument] =
                answer(table, requests[j].address, found[j % kInFlight], &cursor);
        }
        if (k >= kFetchAhead && k - kFetchAhead < n) {
            const std::size_t j = k - kFetchAhead;
            const Elf32_Sym* sym =
                table.symbolContaining(candidates[j % kInFlight], requests[j].address);
            if (sym) table.prefetchName(*sym);
            found[j % kInFlight] = sym;
        }
        if (k < n) {
            const KeyIndex* c = table.symbolCandidate(requests[k].address, cursor);
            table.prefetchRecord(c);
            candidates[k % kInFlight] = c;
        }
    }
}

// answerAll on the crew's threads but one (which is there to hand lines over), each for its share
// of the requests with a cursor of its own. An error raised there is raised here once all are
// done: the first in request order, as answerAll alone would raise it.
void answerOnCrew(const ElfSymTab& table, std::span<const Request> requests,
                  std::span<Answer> answers, ordering_detail::Crew& crew) {
    const std::size_t parts = std::max<std::size_t>(crew.size() - 1, 1);
    std::vector<std::exception_ptr> errors(parts);
    auto part = [&](std::size_t k) {
        const std::size_t from = requests.size() * k / parts;
        const std::size_t to = requests.size() * (k + 1) / parts;
        try {
            answerAll(table, requests.subspan(from, to - from), answers);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    ordering_detail::forEachOnCrew(crew, parts, part);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// Writes "Error: ", the message and a newline through a buffer of its own: standard error is
// unbuffered, so a short message still goes out with one write, and a long one in blocks of the
// buffer's size, never made whole.
class MessageWriter {
public:
    explicit MessageWriter(std::FILE* err) : err_(err) { put("Error: ", 7); }
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;

    void put(const char* bytes, std::size_t size) {
        while (size != 0) {
            if (used_ == sizeof buffer_) flush();
            const std::size_t n = std::min(size, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, bytes, n);
            used_ += n;
            bytes += n;
            size -= n;
        }
    }

    void finish() {
        put("\n", 1);
        flush();
    }

private:
    void flush() {
        // A message that cannot be written has no one to tell.
        std::fwrite(buffer_, 1, used_, err_);
        used_ = 0;
    }

    std::FILE* err_;
    std::size_t used_ = 0;
    char buffer_[8192];
};

void writeMessage(std::FILE* err, const Exception& e) {
    MessageWriter writer(err);
    e.writeMessage([&writer](const char* bytes, std::size_t size) { writer.put(bytes, size); });
    writer.finish();
}

void writeMessage(std::FILE* err, std::string_view message) {
    MessageWriter writer(err);
    writer.put(message.data(), message.size());
    writer.finish();
}

// The table of the run in progress; see reportErrors.
std::optional<ElfSymTab>& runTable() {
    static std::optional<ElfSymTab> table;
    return table;
}

}  // namespace

namespace {

// The reader over any text: at(i) gives its byte i, or a zero byte past its end, where every loop
// below stops as it would at the end.
template <class At>
std::optional<uint32_t> parseHex(At at) {
    std::size_t i = 0;
    while (isSpace(at(i)))
        ++i;
    if (at(i) == 0) return std::nullopt;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') negative = at(i++) == '-';
    bool anyDigit = false;
    if (at(i) == '0') {
        anyDigit = true;
        ++i;
        if (at(i) == 'x' || at(i) == 'X') ++i;
    }
    uint64_t value = 0;
    bool saturated = false;
    for (int d; (d = hexDigit(at(i))) >= 0; ++i) {
        anyDigit = true;
        value = value << 4 | static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFF) saturated = true, value &= 0xFFFFFFFF;
    }
    if (!anyDigit) return std::nullopt;
    if (saturated) return 0xFFFFFFFF;
    auto result = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

}  // namespace

std::optional<uint32_t> parseHexAddress(std::string_view argument) {
    return parseHex([argument](std::size_t i) { return i < argument.size() ? argument[i] : '\0'; });
}

std::optional<uint32_t> parseHexAddress(const char* argument) {
    return parseHex([argument](std::size_t i) { return argument[i]; });
}

void sortByAddress(std::vector<Request>& requests) {
    // Three digits of 11 bits cover the 32, counted in one pass.
    constexpr unsigned kBits = 11, kDigits = 3;
    constexpr std::size_t kValues = std::size_t{1} << kBits;
    auto digit = [](uint32_t address, unsigned d) {
        return (address >> (kBits * d)) & (kValues - 1);
    };
    std::vector<std::array<uint32_t, kValues>> starts(kDigits);  // zeroed
    for (const Request& r : requests) {
        for (unsigned d = 0; d < kDigits; ++d)
            ++starts[d][digit(r.address, d)];
    }
    std::vector<Request> spare(requests.size());
    for (unsigned d = 0; d < kDigits; ++d) {
        std::array<uint32_t, kValues>& start = starts[d];
        if (std::find(start.begin(), start.end(), requests.size()) != start.end()) continue;
        uint32_t sum = 0;
        for (uint32_t& count : start)
            sum += std::exchange(count, sum);
        for (const Request& r : requests)
            spare[start[digit(r.address, d)]++] = r;
        requests.swap(spare);
    }
}

void reportAddress(const ElfSymTab& table, uint32_t address, std::FILE* out) {
    writeAnswer(
        answer(table, address, table.symbolAt(address), nullptr), Names(table), "",
        [out](auto format, std::span<const LineValue> values) { writeLine(out, format, values); });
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
    // The table lives on after main until reportErrors is done: an error that names a symbol holds
    // a view of the name, which the top level writes once main has left.
    ElfSymTab& table = runTable().emplace();
    // With more arguments than a scan serves, the ordering is needed whatever they hold: the load
    // selects and orders at once, with no pass of its own for the checks.
    const bool few = arguments.size() <= ElfSymTab::kScanLookups;
    if (few) table.deferOrdering();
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
    if (few) {
        // Told the addresses, the table orders its symbols only where they need it.
        std::vector<uint32_t> addresses(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            addresses[i] = requests[i].address;
        table.prepareLookups(addresses);
    }
    sortByAddress(requests);
    ZeroedArray<Answer> answers(arguments.size());  // zero is the bad-argument line
    LineBatch lines(stdout);
    // With several CPUs and many arguments, the answers and the lines are made on all of them.
    const std::size_t threads = lines.byLine() ? 1 : ordering_detail::lineThreads(arguments.size());
    std::optional<ordering_detail::Crew> crew;
    if (threads > 1) crew.emplace(threads + 1);  // one more, which hands the lines over
    if (crew) {
        answerOnCrew(table, requests, answers, *crew);
    } else {
        answerAll(table, requests, answers);
    }
    requests = std::vector<Request>();  // the lines need the memory more

    // The lines go out many at a time, each made and checked whole as if written alone.
    const Names names(table);
    auto makeLine = [&](std::size_t i, char* at) {
        if (i + kFetchAhead < answers.size()) names.prefetch(answers[i + kFetchAhead]);
        char* end = at;
        writeAnswer(answers[i], names, arguments[i],
                    [&](auto format, std::span<const LineValue> values) {
                        end = line_making::make<decltype(format)::kFormat>(at, values);
                    });
        return end;
    };
    if (crew) {
        LineCrew(stdout, *crew).write(answers.size(), makeLine, lines);
    } else {
        lines.addEach(answers.size(), makeLine);
    }
    lines.finish();
    return 0;
}

int reportErrors(const std::function<int()>& body, std::FILE* err, std::FILE* out, OutputEnd end) {
    // The run's table goes once its message is written: a mapping left behind would go on being
    // checked, and a later run in the process would take a change to its file for its own.
    struct ReleaseTable {
        ~ReleaseTable() { runTable().reset(); }
    } releaseTable;
    try {
        int status = body();
        // Lines still buffered would otherwise be lost unreported at exit (a full disk); the error
        // flag also tells of a write that failed where no count showed it.
        if (std::fflush(out) != 0 || std::ferror(out)) throw StdioException(std::strerror(errno));
        // A descriptor that was never open fails its close too; but after a clean flush nothing
        // was written to it, so nothing is lost.
        if (end == OutputEnd::Close && std::fclose(out) != 0 && errno != EBADF)
            throw StdioException(std::strerror(errno));
        return status;
    } catch (const std::bad_alloc&) {
        writeMessage(err, "Out of memory");
    } catch (const Exception& e) {
        writeMessage(err, e);
    } catch (const std::exception& e) {
        writeMessage(err, e.what());
    } catch (...) {
        writeMessage(err, "unknown error");
    }
    return 1;
}

int entry(int argc, char** argv) {
    ELFLOOKUP_PHASE("start");
    int status = reportErrors(
        [&] {
            // The process's own argument vector is the list: its strings live as long as the
            // process.
            return main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
        },
        stderr, stdout, OutputEnd::Close);
    ELFLOOKUP_PHASE("lines");  // the lookups and the lines, standard output's flush included
    ELFLOOKUP_PHASE_REPORT();
    return status;
}

}  // namespace elflookup
