// The byte sources the loader reads from: a seekable Stream, a File over one descriptor and a
// BufferedFile that reads a File through a fixed buffer, with the file-layer errors. A regular
// file is mapped instead where it can be (mappedfile.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exception.h"

// The file-layer errors sit beside Error, so a handler for Error never catches them.
class StreamException : public Exception {
public:
    using Exception::Exception;
};

class StreamFileException : public StreamException {
public:
    using StreamException::StreamException;
};

class OpenException : public StreamFileException {
public:
    explicit OpenException(const std::string& path)
        : StreamFileException("Cannot open or create file '" + path + "'") {}
};

class ReadException : public StreamException {
public:
    ReadException() : StreamException("not enough data in stream") {}
};

class SeekException : public StreamException {
public:
    SeekException() : StreamException("unable to move file pointer") {}
};

// The largest file size and position there is: file offsets are kept to signed 32-bit values.
inline constexpr int64_t kMaxFileOffset = 0x7FFFFFFF;

// Origins of a seek; the numbers are the platform's own codes.
enum class SeekPos : int { Begin = 0, Current = 1, End = 2 };

// How a file is opened: bit flags, of which the tool only ever uses Read.
enum class FileMode : uint32_t { Read = 1 };

class Stream {
public:
    virtual ~Stream() = default;

    // Copies at most size bytes from the current position; 0 means the end of the data.
    virtual uint32_t readBlock(void* buffer, uint32_t size) = 0;
    // Delivers exactly size bytes or raises ReadException.
    virtual void readExact(void* buffer, uint32_t size);
    // Returns the new absolute position.
    virtual uint64_t seek(int64_t offset, SeekPos origin) = 0;
    // Moves to an absolute offset, so the next read starts there.
    virtual void position(uint64_t pos);
    // How the bytes of a view will be read: all of them, or here and there.
    enum class Use { Whole, Sparse };
    // The next size bytes where they lie, for a stream that holds the whole file in memory: moves
    // past them like readExact and raises ReadException where it would. A stream that can only
    // copy its bytes out gives nullptr and moves nothing; the caller then uses readExact.
    virtual const void* viewExact(uint32_t size, Use use);
};

// A Stream over one descriptor without a buffer of its own: each operation is one platform call.
// It keeps the limits of a 32-bit platform without large-file support (see stream.cpp).
class File : public Stream {
public:
    File() = default;
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void open(const std::string& path, FileMode mode);
    // -1 while nothing is open.
    int32_t descriptor() const { return fd_; }

    uint32_t readBlock(void* buffer, uint32_t size) override;
    uint64_t seek(int64_t offset, SeekPos origin) override;

private:
    int32_t fd_ = -1;
};

// Reads a File through a buffer allocated once; requests of a whole buffer or more bypass it.
class BufferedFile : public Stream {
public:
    BufferedFile(const std::string& path, FileMode mode, uint32_t capacity);
    // Requires: source is open. Lets a test hand in a File that watches the calls made to it.
    BufferedFile(std::unique_ptr<File> source, uint32_t capacity);

    uint32_t readBlock(void* buffer, uint32_t size) override;
    uint64_t seek(int64_t offset, SeekPos origin) override;

private:
    std::unique_ptr<File> source_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t capacity_;
    uint32_t filled_ = 0;  // bytes the buffer holds
    uint32_t next_ = 0;    // index of the next byte to deliver
};
