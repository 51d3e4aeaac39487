// A regular file mapped read-only, whole, so that the load reads its tables in place instead of
// copying them; and what keeps a file cut short under the mapping from ending the run with SIGBUS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream.h"

// The file was cut short (or rewritten) while the run still read it through the mapping.
class FileChangedException : public StreamException {
public:
    FileChangedException() : StreamException("the file changed while it was read") {}
};

// A Stream over a mapping of the whole file. Positions follow File's rules (a target is the low 32
// bits of the offset taken as signed, none reaches 2^31), so every check of the load meets the same
// bytes and fails the same way as through a BufferedFile.
class MappedFile : public Stream {
public:
    // The file mapped, or nothing where it cannot be: not a regular file, empty (a /proc file whose
    // size reads as 0 is one), no byte but zero near its end (see mappedfile.cpp), or refused by
    // the system. The caller then reads it through a BufferedFile. Requires: file is open.
    static std::unique_ptr<MappedFile> map(const File& file);
    ~MappedFile() override;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    uint32_t readBlock(void* buffer, uint32_t size) override;
    uint64_t seek(int64_t offset, SeekPos origin) override;
    // The view stays valid as long as this stream.
    const void* viewExact(uint32_t size, Use use) override;

    // Raises FileChangedException when a file under any live mapping has been cut short since it
    // was mapped and the cut reaches bytes that may have been read. The lines call it before each
    // is handed to standard output, and the load when it ends.
    static void checkAll();

private:
    MappedFile(const unsigned char* base, uint32_t size, std::size_t slot)
        : base_(base), size_(size), slot_(slot) {}

    const unsigned char* base_;
    uint32_t size_;     // of the file when it was mapped, and of the mapping
    uint32_t pos_ = 0;  // at most 2^31 - 1, and may lie past the end as after File's seek
    std::size_t slot_;  // where the fault handler finds the mapping
};

// Opens path for reading (raising OpenException as File does): mapped where MappedFile::map can,
// otherwise through a BufferedFile with a buffer of capacity bytes.
std::unique_ptr<Stream> openInput(const std::string& path, uint32_t capacity);
