/*
 * Checks the stream classes against a file of known bytes: which reads BufferedFile passes down to
 * its File, where seeks land, and that a mapping behaves like the buffered file. The fixture puts
 * a recording File beneath BufferedFile, so a test can compare both the bytes delivered and the
 * requests that fetched them. The record table readers then run over an in-memory stream whose log
 * shows if and how they touched it. The last part runs the whole tool on paths and files that the
 * file layer refuses or just accepts, comparing output, error text and exit status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

#include "elfsymtab.h"
#include "elfwriter.h"
#include "mappedfile.h"
#include "memorystream.h"
#include "stream.h"
#include "testutil.h"

namespace {

using testelf::ElfImage;
using testelf::RawElf;
using testutil::RunResult;
using testutil::runTool;
using testutil::TempDir;

// A handler for Error must never see a file-layer error.
static_assert(std::is_base_of_v<StreamException, ReadException> &&
              std::is_base_of_v<StreamException, SeekException> &&
              std::is_base_of_v<StreamFileException, OpenException> &&
              std::is_base_of_v<Exception, StreamException>);
// Catching StreamFileException therefore takes in a failed open but lets failed reads and seeks
// pass. Those need StreamException or their own type.
static_assert(!std::is_base_of_v<Error, StreamException> &&
              !std::is_base_of_v<StreamFileException, ReadException> &&
              !std::is_base_of_v<StreamFileException, SeekException>);

// Bytes whose value depends on the position in more than its low byte, so a read from a wrong
// offset cannot pass for a right one.
std::string knownBytes(std::size_t n) {
    std::string s(n, '\0');
    // With i * 7 alone the pattern would repeat after 256 bytes. The second term moves it by 13
    // per block of 256: byte 0 is 1, while byte 256 is (1792 + 13 + 1) & 0xFF = 14.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + (i >> 8) * 13 + 1) & 0xFF);
    return s;
}

// The buffer size handed to BufferedFile in open(). Requests such as 8190, 8191 and 8092 in the
// tests are chosen around it, so a new value means working those cases out again.
constexpr uint32_t kCapacity = 8192;

// What BufferedFile asked of its File: a read of size bytes, landing in the caller's memory or not.
struct FileRead {
    uint32_t size;
    // Decided by address in takeReads(): true when the read landed inside the string the test
    // passed as its destination.
    bool intoCaller;
    bool operator==(const FileRead&) const = default;
};

// Lets a failed comparison of read lists print sizes and destinations instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const FileRead& r) {
    return os << "{" << r.size << (r.intoCaller ? ", caller" : ", buffer") << "}";
}

// Notes down the size and destination of a block read before passing it on to File. The
// destination is kept for comparing addresses and is not read through.
class WatchedFile : public File {
public:
    struct Read {
        uint32_t size;
        const void* dest;
    };
    // The list belongs to the caller and must outlive this object. Since open() moves the file
    // into a BufferedFile, this shared list is the test's way to see the requests.
    explicit WatchedFile(std::vector<Read>& reads) : reads_(reads) {}
    uint32_t readBlock(void* buffer, uint32_t size) override {
        // Recorded ahead of the call, so size is what was asked for, even when the file ends
        // sooner and delivers less.
        reads_.push_back({size, buffer});
        return File::readBlock(buffer, size);
    }

private:
    std::vector<Read>& reads_;
};

class BufferedFileTest : public ::testing::Test {
protected:
    // Two full buffers take 16384 bytes, which leaves 3616 for a third fill. The file is thus long
    // enough for the bypass cases, and its end does not fall on a buffer boundary.
    static constexpr std::size_t kSize = 20000;

    BufferedFileTest() : data(knownBytes(kSize)), path(dir.write("data", data)) {}

    // Gives a fresh stream at offset 0. The streams of one test share the list of reads, and
    // opening another does not empty it; takeReads() or an explicit clear does.
    std::unique_ptr<BufferedFile> open() {
        auto file = std::make_unique<WatchedFile>(reads);
        file->open(path, FileMode::Read);
        return std::make_unique<BufferedFile>(std::move(file), kCapacity);
    }

    // The File reads since the last call, classified by where they landed.
    std::vector<FileRead> takeReads(const std::string& caller) {
        std::vector<FileRead> result;
        for (const WatchedFile::Read& r : reads) {
            auto* p = static_cast<const char*>(r.dest);
            // The range is half open and covers the whole output string, so a read that lands in
            // its middle, after bytes copied from the buffer, still counts as the caller's.
            result.push_back({r.size, p >= caller.data() && p < caller.data() + caller.size()});
        }
        // Without this the next case would also be charged with the reads of this one.
        reads.clear();
        return result;
    }

    // Members are initialised in this order, whatever the constructor's list says. path is made by
    // writing data into dir, so it has to stay below both.
    TempDir dir;
    std::string data;
    std::string path;
    std::vector<WatchedFile::Read> reads;
};

TEST_F(BufferedFileTest, SmallReadsGoThroughTheBufferAndLargeOnesBypassIt) {
    struct Case {
        const char* name;
        std::vector<uint32_t> requests;
        std::vector<FileRead> fileReads;
    };
    // For {100, 16384} the first request fills 8192 bytes and uses 100, leaving 8092. The second
    // takes those, and the remaining 8292 are at least a buffer, so they go straight to the
    // caller. With 9000 the rest is 908, less than a buffer, so the buffer is filled again.
    const std::vector<Case> cases = {
        {"reads straddling the end of the buffer", {8190, 5, 3}, {{8192, false}, {8192, false}}},
        {"single bytes over the end of the buffer", {8191, 1, 1}, {{8192, false}, {8192, false}}},
        {"a whole buffer bypasses it", {8192}, {{8192, true}}},
        {"more than a buffer bypasses it", {12345}, {{12345, true}}},
        {"a large request after a small one: buffered bytes first, the rest bypasses",
         {100, 16384},
         {{8192, false}, {8292, true}}},
        {"a large request whose rest is small refills the buffer",
         {100, 9000},
         {{8192, false}, {8192, false}}},
        {"a small request after a bypass refills the buffer",
         {8192, 10},
         {{8192, true}, {8192, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open();
        std::size_t total = 0;
        for (uint32_t r : c.requests)
            total += r;
        // One string takes the output of all requests of the case, so takeReads() can tell caller
        // memory from the buffer by a single address range.
        std::string out(total, 'X');
        std::size_t at = 0;
        for (uint32_t r : c.requests) {
            stream->readExact(out.data() + at, r);
            at += r;
        }
        EXPECT_EQ(out, data.substr(0, total));
        EXPECT_EQ(takeReads(out), c.fileReads);
    }
}

TEST_F(BufferedFileTest, PositionIsThatOfTheNextByteDelivered) {
    auto stream = open();
    std::size_t expected = 0;
    // Seeking by 0 from the current position is how the position is asked for. The four reads
    // below should bring it to 10, 8200, 18200 and 18201.
    auto read = [&](uint32_t n) {
        std::string out(n, 'X');
        stream->readExact(out.data(), n);
        EXPECT_EQ(out, data.substr(expected, n));
        expected += n;
        EXPECT_EQ(stream->seek(0, SeekPos::Current), expected);
    };
    read(10);     // from a fresh buffer
    read(8190);   // over the buffer's end
    read(10000);  // buffered bytes, then straight from the file
    read(1);
    stream->position(5);
    // The lambda only adds to expected, so after a jump it must be set by hand, or later reads
    // would be compared with the wrong bytes.
    expected = 5;
    EXPECT_EQ(stream->seek(0, SeekPos::Current), 5u);
    read(3);
}

TEST_F(BufferedFileTest, RelativeSeekStartsFromTheNextByteNotFromTheFile) {
    struct Case {
        uint32_t firstRead;
        int64_t offset;
        uint64_t position;
    };
    // After a first read of 10 the File beneath already stands at 8192, because a full buffer was
    // fetched. Counting from there, a seek of 100 would land at 8292; counted from the next byte
    // to deliver it lands at 110.
    const std::vector<Case> cases = {
        {10, 100, 110},      // 8182 bytes left unread in the buffer
        {10, -5, 5},         // back into the bytes already delivered
        {10, 0, 10},         // a seek that stays put still empties the buffer
        {100, 8092, 8192},   // to the end of what the buffer held
        {8191, 1, 8192},     // one byte left unread
        {8192, 8, 8200},     // nothing buffered after a bypass
        {0, 19999, 19999},   // nothing read yet
        {10, 30000, 30010},  // past the end of the file, which a seek accepts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.firstRead << ", seek " << c.offset);
        auto stream = open();
        std::string first(c.firstRead, 'X');
        stream->readExact(first.data(), c.firstRead);
        EXPECT_EQ(stream->seek(c.offset, SeekPos::Current), c.position);
        std::string next(16, 'X');
        // readBlock may return fewer bytes than asked, which the cases near the end need: from
        // 19999 it gives one byte, from 30010 none.
        uint32_t got = stream->readBlock(next.data(), 16);
        // substr throws when its start lies beyond the string, so positions past the end are given
        // an empty expectation instead.
        std::string want = c.position < kSize ? data.substr(c.position, 16) : "";
        EXPECT_EQ(next.substr(0, got), want);
    }
}

TEST_F(BufferedFileTest, AtTheEndAZeroByteReadSucceedsAndAnyMoreFails) {
    auto stream = open();
    std::string all(kSize, 'X');
    stream->readExact(all.data(), kSize);
    // Drops the reads that fetched the file, so that the list below can show only what the
    // requests of 0 bytes caused.
    reads.clear();

    char byte = 'X';
    stream->readExact(&byte, 0);
    EXPECT_EQ(stream->readBlock(&byte, 0), 0u);
    EXPECT_TRUE(reads.empty()) << "a request of 0 bytes reached the file";
    EXPECT_EQ(byte, 'X');

    try {
        stream->readExact(&byte, 1);
        ADD_FAILURE() << "read past the end";
    } catch (const ReadException& e) {
        // The same text that the tool prints after "Error: " for a failed read, as the file layer
        // test at the end expects.
        EXPECT_STREQ(e.what(), "not enough data in stream");
    }
}

TEST_F(BufferedFileTest, ShortReadKeepsTheBytesItDelivered) {
    auto stream = open();
    stream->position(kSize - 4);
    std::string out(10, 'X');
    // Four bytes remain and ten are asked for: the four must be copied before the exception, and
    // the other six places keep their X.
    EXPECT_THROW(stream->readExact(out.data(), 10), ReadException);
    EXPECT_EQ(out, data.substr(kSize - 4) + "XXXXXX");
}

// A table is taken the way the readers take it: in place where the stream shows its bytes, else
// with readExact. Through a mapping every step delivers the bytes, the positions and the failures
// that the buffered file delivers.
TEST_F(BufferedFileTest, MappedFileDeliversWhatTheBufferedFileDelivers) {
    enum class Op { Position, Seek, Read, Block, Table };
    struct Step {
        Op op;
        int64_t arg;
    };
    // What a step gave: its bytes, the new position, or the error it raised.
    auto perform = [](Stream& s, Step step, bool expectView) -> std::string {
        // Errors are turned into text like results, so success and failure are compared in one way
        // and the script goes on with the same stream after a refusal.
        try {
            std::string out;
            switch (step.op) {
                case Op::Position:
                    s.position(static_cast<uint64_t>(step.arg));
                    return "positioned";
                case Op::Seek:
                    return "at " + std::to_string(s.seek(step.arg, SeekPos::Current));
                case Op::Read:
                    out.assign(static_cast<std::size_t>(step.arg), 'X');
                    s.readExact(out.data(), static_cast<uint32_t>(step.arg));
                    return out;
                case Op::Block:
                    out.assign(static_cast<std::size_t>(step.arg), 'X');
                    // Cut to the delivered count, so a short block compares by its length as well
                    // as by its bytes.
                    out.resize(s.readBlock(out.data(), static_cast<uint32_t>(step.arg)));
                    return out;
                case Op::Table: {
                    auto n = static_cast<uint32_t>(step.arg);
                    // Taking a view must move the stream on as readExact does: in the first script
                    // the table of 9000 bytes at 8 is followed by a block that has to start at
                    // 9008.
                    const void* view = s.viewExact(n, Stream::Use::Whole);
                    // A wrong kind of answer cannot pass unnoticed: a mapping without a view gives
                    // "in place: 0", a buffered file with one gives "in place: 1", and these never
                    // match. A mapping must return a non-null view even for an empty table.
                    if ((view != nullptr) != expectView)
                        return "in place: " + std::to_string(!!view);
                    if (view) return std::string(static_cast<const char*>(view), n);
                    out.assign(n, 'X');
                    s.readExact(out.data(), n);
                    return out;
                }
            }
        } catch (const ReadException&) {
            return "ReadException";
        } catch (const SeekException&) {
            return "SeekException";
        }
        return "?";
    };
    // In the script around 2^31, the refused 0x80000000 leaves the position at 3 and 0x100000004
    // counts as 4. In the relative one the position goes 10, 15, 17; then -18 would give -1 and
    // 0x7FFFFFFF would pass 2^31 - 1, so both are refused.
    const std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
        {"header, then tables anywhere",
         {{Op::Read, 52},
          {Op::Position, 19000},
          {Op::Table, 1000},
          {Op::Position, 8},
          {Op::Table, 9000},
          {Op::Block, 5}}},
        {"a table that ends at the end of the file, then nothing more",
         {{Op::Position, kSize - 100},
          {Op::Table, 100},
          {Op::Read, 0},
          {Op::Block, 1},
          {Op::Read, 1}}},
        {"a table that runs past the end",
         {{Op::Position, kSize - 10}, {Op::Table, 11}, {Op::Block, 4}}},
        {"a table that starts past the end", {{Op::Position, kSize + 5}, {Op::Table, 1}}},
        {"an empty table past the end and at the last position",
         {{Op::Position, kSize + 5}, {Op::Table, 0}, {Op::Position, 0x7FFFFFFF}, {Op::Table, 0}}},
        {"positions at and past 2^31",
         {{Op::Read, 3},
          {Op::Position, 0x80000000},
          {Op::Read, 3},
          {Op::Position, 0xFFFFFFFF},
          {Op::Position, 0x100000004},
          {Op::Read, 3}}},
        {"relative seeks",
         {{Op::Read, 10}, {Op::Seek, 5}, {Op::Read, 2}, {Op::Seek, -18}, {Op::Seek, 0x7FFFFFFF}}},
        {"a short read leaves the stream at the end",
         {{Op::Position, kSize - 3}, {Op::Read, 4}, {Op::Block, 1}, {Op::Seek, 0}}},
    };
    File plain;
    plain.open(path, FileMode::Read);
    for (const auto& [name, steps] : scripts) {
        SCOPED_TRACE(name);
        auto buffered = open();
        std::unique_ptr<MappedFile> mapped = MappedFile::map(plain);
        // map() hands back a pointer that is used at once below, so the test has to stop here if
        // there is none.
        ASSERT_TRUE(mapped);
        // Steps build on each other: both streams keep their position from one to the next, so the
        // first difference in a script may cause the later ones.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(perform(*mapped, steps[i], true), perform(*buffered, steps[i], false));
        }
    }
}

// The tool gives up after any refusal, but the stream itself stays usable where it stood.
TEST_F(BufferedFileTest, RefusedSeekLeavesTheStreamWhereItStood) {
    struct Case {
        const char* name;
        int64_t offset;
        SeekPos origin;
    };
    // All start from position 10, so 0x7FFFFFFF goes 10 beyond the largest accepted offset and -11
    // ends at -1.
    const std::vector<Case> cases = {
        {"absolute 2^31", 0x80000000, SeekPos::Begin},
        {"relative, past 2^31 - 1", 0x7FFFFFFF, SeekPos::Current},
        {"relative, before the start", -11, SeekPos::Current},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open();
        std::string first(10, 'X');
        stream->readExact(first.data(), 10);
        EXPECT_THROW(stream->seek(c.offset, c.origin), SeekException);
        // Bytes 10 to 14 must follow, as if the seek had not been tried, which shows that neither
        // the position nor the pending data was lost.
        std::string next(5, 'X');
        stream->readExact(next.data(), 5);
        EXPECT_EQ(next, data.substr(10, 5));
        EXPECT_EQ(stream->seek(0, SeekPos::Current), 15u);
    }
}

// Offsets reach the platform as their low 32 bits taken as signed, as on a 32-bit host.
TEST_F(BufferedFileTest, SeekTargetsAreNarrowedToSigned32Bits) {
    struct Case {
        int64_t target;
        std::optional<uint64_t> position;  // none: refused
    };
    // 0x100000005 keeps 5 as its low half and is accepted, while 0x180000000 keeps 0x80000000,
    // which is negative as signed. The last target is negative in 64 bits, yet its low half is
    // 0x10, so it is accepted too.
    const std::vector<Case> cases = {
        {0, 0},
        {19999, 19999},
        {20000, 20000},
        {0x7FFFFFFF, 0x7FFFFFFF},  // far past the end, but a 32-bit offset
        {0x80000000, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
        {-1, std::nullopt},
        {0x100000005, 5},
        {0x180000000, std::nullopt},
        {static_cast<int64_t>(0xFFFFFFFF00000010), 0x10},
    };
    File plain;
    plain.open(path, FileMode::Read);
    auto buffered = open();
    std::unique_ptr<MappedFile> mapped = MappedFile::map(plain);
    ASSERT_TRUE(mapped);
    const std::vector<std::pair<const char*, Stream*>> streams = {
        {"File", &plain}, {"BufferedFile", buffered.get()}, {"MappedFile", mapped.get()}};
    for (auto [name, stream] : streams) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name << " to 0x" << std::hex << c.target);
            // A known start that none of the accepted targets equals. After a refusal the next
            // byte must be byte 7, which tells a stream that stayed from one that moved.
            stream->position(7);
            uint64_t expected = c.position.value_or(7);
            if (c.position) {
                EXPECT_EQ(stream->seek(c.target, SeekPos::Begin), *c.position);
            } else {
                EXPECT_THROW(stream->seek(c.target, SeekPos::Begin), SeekException);
            }
            char byte = 'X';
            uint32_t got = stream->readBlock(&byte, 1);
            // Seeking to 20000 or beyond succeeds, but there is nothing to deliver there; 19999
            // still gives the last byte.
            if (expected < kSize) {
                EXPECT_EQ(got, 1u);
                EXPECT_EQ(byte, data[expected]);
            } else {
                EXPECT_EQ(got, 0u);
            }
        }
    }
}

TEST(File, PathWithAZeroByteIsRefusedNotCut) {
    TempDir dir;
    std::string existing = dir.write("a", "bytes");
    // The zero byte is added as a counted string, since a literal would end at it. Passed on as a
    // C string the path would stop there and name the existing file, so the open would wrongly
    // succeed.
    std::string path = existing + std::string(1, '\0') + "b";
    File file;
    try {
        file.open(path, FileMode::Read);
        ADD_FAILURE() << "opened " << existing;
    } catch (const OpenException& e) {
        EXPECT_EQ(e.message(), "Cannot open or create file '" + path + "'");
    }
}

// --- Tables of fixed-size records ---

template <class T>
std::string recordBytes(const RecordArray<T>& records) {
    // Comparing whole records as raw bytes checks all their fields at once, against a plain slice
    // of the source data.
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(T));
}

// Sets the fields these tests vary and the type, and leaves the rest zero. No count is stored: the
// reader has to get it from size and entsize.
Elf32_Shdr symbolTable(uint32_t offset, uint32_t size, uint32_t entsize) {
    Elf32_Shdr sh{};
    sh.sh_type = SHT_SYMTAB;
    sh.sh_offset = offset;
    sh.sh_size = size;
    sh.sh_entsize = entsize;
    return sh;
}

TEST(StructArrSect, EntitySizeIsCheckedBeforeAnythingElse) {
    using Headers = StructArrSect<Elf32_Shdr>;
    using Symbols = StructArrSect<Elf32_Sym>;
    const std::string headerMessage =
        "Elf32_Shdr size differs from the entity size recorded in the ELF file";
    const std::string symbolMessage =
        "Elf32_Sym size differs from the entity size recorded in the ELF file";
    struct Case {
        const char* name;
        std::function<void(Stream&)> read;
        std::string message;
    };
    // The numbers after the stream are count, offset and entity size. Some wrong sizes still
    // divide evenly, such as 48 by 24, so a plausible count must not hide them, and a size of 0
    // has to be caught before the division.
    const std::vector<Case> cases = {
        {"section headers of 32 bytes", [](Stream& s) { Headers::readFromStream(s, 3, 52, 32); },
         headerMessage},
        {"section headers of 32 bytes, none of them",
         [](Stream& s) { Headers::readFromStream(s, 0, 52, 32); }, headerMessage},
        {"section headers of 0 bytes", [](Stream& s) { Headers::readFromStream(s, 3, 52, 0); },
         headerMessage},
        {"section headers of 16 bytes, the size of a symbol",
         [](Stream& s) { Headers::readFromStream(s, 3, 52, 16); }, headerMessage},
        {"symbols of 0 bytes, never divided by",
         [](Stream& s) { Symbols::readFromStream(s, symbolTable(52, 48, 0)); }, symbolMessage},
        {"symbols of 0 bytes in an empty table",
         [](Stream& s) { Symbols::readFromStream(s, symbolTable(52, 0, 0)); }, symbolMessage},
        {"symbols of 24 bytes",
         [](Stream& s) { Symbols::readFromStream(s, symbolTable(52, 48, 24)); }, symbolMessage},
        {"symbols of 40 bytes, the size of a section header",
         [](Stream& s) { Symbols::readFromStream(s, symbolTable(52, 80, 40)); }, symbolMessage},
        {"symbols of 2^32 - 16 bytes, negative as signed",
         [](Stream& s) { Symbols::readFromStream(s, symbolTable(52, 48, 0xFFFFFFF0)); },
         symbolMessage},
        {"symbols of 2^31 + 16 bytes, whose low bits say 16",
         [](Stream& s) { Symbols::readFromStream(s, symbolTable(52, 48, 0x80000010)); },
         symbolMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 200 bytes hold the tables that the accepted sizes would need, for example 52 + 3 * 40 =
        // 172, so an error here cannot come from missing data.
        testutil::MemoryStream stream(knownBytes(200));
        try {
            c.read(stream);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(stream.log, std::vector<std::string>{}) << "the stream was used";
    }
}

// A file's fields cannot give a count whose table overflows one 32-bit read (2^28 - 1 symbols at
// most); a caller that passes one is stopped before the stream is used or memory is reserved.
TEST(StructArrSect, CountsBeyondOneReadAreRefusedBeforeTheStream) {
    using Headers = StructArrSect<Elf32_Shdr>;
    using Symbols = StructArrSect<Elf32_Sym>;
    // The entity sizes are right, so the size check passes and the count decides. 2^28 symbols of
    // 16 bytes make 2^32, which is 0 in 32 bits, and the 107374183 headers would wrap to a read of
    // just 24 bytes.
    const std::vector<std::function<void(Stream&)>> reads = {
        [](Stream& s) { Symbols::readFromStream(s, 1 << 28, 52, 16); },
        [](Stream& s) { Symbols::readFromStream(s, INT32_MAX, 52, 16); },
        [](Stream& s) {
            Headers::readFromStream(s, 107374183, 52, 40);
        },  // 40 bytes each: 2^32 + 24
        [](Stream& s) { Headers::readFromStream(s, -1, 52, 40); },
    };
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        testutil::MemoryStream stream(knownBytes(200));
        try {
            reads[i](stream);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "internal error: a table too large for one read");
        }
        EXPECT_EQ(stream.log, std::vector<std::string>{}) << "the stream was used";
    }
}

TEST(StructArrSect, ReadsTheWholeTableWithOnePositioningAndOneRequest) {
    using Headers = StructArrSect<Elf32_Shdr>;
    using Symbols = StructArrSect<Elf32_Sym>;
    const std::string bytes = knownBytes(300);
    struct Case {
        const char* name;
        std::function<std::string(Stream&)> read;  // the records read, as bytes
        std::string records;
        std::vector<std::string> log;
    };
    // 53 bytes hold 53 / 16 = 3 symbols, so 48 are read. A count of 0 still positions the stream
    // but reads nothing, which is why an offset of 100000 in 300 bytes of data is no error.
    const std::vector<Case> cases = {
        {"three section headers",
         [](Stream& s) { return recordBytes(Headers::readFromStream(s, 3, 52, 40)); },
         bytes.substr(52, 120),
         {"seek 52", "read 120"}},
        {"no section headers, past the end of the data",
         [](Stream& s) { return recordBytes(Headers::readFromStream(s, 0, 100000, 40)); },
         "",
         {"seek 100000"}},
        {"symbols in 53 bytes: three records, 5 bytes ignored",
         [](Stream& s) { return recordBytes(Symbols::readFromStream(s, symbolTable(20, 53, 16))); },
         bytes.substr(20, 48),
         {"seek 20", "read 48"}},
        {"symbols in 15 bytes: none, but positioned",
         [](Stream& s) { return recordBytes(Symbols::readFromStream(s, symbolTable(20, 15, 16))); },
         "",
         {"seek 20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::MemoryStream stream(bytes);
        EXPECT_EQ(c.read(stream), c.records);
        // The log pins the number and order of calls as well as their values, so reading record by
        // record would fail here even with correct bytes.
        EXPECT_EQ(stream.log, c.log);
    }
}

// --- The failures of the file layer, end to end ---

std::string smallElf() {
    return testelf::baseImage().bytes();
}

// What the tool prints for the argument 1008, taken as hexadecimal: 0x1008 lies 8 bytes into f,
// which starts at 0x1000.
constexpr const char* kReport = "0x1008: in [0x1000, 256] function f + 8 (.text)\n";

// Extends a valid small ELF file to the given size. The added part reads as zeros and normally
// takes no disk space, so sizes around 2^31 stay cheap, and the headers at the front remain
// usable.
std::string sparse(const TempDir& dir, const std::string& name, off_t size) {
    std::string p = dir.write(name, smallElf());
    if (::truncate(p.c_str(), size) != 0) throw std::runtime_error("truncate failed");
    return p;
}

// Feeds bytes into a FIFO from a child process while the tool reads it.
RunResult runOverFifo(const std::vector<std::string>& args, const std::string& bytes) {
    // Opening a FIFO for writing blocks until a reader opens it, so the writer has to be a process
    // of its own while the parent runs the tool.
    pid_t writer = fork();
    if (writer < 0) throw std::runtime_error("fork failed");
    if (writer == 0) {
        int fd = ::open(args[0].c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
            // A pipe may accept only part of the data, so the loop carries on from what was taken
            // and gives up on an error.
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Leaves without running destructors or exit handlers, since the child holds copies of the
        // parent's test state, including the temporary directory that the parent still uses.
        _exit(0);
    }
    RunResult r = runTool(args);
    ::kill(writer, SIGKILL);  // in case the tool never opened the FIFO
    ::waitpid(writer, nullptr, 0);
    return r;
}

// Runs the tool as the unprivileged user nobody; none when this process cannot become it or nobody
// cannot reach the built tool.
std::optional<RunResult> runAsNobody(const std::vector<std::string>& args) {
    // Root passes the permission checks on files, so only a root process has to switch user for a
    // refusal to show.
    if (::geteuid() != 0) return runTool(args);  // permissions already apply to us
    RunResult r = runTool(args, {.asNobody = true});
    if (r.status == testutil::kCannotRun) return std::nullopt;
    return r;
}

// What the file layer refuses, whatever the bytes; the refusals of the ELF checks are in load_test.
TEST(FileLayer, FailuresEndTheRunWithTheirMessage) {
    enum class Via { Path, Fifo, Nobody };
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> input;  // makes the input, returns its path
        std::string err;                                   // "{path}" stands for the path
        std::string out = "";
        int status = 1;
        Via via = Via::Path;
    };
    const std::string openError = "Error: Cannot open or create file '{path}'\n";
    const std::string readError = "Error: not enough data in stream\n";
    const std::string seekError = "Error: unable to move file pointer\n";

    // The two sizes sit on either side of the limit: 2^31 - 1 bytes is loaded and answered, one
    // byte more is refused at opening. A directory can be opened and fails at the first read,
    // while a FIFO delivers its first bytes and fails when it has to be positioned.
    const std::vector<Case> cases = {
        {"missing path", [](const TempDir& d) { return (d.path() / "missing").string(); },
         openError},
        {"empty path", [](const TempDir&) { return std::string(); },
         "Error: Cannot open or create file ''\n"},
        {"a path that looks like an option", [](const TempDir&) { return std::string("--help"); },
         openError},
        {"a file used as a directory",
         [](const TempDir& d) { return d.write("f.elf", smallElf()) + "/x"; }, openError},
        {"no read permission",
         [](const TempDir& d) {
             // Mode 0200 gives read permission to no one, not even the owner, so the case also
             // works when the tests run as an ordinary user.
             std::string p = d.write("input", smallElf());
             ::chmod(d.path().c_str(), 0711);  // nobody may pass through, not list
             ::chmod(p.c_str(), 0200);
             return p;
         },
         openError, "", 1, Via::Nobody},
        {"a directory", [](const TempDir& d) { return d.path().string(); }, readError},
        {"2^31 - 1 bytes", [](const TempDir& d) { return sparse(d, "big", 0x7FFFFFFF); }, "",
         kReport, 0},
        {"2^31 bytes", [](const TempDir& d) { return sparse(d, "big", 0x80000000); }, openError},
        {"a FIFO, at its first positioning",
         [](const TempDir& d) {
             std::string p = (d.path() / "fifo").string();
             if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
             return p;
         },
         seekError, "", 1, Via::Fifo},
    };

    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so names such as "big" can be used again and the modes set by
        // one case do not reach the next.
        TempDir dir;
        std::string path = c.input(dir);
        std::vector<std::string> args = {path, "1008"};
        std::optional<RunResult> r;
        switch (c.via) {
            case Via::Path:
                r = runTool(args);
                break;
            case Via::Fifo:
                r = runOverFifo(args, smallElf());
                break;
            case Via::Nobody:
                r = runAsNobody(args);
                break;
        }
        // Empty only for the run as nobody. The case is noted and the loop goes on, so the others
        // are still checked.
        if (!r) {
            skipped += std::string(c.name) + ": cannot run the tool as nobody (65534) here. ";
            continue;
        }
        std::string err = c.err;
        // The path is known only once the input has been made, so it is put in here. Messages
        // without the mark, such as the one for an empty path, stay as they are.
        if (auto at = err.find("{path}"); at != std::string::npos) err.replace(at, 6, path);
        EXPECT_EQ(*r, (testutil::Outcome{c.out, err, c.status}));
    }
    // GTEST_SKIP returns from the test, so it has to wait until the loop has run through all
    // cases.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
