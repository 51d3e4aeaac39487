// Micro-benchmarks of the ordering, the bound search, the line writer and the address reader.
// The "file order" cases read the 1M-symbol input that bench/run makes (or the file named by
// ELFLOOKUP_BENCH_ELF), the 10M ones sym10m.elf beside it (or ELFLOOKUP_BENCH_ELF10M), and skip
// when it is missing. The "on cores" cases order on as many threads as the process may use: pin
// them with taskset to choose.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "elflookup.h"
#include "elfsymtab.h"
#include "ordering.h"
#include "output.h"
#include "parallelorder.h"
#include "recordorder.h"

namespace {

using testorder::filter;
using testorder::symbolAtOrBelow;
using testorder::symbolValueLess;

// Length of the generated arrays; Random10M takes ten times as many.
constexpr std::size_t kRecords = 1'000'000;

// Where a case's records come from: made in memory, or read from an ELF file for the two FileOrder
// ones. An enumerator's value is also its slot in the array that input keeps, so a new one needs a
// larger array there as well as a case in its switch.
enum class Keys { Random, Ascending, ManyDuplicates, AllEqual, FileOrder, Random10M, FileOrder10M };

// Gives the symbols a load would select, before any ordering. An empty result stands for a missing
// file, which skipReason turns into a skipped benchmark.
std::vector<Elf32_Sym> fileOrderSymbols(bool tenMillion) {
    const char* env = std::getenv(tenMillion ? "ELFLOOKUP_BENCH_ELF10M" : "ELFLOOKUP_BENCH_ELF");
    std::string path = env          ? env
                       : tenMillion ? ELFLOOKUP_BENCH_DEFAULT_ELF10M
                                    : ELFLOOKUP_BENCH_DEFAULT_ELF;
    if (!std::filesystem::exists(path)) return {};
    ElfSymTab table;
    table.parseFile(path);
    // The records the load selects, in the order the file holds them.
    return filter(
        [&](const Elf32_Sym& sym) {
            // The undefined test comes before the section lookup, so a symbol with SHN_UNDEF is
            // kept without asking the table for its section.
            return DEF_SYM_TYPES.contains(ELF32_ST_TYPE(sym.st_info)) &&
                   (sym.st_shndx == SHN_UNDEF || ElfSymTab::isTargetSection(table.section(sym)));
        },
        table.allSymbols());
}

bool fromFile(Keys keys) {
    return keys == Keys::FileOrder || keys == Keys::FileOrder10M;
}

// Builds the records of a distribution on first use and keeps them for the rest of the process, so
// that every benchmark on the same keys starts from identical data. The reference stays valid
// because the array of vectors is static; callers must copy before they sort. The slots are filled
// without a lock, so calls belong on one thread.
const std::vector<Elf32_Sym>& input(Keys keys) {
    static std::vector<Elf32_Sym> made[7];
    std::vector<Elf32_Sym>& v = made[static_cast<int>(keys)];
    // The file cases always leave here, even with nothing loaded, so the generator below never
    // invents records for them. An empty slot is tried again at the next call.
    if (!v.empty() || fromFile(keys)) {
        if (fromFile(keys) && v.empty()) v = fileOrderSymbols(keys == Keys::FileOrder10M);
        return v;
    }
    // The fixed seed gives the same keys in every run. Since each distribution starts its own
    // generator and both random ones draw once per record, the first million keys of Random10M are
    // those of Random.
    std::mt19937 rng(42);
    const std::size_t n = keys == Keys::Random10M ? 10 * kRecords : kRecords;
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Elf32_Sym& s = v[i];
        // The position serves as the name, which keeps records of equal address distinguishable.
        s.st_name = static_cast<uint32_t>(i);
        s.st_size = 16;
        s.st_info = 0x12;
        s.st_shndx = 1;
        switch (keys) {
            case Keys::Random:
            case Keys::Random10M:
                // Keys over the whole 32-bit range, so ties are rare: a million draws give about
                // 10^12 / 2 / 2^32, or 116, equal pairs.
                s.st_value = static_cast<uint32_t>(rng());
                break;
            case Keys::Ascending:
                // Steps of 16 match st_size, so each extent ends where the next begins. The last
                // key is 0x8048000 + 16 * 999999 = 0x8F8A3F0, far from wrapping.
                s.st_value = 0x8048000 + 16 * static_cast<uint32_t>(i);
                break;
            case Keys::ManyDuplicates:
                // Only 1000 different keys, from 0x8048000 to 0x804BE70, so about a thousand
                // records share each one.
                s.st_value = 0x8048000 + 16 * (rng() % 1000);
                break;
            case Keys::AllEqual:
                s.st_value = 0x8048000;
                break;
            // Not reached, since the file cases returned above; listed so that the switch names
            // every enumerator.
            case Keys::FileOrder:
            case Keys::FileOrder10M:
                break;
        }
    }
    return v;
}

// Returns null when the benchmark can run. For a file case the call to input also loads the file,
// so the parse happens before any timed loop; generated cases are not built here.
const char* skipReason(Keys keys) {
    if (!fromFile(keys) || !input(keys).empty()) return nullptr;
    return keys == Keys::FileOrder
               ? "no 1M-symbol input: run bench/run first or set ELFLOOKUP_BENCH_ELF"
               : "no 10M-symbol input: make sym10m.elf or set ELFLOOKUP_BENCH_ELF10M";
}

void BM_Sort(benchmark::State& state, Keys keys) {
    if (const char* why = skipReason(keys)) return state.SkipWithError(why);
    const std::vector<Elf32_Sym>& in = input(keys);
    // Allocated once at full length, so the copy in each iteration reuses the storage.
    std::vector<Elf32_Sym> work(in.size());
    for (auto _ : state) {
        // Every iteration needs the unsorted records back, or all but the first would time the
        // sorting of sorted data. The copy is kept off the clock.
        state.PauseTiming();
        work = in;
        state.ResumeTiming();
        sort(std::span<Elf32_Sym>(work), symbolValueLess);
        benchmark::DoNotOptimize(work.data());
    }
    // Counts records rather than sorts, so the rates of inputs of different lengths can be
    // compared.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The floor: what the bare program does, std::sort on the records, with no fixed order of equal
// keys.
void BM_StdSort(benchmark::State& state, Keys keys) {
    if (const char* why = skipReason(keys)) return state.SkipWithError(why);
    const std::vector<Elf32_Sym>& in = input(keys);
    std::vector<Elf32_Sym> work(in.size());
    for (auto _ : state) {
        state.PauseTiming();
        work = in;
        state.ResumeTiming();
        // The same comparison as in BM_Sort, so the two differ in the algorithm alone.
        std::sort(work.begin(), work.end(), symbolValueLess);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Times order on fresh copies of the (st_value, position) pairs of the records.
template <class Order>
void sortPairs(benchmark::State& state, Keys keys, Order order) {
    if (const char* why = skipReason(keys)) return state.SkipWithError(why);
    const std::vector<Elf32_Sym>& in = input(keys);
    // Accepts every record, so there is one pair per record and in.size() below is also the number
    // of pairs sorted.
    auto all = [](const Elf32_Sym&) { return true; };
    ZeroedArray<KeyIndex> fresh = selectKeys(all, std::span<const Elf32_Sym>(in), symbolValue);
    ZeroedArray<KeyIndex> work(fresh.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(fresh.begin(), fresh.end(), work.begin());
        state.ResumeTiming();
        order(std::span<KeyIndex>(work));
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// What the load does: the pairs ordered by the same routine.
void BM_SortPairs(benchmark::State& state, Keys keys) {
    sortPairs(state, keys, [](std::span<KeyIndex> pairs) { sort(pairs, keyIndexLess); });
}

// The load's ordering on the threads of the process's affinity mask (one below the length where
// threads stop paying).
void BM_SortPairsOnCores(benchmark::State& state, Keys keys) {
    sortPairs(state, keys, [](std::span<KeyIndex> pairs) { sortOnCores(pairs, keyIndexLess); });
}

// The floor for the load's ordering: std::sort on the same pairs.
void BM_StdSortPairs(benchmark::State& state, Keys keys) {
    sortPairs(state, keys, [](std::span<KeyIndex> pairs) {
        std::sort(pairs.begin(), pairs.end(), keyIndexLess);
    });
}

void BM_LowerBound(benchmark::State& state, Keys keys) {
    // Beyond reporting the missing file, this return keeps an empty array from reaching the modulo
    // by sorted.size() below.
    if (const char* why = skipReason(keys)) return state.SkipWithError(why);
    // A copy, because input hands out the shared records that other benchmarks need in their first
    // order.
    std::vector<Elf32_Sym> sorted = input(keys);
    sort(std::span<Elf32_Sym>(sorted), symbolValueLess);
    // Addresses at or just after the keys of random records, so that every distribution is searched
    // where its records are.
    std::mt19937 rng(7);
    // Drawn ahead so that the generator's cost is not timed. The length is a power of two, so the
    // mask in the loop wraps the counter: search 65536 takes address 0 again.
    std::vector<uint32_t> addresses(1 << 16);
    for (uint32_t& a : addresses)
        a = sorted[rng() % sorted.size()].st_value + rng() % 32;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lowerBound(std::span<const Elf32_Sym>(sorted),
                                            addresses[i++ & 0xFFFF], symbolAtOrBelow));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The search of BM_LowerBound over (key, position) pairs instead of whole records. The seed and
// the length are the same, so both draw the same positions and offsets.
void BM_LowerBoundPairs(benchmark::State& state, Keys keys) {
    if (const char* why = skipReason(keys)) return state.SkipWithError(why);
    auto all = [](const Elf32_Sym&) { return true; };
    ZeroedArray<KeyIndex> sorted =
        selectKeys(all, std::span<const Elf32_Sym>(input(keys)), symbolValue);
    sort(std::span<KeyIndex>(sorted), keyIndexLess);
    std::mt19937 rng(7);
    std::vector<uint32_t> addresses(1 << 16);
    for (uint32_t& a : addresses)
        a = sorted[rng() % sorted.size()].key + rng() % 32;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lowerBound(std::span<const KeyIndex>(sorted),
                                            addresses[i++ & 0xFFFF], keyIndexAtOrBelow));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Times formatting with no lookup behind it; /dev/null keeps the cost of a real destination out.
void BM_WriteSymbolLine(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "w");
    uint32_t address = 0x8049010;
    for (auto _ : state) {
        writeLine(out, "0x%x: in [0x%x, %d] %s %s + %d (%s)",
                  {address, 0x8049003u, 37u, std::string_view("function"),
                   std::string_view("fn_01a2b3_cccccccccccc"), address - 0x8049003u,
                   std::string_view(".text")});
        // A new address each time, so the numbers formatted change: the offset starts at 0x8049010
        // - 0x8049003 = 13, then 17, 21 and so on. It soon passes the size of 37, which does not
        // matter as nothing checks the extent here.
        address += 4;
    }
    std::fclose(out);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_WriteNotFoundLine(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "w");
    uint32_t address = 0x8049010;
    for (auto _ : state) {
        writeLine(out, "0x%x not found", {address});
        address += 4;
    }
    std::fclose(out);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ParseHexAddress(benchmark::State& state, const char* text) {
    std::string_view argument(text);
    for (auto _ : state) {
        // Makes the compiler treat the argument as possibly changed, so that it cannot work out
        // the parse of a constant string once and reuse it.
        benchmark::DoNotOptimize(argument);
        benchmark::DoNotOptimize(elflookup::parseHexAddress(argument));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Sort, random, Keys::Random)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, ascending, Keys::Ascending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, many_duplicates, Keys::ManyDuplicates)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, all_equal, Keys::AllEqual)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, file_order, Keys::FileOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, random, Keys::Random)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, ascending, Keys::Ascending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, many_duplicates, Keys::ManyDuplicates)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, all_equal, Keys::AllEqual)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, file_order, Keys::FileOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, random_10m, Keys::Random10M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairs, file_order_10m, Keys::FileOrder10M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairsOnCores, random, Keys::Random)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairsOnCores, file_order, Keys::FileOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairsOnCores, random_10m, Keys::Random10M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortPairsOnCores, file_order_10m, Keys::FileOrder10M)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, random, Keys::Random)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, random_10m, Keys::Random10M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, file_order_10m, Keys::FileOrder10M)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, ascending, Keys::Ascending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, many_duplicates, Keys::ManyDuplicates)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, all_equal, Keys::AllEqual)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSortPairs, file_order, Keys::FileOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSort, random, Keys::Random)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StdSort, file_order, Keys::FileOrder)->Unit(benchmark::kMillisecond);
// The searches keep the default unit of nanoseconds, since an iteration is a single search and not
// the sorting of a whole array.
BENCHMARK_CAPTURE(BM_LowerBound, random, Keys::Random);
BENCHMARK_CAPTURE(BM_LowerBound, ascending, Keys::Ascending);
BENCHMARK_CAPTURE(BM_LowerBound, many_duplicates, Keys::ManyDuplicates);
BENCHMARK_CAPTURE(BM_LowerBound, all_equal, Keys::AllEqual);
BENCHMARK_CAPTURE(BM_LowerBound, file_order, Keys::FileOrder);
BENCHMARK_CAPTURE(BM_LowerBoundPairs, random, Keys::Random);
BENCHMARK_CAPTURE(BM_LowerBoundPairs, ascending, Keys::Ascending);
BENCHMARK_CAPTURE(BM_LowerBoundPairs, many_duplicates, Keys::ManyDuplicates);
BENCHMARK_CAPTURE(BM_LowerBoundPairs, all_equal, Keys::AllEqual);
BENCHMARK_CAPTURE(BM_LowerBoundPairs, file_order, Keys::FileOrder);
BENCHMARK(BM_WriteSymbolLine);
BENCHMARK(BM_WriteNotFoundLine);
// All three texts spell 0x8049abc, so the cases differ only in what the reader must get through:
// bare digits, a prefix, or white space, a sign and a long run of zeros.
BENCHMARK_CAPTURE(BM_ParseHexAddress, short, "8049abc");
BENCHMARK_CAPTURE(BM_ParseHexAddress, prefixed, "0x08049abc");
BENCHMARK_CAPTURE(BM_ParseHexAddress, leading_zeros, "  +0000000000000000000008049abc");

BENCHMARK_MAIN();
