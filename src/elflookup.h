// The command-line tool: the run over the argument list (reading the addresses, sorting them for
// their lookups, each one's answer and line), the report of one address, and the top-level error
// report around it all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elfsymtab.h"

namespace elflookup {

// Reads an address argument the way the C library's "%x" does in the C locale, except that a number
// beyond 32 bits saturates to 0xFFFFFFFF instead of being cut to its low bits.
std::optional<uint32_t> parseHexAddress(std::string_view argument);
// The same for a C string, which ends at its zero byte.
std::optional<uint32_t> parseHexAddress(const char* argument);

// An address argument and its position among the arguments.
struct Request {
    uint32_t address;
    uint32_t argument;
};

// Orders requests by address, so that their lookups run forward through the ordered tables: 11
// bits at a time from the lowest, each pass stable, skipping the digits that every address shares.
// Equal addresses get equal answers, so their order is free.
void sortByAddress(std::vector<Request>& requests);

// Writes one line for address: its symbol, else its allocated section, else that it was not found.
void reportAddress(const ElfSymTab& table, uint32_t address, std::FILE* out = stdout);

// The run: usage check, load, then one line per address argument. Returns the exit status.
int main(std::span<const char* const> args);

// What becomes of the output stream once the run's body has returned: it is flushed and checked,
// and for the process, which ends next, also closed, so that an error that only the close tells
// (a network file system's) is reported too. Callers in the process that go on writing flush only.
enum class OutputEnd { Flush, Close };

// Runs body inside the one handler that catches every error; on an error writes "Error: " and its
// message to err and returns 1. Once body has returned, out is dealt with as end says, inside the
// handler: a failure there is a write error like any other.
int reportErrors(const std::function<int()>& body, std::FILE* err = stderr, std::FILE* out = stdout,
                 OutputEnd end = OutputEnd::Flush);

// The process entry: makes the argument list and runs main inside reportErrors, which closes
// standard output at the end.
int entry(int argc, char** argv);

}  // namespace elflookup
