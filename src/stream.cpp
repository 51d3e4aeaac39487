// The tool keeps the limits of a 32-bit platform whose file offsets are signed 32-bit values and
// which opens files without large-file support. This host has 64-bit offsets and the kernel forces
// large-file opens, so the limits are enforced here: a regular file of more than 2^31 - 1 bytes is
// refused at open, a seek target is narrowed to its low 32 bits taken as signed, and no seek may
// land at or beyond 2^31.
#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

std::unique_ptr<File> openFile(const std::string& path, FileMode mode) {
    auto file = std::make_unique<File>();
    file->open(path, mode);
    return file;
}

}  // namespace

void Stream::readExact(void* buffer, uint32_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size != 0) {
        uint32_t got = readBlock(out, size);
        if (got == 0) break;
        out += got;
        size -= got;
    }
    if (size != 0) throw ReadException();
}

void Stream::position(uint64_t pos) {
    seek(static_cast<int64_t>(pos), SeekPos::Begin);
}

const void* Stream::viewExact(uint32_t, Use) {
    return nullptr;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

void File::open(const std::string& path, FileMode mode) {
    // A zero byte would silently cut the path short; no such name exists, so refuse it.
    bool readOnly = mode == FileMode::Read;
    int fd =
        !readOnly || path.find('\0') != std::string::npos ? -1 : ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        // What a non-large-file open refuses with EOVERFLOW.
        struct stat st;
        if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size > kMaxFileOffset)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) throw OpenException(path);
    fd_ = fd;
}

uint32_t File::readBlock(void* buffer, uint32_t size) {
    ssize_t got = ::read(fd_, buffer, size);
    return got > 0 ? static_cast<uint32_t>(got) : 0;  // a failed read counts as the end of the data
}

uint64_t File::seek(int64_t offset, SeekPos origin) {
    auto narrowed = static_cast<int32_t>(static_cast<uint32_t>(offset));
    int whence = static_cast<int>(origin);
    off_t before = whence == SEEK_SET ? 0 : ::lseek(fd_, 0, SEEK_CUR);
    if (before < 0) throw SeekException();
    off_t after = ::lseek(fd_, narrowed, whence);
    if (after < 0) throw SeekException();
    if (after > kMaxFileOffset) {
        // A 32-bit offset cannot express the result: refuse it and stay where we were.
        ::lseek(fd_, before, SEEK_SET);
        throw SeekException();
    }
    return static_cast<uint64_t>(after);
}

BufferedFile::BufferedFile(const std::string& path, FileMode mode, uint32_t capacity)
    : BufferedFile(openFile(path, mode), capacity) {}

BufferedFile::BufferedFile(std::unique_ptr<File> source, uint32_t capacity)
    : source_(std::move(source)), capacity_(capacity) {
    buffer_.reset(new (std::nothrow) uint8_t[capacity]);
    if (!buffer_) throw OutOfMemoryException();
}

uint32_t BufferedFile::readBlock(void* buffer, uint32_t size) {
    if (size == 0) return 0;
    if (next_ == filled_) {
        if (size >= capacity_) return source_->readBlock(buffer, size);
        filled_ = source_->readBlock(buffer_.get(), capacity_);
        next_ = 0;
        if (filled_ == 0) return 0;
    }
    uint32_t n = std::min(size, filled_ - next_);
    std::memcpy(buffer, buffer_.get() + next_, n);
    next_ += n;
    return n;
}

uint64_t BufferedFile::seek(int64_t offset, SeekPos origin) {
    // The File stands past the bytes still unread; a relative seek must start from where the
    // reader really is.
    uint32_t unread = filled_ - next_;
    if (origin == SeekPos::Current && unread != 0) {
        source_->seek(-int64_t{unread}, SeekPos::Current);
        filled_ = next_ = 0;
    }
    // The buffer goes only once the File has moved, so a refused seek leaves the stream as it was.
    uint64_t pos = source_->seek(offset, origin);
    filled_ = next_ = 0;
    return pos;
}
