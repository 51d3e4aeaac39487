#include "elflookup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "output.h"

namespace elflookup {

namespace {

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct SymbolLine {
    Elf32_Sym sym;
    std::string_view type;
    std::string_view symName;
    uint32_t offset;
    std::string_view secName;
};

struct SectionLine {
    Elf32_Shdr sh;
    std::string_view shName;
};

// Every value of a line is worked out before its first byte is written, so an attempt that fails
// leaves nothing behind; a missing value only moves the report on to the plainer line. The lookups
// give nothing where the raising ones would raise the program error, so nothing is caught here,
// and an error that is not about the file (the ordering's own check) reaches the top level.
std::optional<SymbolLine> symbolLine(const ElfSymTab& table, uint32_t address) {
    const Elf32_Sym* sym = table.symbolAt(address);
    if (!sym) return std::nullopt;
    std::string_view type = DEF_SYM_TYPES.word(ELF32_ST_TYPE(sym->st_info));
    std::optional<std::string_view> symName = table.nameOf(*sym);
    if (!symName) return std::nullopt;
    uint32_t offset = address - sym->st_value;
    // Undefined symbols are selected but have no section, so they are never reported.
    const Elf32_Shdr* sec = table.sectionOf(*sym);
    if (!sec) return std::nullopt;
    std::optional<std::string_view> secName = table.nameOf(*sec);
    if (!secName) return std::nullopt;
    return SymbolLine{*sym, type, *symName, offset, *secName};
}

std::optional<SectionLine> sectionLine(const ElfSymTab& table, uint32_t address) {
    const Elf32_Shdr* sh = table.sectionAt(address);
    if (!sh) return std::nullopt;
    std::optional<std::string_view> shName = table.nameOf(*sh);
    if (!shName) return std::nullopt;
    return SectionLine{*sh, *shName};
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
    if (auto line = symbolLine(table, address)) {
        writeLine(out, "0x%x: in [0x%x, %d] %s %s + %d (%s)",
                  {address, line->sym.st_value, line->sym.st_size, line->type,
                   LineValue::name(line->symName), line->offset, LineValue::name(line->secName)});
    } else if (auto line = sectionLine(table, address)) {
        writeLine(out, "0x%x: in [0x%x, %d] section %s",
                  {address, line->sh.sh_addr, line->sh.sh_size, LineValue::name(line->shName)});
    } else {
        writeLine(out, "0x%x not found", {address});
    }
}

int main(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        if (args.empty())
            throw Error("argument index 0 is out of range: the argument list is empty");
        writeLine(stdout, "usage: %s <ELF file> [hexaddr1 ... hexaddrN]",
                  {std::string_view(args[0])});
        return 1;
    }
    ElfSymTab table;
    table.expectLookups(args.size() - 2);
    table.parseFile(args[1]);
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (auto address = parseHexAddress(args[i])) {
            reportAddress(table, *address);
        } else {
            writeLine(stdout, "%s: expected a hexadecimal address", {std::string_view(args[i])});
        }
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
    return reportErrors([&] {
        std::vector<std::string> args(argv, argv + argc);
        return main(args);
    });
}

}  // namespace elflookup
