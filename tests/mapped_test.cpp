// The mapped path: a regular file's tables are read in place with every check, message and order of
// the buffered path; and a file cut short under the mapping ends the run with one message, never
// with a signal, and never after a line made from the vanished bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elflookup.h"
#include "elfsymtab.h"
#include "elfwriter.h"
#include "mappedfile.h"
#include "memorystream.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;
using testutil::TempDir;

const std::string kChanged = "the file changed while it was read";

// The lines reportAddress writes for the addresses, or the error it raised.
std::string reports(const ElfSymTab& table, const std::vector<uint32_t>& addresses) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::string error;
    try {
        for (uint32_t a : addresses)
            elflookup::reportAddress(table, a, out);
    } catch (const Exception& e) {
        error = "Error: " + e.message() + "\n";
    }
    std::fclose(out);
    std::string lines(buffer, size);
    std::free(buffer);
    return lines + error;
}

template <class R>
std::string bytesOf(std::span<const R> records) {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size_bytes());
}

// What a load through stream gives: its error, or every record it read and the lines it reports.
std::string loadOutcome(Stream& stream) {
    ElfSymTab table;
    try {
        table.parseStream(stream);
    } catch (const Exception& e) {
        return "Error: " + e.message();
    }
    return bytesOf(table.allSections()) + bytesOf(table.allSymbols()) +
           bytesOf(table.selectedSections()) +
           reports(table, {0, 0x1000, 0x1004, 0x10ff, 0x1100, 0x1800, 0x3002, 0x3004, 0xFFFFFFFF});
}

// The base image, one more symbol, and a debugging section the load passes over.
ElfImage image() {
    ElfImage image = testelf::baseImage();
    image.symbols.push_back(
        {.name = "last", .value = 0x1800, .size = 8, .type = STT_FUNC, .section = ".text"});
    image.sections.push_back(
        {.name = ".debug_info", .size = 8, .flags = 0, .contents = std::string(8, '\x5a')});
    return image;
}

std::string edited(const std::function<void(RawElf&)>& edit) {
    RawElf raw = image().layout();
    edit(raw);
    return raw.bytes();
}

// The file with one table moved to its end, at an offset misalignment bytes past a multiple of 4.
// which: the section headers (-1) or the section of that index.
std::string moved(int which, uint32_t misalignment, bool dropLastByte = false) {
    RawElf raw = image().layout();
    std::string bytes = raw.bytes();
    uint32_t from = which < 0 ? raw.sectionTableOffset : raw.sections[which].sh_offset;
    std::size_t size =
        which < 0 ? raw.sections.size() * sizeof(Elf32_Shdr) : raw.sections[which].sh_size;
    std::string table = bytes.substr(from, size);
    if (dropLastByte) table.pop_back();
    auto to = static_cast<uint32_t>(((bytes.size() + 3) & ~std::size_t{3}) + misalignment);
    if (which < 0) {
        raw.ehdr.e_shoff = to;
    } else {
        raw.sections[which].sh_offset = to;
        raw.sections[which].sh_size = static_cast<uint32_t>(table.size());
    }
    bytes = raw.bytes();  // the records as edited, where the layout put them
    bytes.resize(to, '\0');
    return bytes + table;
}

enum class Kind { Mapped, Buffered };

// Malformed and unusual files, each loaded through the mapping (where it can be mapped), through
// the buffered file and from memory: the three must end the same, with the message given.
TEST(MappedPath, LoadsEndAsTheBufferedPathDoes) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        std::string expected;  // "Error: " and the message, or empty for a load
        Kind kind = Kind::Mapped;
    };
    const std::string shdrSize =
        "Error: Elf32_Shdr size differs from the entity size recorded in the ELF file";
    const std::string symSize =
        "Error: Elf32_Sym size differs from the entity size recorded in the ELF file";
    const std::string shortRead = "Error: not enough data in stream";
    const std::string seek = "Error: unable to move file pointer";
    auto symtab = [](RawElf& r) -> Elf32_Shdr& { return r.sections[r.symtabIndex()]; };
    auto strtab = [](RawElf& r) -> Elf32_Shdr& { return r.sections[r.strtabIndex()]; };
    const std::vector<Case> cases = {
        {"a good file", [] { return image().bytes(); }, ""},
        {"an empty file", [] { return std::string(); }, shortRead, Kind::Buffered},
        {"51 bytes of a header", [] { return image().bytes().substr(0, 51); }, shortRead},
        {"the entity size before a table that runs past the end",
         [] {
             return edited([](RawElf& r) {
                 r.ehdr.e_shentsize = 32;
                 r.ehdr.e_shoff = 0x100000;
             });
         },
         shdrSize},
        {"the symbols' entity size before symbols that run past the end",
         [&] {
             return edited([&](RawElf& r) {
                 symtab(r).sh_entsize = 0;
                 symtab(r).sh_size = 0x100000;
             });
         },
         symSize},
        {"section headers at 2^31 in a short file",
         [] { return edited([](RawElf& r) { r.ehdr.e_shoff = 0x80000000; }); }, seek},
        {"symbols at 2^32 - 1",
         [&] { return edited([&](RawElf& r) { symtab(r).sh_offset = ~0u; }); }, seek},
        {"symbols at 2^31 - 1",
         [&] { return edited([&](RawElf& r) { symtab(r).sh_offset = 0x7FFFFFFF; }); }, shortRead},
        {"no section headers at 2^31 - 1",
         [] {
             return edited([](RawElf& r) {
                 r.ehdr.e_shnum = 0;
                 r.ehdr.e_shoff = 0x7FFFFFFF;
             });
         },
         "Error: section strtab index out of bounds"},
        {"one more section header than the file holds",
         [] { return edited([](RawElf& r) { ++r.ehdr.e_shnum; }); }, shortRead},
        {"symbols that run past the end",
         [&] { return edited([&](RawElf& r) { symtab(r).sh_size = 0x100000; }); }, shortRead},
        {"symbol names past the end",
         [&] { return edited([&](RawElf& r) { strtab(r).sh_offset = 0x100000; }); }, shortRead},
        {"empty symbol names past the end",
         [&] {
             return edited([&](RawElf& r) {
                 strtab(r).sh_offset = 0x100000;
                 strtab(r).sh_size = 0;
             });
         },
         ""},
        {"a symbol table of 53 bytes",
         [&] { return edited([&](RawElf& r) { symtab(r).sh_size = 53; }); }, ""},
        {"section headers two bytes off their alignment", [] { return moved(-1, 2); }, ""},
        {"symbols one byte off their alignment",
         [] { return moved(image().layout().symtabIndex(), 1); }, ""},
        {"symbols three bytes off, running past the end",
         [] {
             std::string bytes = moved(image().layout().symtabIndex(), 3);
             bytes.pop_back();
             return bytes;
         },
         shortRead},
        {"symbol names at the end of the file, the last one unterminated",
         [] { return moved(image().layout().strtabIndex(), 1, true); }, ""},
        {"a file that ends in 64 KiB of zeros",
         [] { return image().bytes() + std::string(65536, '\0'); }, "", Kind::Buffered},
        {"a file that ends in fewer zeros",
         [] { return image().bytes() + std::string(65000, '\0'); }, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes();
        std::string path = dir.write("case.elf", bytes);

        std::unique_ptr<Stream> input = openInput(path, 8192);
        ASSERT_EQ(dynamic_cast<MappedFile*>(input.get()) != nullptr, c.kind == Kind::Mapped);
        std::string mapped = loadOutcome(*input);
        BufferedFile buffered(path, FileMode::Read, 8192);
        testutil::MemoryStream memory(bytes);
        EXPECT_EQ(mapped, loadOutcome(buffered));
        EXPECT_EQ(mapped, loadOutcome(memory));
        if (c.expected.empty()) {
            EXPECT_FALSE(mapped.starts_with("Error: ")) << mapped;
        } else {
            EXPECT_EQ(mapped, c.expected);
        }
    }
    // A directory opens, is not mapped, and fails at its first read; a /proc file, whose size
    // reads as 0, is read through the buffer.
    std::unique_ptr<Stream> input = openInput(dir.path().string(), 8192);
    EXPECT_EQ(dynamic_cast<MappedFile*>(input.get()), nullptr);
    EXPECT_EQ(loadOutcome(*input), shortRead);
    input = openInput("/proc/self/maps", 8192);
    EXPECT_EQ(dynamic_cast<MappedFile*>(input.get()), nullptr);
    EXPECT_EQ(loadOutcome(*input), "Error: bad ELF magic number");
}

// Records stay in the mapping only where they lie aligned for their type; misaligned ones are
// copied, so that no record is ever read at an address its type may not have.
TEST(MappedPath, RecordsInPlaceOnlyWhereAligned) {
    TempDir dir;
    std::string bytes(4096, '\x11');
    std::string path = dir.write("records", bytes);
    File file;
    file.open(path, FileMode::Read);
    for (uint64_t offset : {0, 1, 2, 3, 4, 100, 1001}) {
        SCOPED_TRACE(offset);
        std::unique_ptr<MappedFile> mapped = MappedFile::map(file);
        ASSERT_TRUE(mapped);
        RecordArray<Elf32_Sym> symbols =
            StructArrSect<Elf32_Sym>::readFromStream(*mapped, 10, offset, sizeof(Elf32_Sym));
        EXPECT_EQ(symbols.isInPlace(), offset % alignof(Elf32_Sym) == 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(symbols.data()) % alignof(Elf32_Sym), 0u);
        EXPECT_EQ(bytesOf<Elf32_Sym>(symbols), bytes.substr(offset, 10 * sizeof(Elf32_Sym)));
    }
}

// A thread that blocks SIGBUS would be killed by a fault whatever the handler, so such a caller's
// files are read through a buffer, and its mask is left as it is.
TEST(MappedPath, ABlockedBusSignalKeepsTheBufferedPath) {
    TempDir dir;
    std::string path = dir.write("blocked.elf", image().bytes());
    EXPECT_NE(dynamic_cast<MappedFile*>(openInput(path, 8192).get()), nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_BLOCK, &bus, nullptr);
        std::unique_ptr<Stream> input = openInput(path, 8192);
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        _exit(dynamic_cast<MappedFile*>(input.get()) == nullptr && sigismember(&now, SIGBUS) == 1
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A file of many symbols whose names fill several pages, with the offsets a cut is placed at.
struct BigFile {
    std::string bytes;
    uint32_t symbolsOffset;
    uint32_t namesOffset;
    std::vector<uint32_t> addresses;  // one per symbol, the last one's name at the end of the names
    std::string lines;                // what the tool reports for them
};

BigFile bigFile() {
    ElfImage image;
    image.sections = {{.name = ".text", .addr = 0x100000, .size = 0x100000}};
    BigFile f;
    for (uint32_t i = 0; i < 3000; ++i) {
        std::string name = "a_function_with_a_long_name_" + std::to_string(i);
        uint32_t value = 0x100000 + 64 * i;
        image.symbols.push_back({.name = name, .value = value, .size = 64, .section = ".text"});
        f.addresses.push_back(value + 1);
        char line[128];
        std::snprintf(line, sizeof line, "0x%x: in [0x%x, 64] function %s + 1 (.text)\n", value + 1,
                      value, name.c_str());
        f.lines += line;
    }
    RawElf raw = image.layout();
    f.bytes = raw.bytes();
    f.symbolsOffset = raw.symbolTableOffset;
    f.namesOffset = raw.symbolNamesOffset;
    return f;
}

// Loads path through the mapping; the stream must outlive the table.
struct MappedTable {
    explicit MappedTable(const std::string& path) : input(openInput(path, 8192)) {
        EXPECT_NE(dynamic_cast<MappedFile*>(input.get()), nullptr);
        table.parseStream(*input);
    }
    std::unique_ptr<Stream> input;
    ElfSymTab table;
};

// After a cut, the lines made before it stay as written, and the first line made after it is not
// written: the report ends with the one message instead, whatever part of the file the cut took.
TEST(ShortenedFile, LinesAfterACutAreNeverWritten) {
    const BigFile f = bigFile();
    std::size_t lastNonZero = f.bytes.find_last_not_of('\0');
    ASSERT_NE(lastNonZero, std::string::npos);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        std::size_t cut;
    };
    const std::vector<Case> cases = {
        {"to nothing", 0},
        {"inside the header's page", 100},
        {"at a page boundary inside the symbols", (f.symbolsOffset / page + 2) * page},
        {"inside the symbol names, off a page boundary", f.namesOffset + 3 * page + 123},
        {"the last byte that is not zero", lastNonZero},
    };
    ASSERT_GT(f.bytes.size(), 8 * page);
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("big.elf", f.bytes);
        MappedTable mapped(path);
        std::vector<uint32_t> before = {f.addresses[0], f.addresses[1]};
        std::string written = reports(mapped.table, before);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut)), 0);
        // The last symbol's record and name lie past every cut; the first line's lie before some.
        std::vector<uint32_t> after = {f.addresses[0], f.addresses.back(), f.addresses[2]};
        EXPECT_EQ(written + reports(mapped.table, after),
                  f.lines.substr(0, written.size()) + "Error: " + kChanged + "\n");
        EXPECT_THROW(MappedFile::checkAll(), FileChangedException);
    }
}

// A cut that takes only the zeros after the last byte that is not zero changes nothing read:
// those bytes still read as zeros, so the lines are the file's own and are written.
TEST(ShortenedFile, ACutThatTakesOnlyTrailingZerosChangesNothing) {
    const BigFile f = bigFile();
    std::string bytes = f.bytes + std::string(10000, '\0');
    TempDir dir;
    std::string path = dir.write("zeros.elf", bytes);
    MappedTable mapped(path);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.bytes.size() + 1)), 0);
    EXPECT_EQ(reports(mapped.table, f.addresses), f.lines);
}

// A run in the process lets its table and mapping go once it is done, the message naming a symbol
// written: a later cut of its file is no concern of the loads and lines that follow.
TEST(ShortenedFile, ARunLeavesNoMappingBehind) {
    ElfImage reserved = testelf::baseImage();
    reserved.symbols.push_back({.name = "absolute", .value = 4, .shndx = testelf::SHN_ABS});
    struct Case {
        std::string bytes;
        std::string message;
    };
    TempDir dir;
    for (const Case& c :
         std::vector<Case>{{bigFile().bytes, ""},
                           {reserved.layout().bytes(),
                            "Error: section of symbol absolute index out of bounds\n"}}) {
        std::string path = dir.write("run.elf", c.bytes);
        const char* argv[] = {"elflookup", path.c_str()};  // no address: nothing on stdout
        std::FILE* err = std::tmpfile();
        ASSERT_NE(err, nullptr);
        int status = elflookup::reportErrors([&] { return elflookup::main(argv); }, err);
        std::rewind(err);
        char text[200] = {};
        std::size_t got = std::fread(text, 1, sizeof text - 1, err);
        std::fclose(err);
        EXPECT_EQ(std::string(text, got), c.message);
        EXPECT_EQ(status, c.message.empty() ? 0 : 1);
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        EXPECT_NO_THROW(MappedFile::checkAll());
    }
}

// A stream over the mapping that cuts the file to nothing at its nth positioning, as another
// process might while the load runs.
class CuttingStream : public Stream {
public:
    CuttingStream(Stream& inner, std::string path, int cutAt)
        : inner_(inner), path_(std::move(path)), cutAt_(cutAt) {}
    uint32_t readBlock(void* buffer, uint32_t size) override {
        return inner_.readBlock(buffer, size);
    }
    uint64_t seek(int64_t offset, SeekPos origin) override {
        if (++seeks_ == cutAt_ && ::truncate(path_.c_str(), 0) != 0) ADD_FAILURE() << "truncate";
        return inner_.seek(offset, origin);
    }
    const void* viewExact(uint32_t size, Use use) override { return inner_.viewExact(size, use); }

private:
    Stream& inner_;
    std::string path_;
    int cutAt_;
    int seeks_ = 0;
};

// Whatever the zeros of a cut made the load say, or had it say nothing, the load reports the cut.
TEST(ShortenedFile, ACutDuringTheLoadEndsItWithTheOneMessage) {
    const BigFile f = bigFile();
    TempDir dir;
    // The positionings: section headers, section names, symbols, symbol names.
    for (int cutAt = 1; cutAt <= 4; ++cutAt) {
        SCOPED_TRACE("cut at positioning " + std::to_string(cutAt));
        std::string path = dir.write("big.elf", f.bytes);
        std::unique_ptr<Stream> input = openInput(path, 8192);
        ASSERT_NE(dynamic_cast<MappedFile*>(input.get()), nullptr);
        CuttingStream cutting(*input, path, cutAt);
        ElfSymTab table;
        try {
            table.parseStream(cutting);
            ADD_FAILURE() << "the load ended normally";
        } catch (const FileChangedException& e) {
            EXPECT_EQ(e.message(), kChanged);
        }
    }
}

// A page that cannot be read (a failing disk) faults as a cut page does, but the file keeps its
// size and change time: the run then says what a failed read says. The fault is sent to this very
// thread, as the kernel would send it, at the page of the first symbol names.
TEST(ShortenedFile, AFaultInAnUnchangedFileIsAFailedRead) {
    const BigFile f = bigFile();
    TempDir dir;
    std::string path = dir.write("big.elf", f.bytes);
    MappedTable mapped(path);
    std::string first = reports(mapped.table, {f.addresses[0]});
    ASSERT_EQ(first, f.lines.substr(0, first.size()));
    siginfo_t info{};
    info.si_signo = SIGBUS;
    info.si_code = BUS_ADRERR;
    info.si_addr = const_cast<char*>(mapped.table.nameOf(mapped.table.allSymbols()[1])->data());
    ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, &info), 0);
    EXPECT_EQ(reports(mapped.table, {f.addresses[0]}), "Error: not enough data in stream\n");
}

// A SIGBUS that is not about a page of a live mapping gets the disposition it would have had
// without the tool: here the default, which ends the process.
TEST(ShortenedFile, OtherBusErrorsAreLeftAlone) {
    const BigFile f = bigFile();
    TempDir dir;
    std::string path = dir.write("big.elf", f.bytes);
    std::string other = dir.write("other", std::string(65536, 'x'));
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    const std::vector<Case> cases = {
        {"a signal sent by a process", [] { ::kill(::getpid(), SIGBUS); }},
        {"a fault in a mapping of someone else's",
         [other] {
             int fd = ::open(other.c_str(), O_RDONLY);
             auto* p =
                 static_cast<volatile char*>(::mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE, fd, 0));
             if (::ftruncate(::open(other.c_str(), O_WRONLY), 0) == 0) (void)p[8192];
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGBUS, SIG_DFL);
            MappedTable mapped(path);  // sets the handler
            c.fault();
            _exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
    }
}

// End to end: the tool writes into a pipe that nobody reads until it is full, so the run is held
// in the middle of its lines; then the file is cut and the pipe drained. What came out is the
// report's first lines, whole, then the one message and status 1.
TEST(ShortenedFile, TheToolEndsWithTheMessageAndTheLinesBeforeIt) {
    const BigFile f = bigFile();
    std::vector<std::string> args;
    for (uint32_t a : f.addresses) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", a);
        args.push_back(hex);
    }
    struct Case {
        const char* name;
        std::size_t cut;
        std::size_t rounds;  // times the addresses are given: enough, and the lines are made on
                             // several threads where the machine has several CPUs
    };
    for (const Case& c :
         std::vector<Case>{{"to nothing", 0, 1},
                           {"inside the names", f.namesOffset + 7, 1},
                           {"to nothing, many lines", 0, 8},
                           {"inside the names, many lines", f.namesOffset + 7, 8}}) {
        SCOPED_TRACE(c.name);
        std::string lines;
        for (std::size_t r = 0; r < c.rounds; ++r)
            lines += f.lines;
        TempDir dir;
        std::string path = dir.write("big.elf", f.bytes);
        std::string errPath = (dir.path() / "err").string();
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        int capacity = ::fcntl(pipeFds[0], F_SETPIPE_SZ, 4096);
        ASSERT_GT(capacity, 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(pipeFds[1], 1);
            ::dup2(err, 2);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            std::vector<char*> argv = {const_cast<char*>(testutil::toolPath()), path.data()};
            for (std::size_t r = 0; r < c.rounds; ++r) {
                for (std::string& a : args)
                    argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(pipeFds[1]);
        // Full: the tool cannot hand the pipe another byte, and has far more than that to write.
        int queued = 0;
        for (int waited = 0; queued < capacity && waited < 20000; ++waited) {
            ASSERT_EQ(::ioctl(pipeFds[0], FIONREAD, &queued), 0);
            ::usleep(1000);
        }
        EXPECT_EQ(queued, capacity) << "the tool did not fill the pipe";
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut)), 0);
        std::string out;
        char chunk[65536];
        for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(testutil::readFile(errPath), "Error: " + kChanged + "\n");
        EXPECT_GE(out.size(), static_cast<std::size_t>(capacity));
        EXPECT_LT(out.size(), lines.size());
        EXPECT_EQ(out, lines.substr(0, out.size()));
        EXPECT_TRUE(out.empty() || out.back() == '\n') << "a line was cut";
    }
}

}  // namespace
