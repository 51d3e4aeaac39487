// A cut under a mapping shows in two ways. A read of a page wholly past the new end raises SIGBUS:
// the handler below maps a page of zeros over it, so that the read completes, and marks the mapping
// cut. A read in the page that holds the new end gives zeros past it, with no signal at all: the
// probe notices that one. The probe is the file's last byte that is not zero. A cut at or before it
// turns it to zero; a cut after it takes only zeros away, and those still read as zeros. So once
// checkAll() has passed, every byte read before it was the file's own (unless the file was written
// to, not only cut, which no reader can tell), and a line made before it may be written.
#include "mappedfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The mappings live at once: the tool's one, and a few in the tests and the fuzzer. A file met
// while every slot is taken is read through a buffer.
constexpr std::size_t kSlots = 32;

// How far back from the end of the file its last non-zero byte is looked for. A file that ends in
// more zeros than this (a sparse tail) is read through a buffer.
constexpr std::size_t kProbeSpan = std::size_t{64} << 10;

// What the fault handler may read: lock-free atomics only.
struct Slot {
    std::atomic<std::uintptr_t> begin{0};  // 0 while free
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> cut{false};
    // For checkAll, which runs outside the handler.
    const volatile unsigned char* probe = nullptr;
    unsigned char probeValue = 0;
    // The file and its state when mapped, to tell a change from a failed read.
    int fd = -1;
    struct stat mapped {};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free);

Slot slots[kSlots];
std::atomic<std::size_t> slotsInUse{0};  // every slot at or past it is free
std::atomic<std::uintptr_t> pageSize{0};
std::atomic<bool> handlerSet{false};
struct sigaction previousAction;  // the disposition ours replaced

void onBusError(int, siginfo_t* info, void*) {
    int savedErrno = errno;
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code > 0) {  // a fault, not a signal sent by a process
        for (std::size_t i = 0, n = slotsInUse.load(); i < n; ++i) {
            Slot& s = slots[i];
            std::uintptr_t begin = s.begin.load();
            if (begin == 0 || address < begin || address >= s.end.load()) continue;
            // Marked first: once the zeros are in, another thread may read them and check the
            // mapping before this one could mark it.
            s.cut.store(true);
            // mmap is a plain system call on Linux, safe here though POSIX does not list it.
            void* page = reinterpret_cast<void*>(address & ~(pageSize.load() - 1));
            if (mmap(page, pageSize.load(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                     0) == MAP_FAILED)
                break;
            errno = savedErrno;
            return;
        }
    }
    // Not a page of ours: the disposition from before ours takes the signal, as if ours had never
    // been set. A fault recurs when the access is retried; a signal sent by a process is sent
    // again.
    sigaction(SIGBUS, &previousAction, nullptr);
    handlerSet.store(false);
    if (info->si_code <= 0) raise(SIGBUS);
    errno = savedErrno;
}

bool setHandler() {
    // A fault the thread has blocked kills the process whatever the handler: a file is then read
    // through a buffer, and the signal left as the caller set it.
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGBUS) != 0)
        return false;
    if (handlerSet.load()) return true;
    struct sigaction ours {};
    ours.sa_sigaction = onBusError;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGBUS, &ours, &previousAction) != 0) return false;
    handlerSet.store(true);
    return true;
}

// A free slot for [begin, begin + size), or kSlots when there is none.
std::size_t takeSlot(const void* begin, std::size_t size) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& s = slots[i];
        if (s.begin.load() != 0) continue;
        auto b = reinterpret_cast<std::uintptr_t>(begin);
        s.cut.store(false);
        s.end.store(b + size);
        s.begin.store(b);  // last: the handler looks at a slot only once its begin is set
        if (slotsInUse.load() <= i) slotsInUse.store(i + 1);
        return i;
    }
    return kSlots;
}

void releaseSlot(std::size_t i) {
    slots[i].begin.store(0);
    slots[i].probe = nullptr;
    if (slots[i].fd >= 0) ::close(slots[i].fd);
    slots[i].fd = -1;
}

// The last byte that is not zero in the last kProbeSpan bytes of the mapping, or nullptr.
const unsigned char* lastNonZero(const unsigned char* base, std::size_t size) {
    const unsigned char* stop = base + (size - std::min(size, kProbeSpan));
    for (const unsigned char* p = base + size; p != stop;) {
        if (*--p != 0) return p;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(const File& file) {
    struct stat st;
    int fd = file.descriptor();
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > kMaxFileOffset)
        return nullptr;
    auto size = static_cast<std::size_t>(st.st_size);
    if (pageSize.load() == 0) pageSize.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* base = static_cast<const unsigned char*>(mapping);
    // The slot and the handler come first: the probe's own read may meet a cut already.
    std::size_t slot = takeSlot(base, size);
    const unsigned char* probe =
        slot == kSlots || !setHandler() ? nullptr : lastNonZero(base, size);
    if (!probe) {
        if (slot != kSlots) releaseSlot(slot);
        ::munmap(mapping, size);
        return nullptr;
    }
    slots[slot].probe = probe;
    slots[slot].probeValue = *probe;
    slots[slot].fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    slots[slot].mapped = st;
    return std::unique_ptr<MappedFile>(new MappedFile(base, static_cast<uint32_t>(size), slot));
}

MappedFile::~MappedFile() {
    releaseSlot(slot_);
    ::munmap(const_cast<unsigned char*>(base_), size_);
}

uint32_t MappedFile::readBlock(void* buffer, uint32_t size) {
    uint32_t left = pos_ < size_ ? size_ - pos_ : 0;
    uint32_t n = std::min(size, left);
    if (n != 0) std::memcpy(buffer, base_ + pos_, n);
    pos_ += n;
    return n;
}

uint64_t MappedFile::seek(int64_t offset, SeekPos origin) {
    auto narrowed = static_cast<int32_t>(static_cast<uint32_t>(offset));
    int64_t from = origin == SeekPos::Begin     ? 0
                   : origin == SeekPos::Current ? int64_t{pos_}
                                                : int64_t{size_};
    int64_t target = from + narrowed;
    // What File's lseek refuses (a negative target) and what a 32-bit offset cannot express.
    if (target < 0 || target > kMaxFileOffset) throw SeekException();
    pos_ = static_cast<uint32_t>(target);
    return static_cast<uint64_t>(target);
}

const void* MappedFile::viewExact(uint32_t size, Use use) {
    if (size == 0) return base_;  // readExact of nothing succeeds anywhere, past the end too
    uint32_t left = pos_ < size_ ? size_ - pos_ : 0;
    if (size > left) {
        pos_ += left;
        throw ReadException();
    }
    const unsigned char* at = base_ + pos_;
    pos_ += size;
    if (use == Use::Whole) {
        // Where the file is not in memory yet, the table is read ahead of the scan rather than a
        // fault at a time (a hint: nothing is mapped, and a refusal costs only speed).
        auto page = pageSize.load();
        auto from = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<std::uintptr_t>(at) + size - from,
                  MADV_WILLNEED);
    }
    return at;
}

void MappedFile::checkAll() {
    for (std::size_t i = 0, n = slotsInUse.load(std::memory_order_relaxed); i < n; ++i) {
        const Slot& s = slots[i];
        if (s.begin.load(std::memory_order_relaxed) == 0) continue;
        if (*s.probe != s.probeValue) throw FileChangedException();
        if (s.cut.load(std::memory_order_relaxed)) {
            // A page that cannot be read (an input/output error) faults as a cut does. Where the
            // file is as it was (a cut or a write would have moved its change time), say what a
            // failed read says.
            struct stat now;
            bool unchanged = s.fd >= 0 && ::fstat(s.fd, &now) == 0 &&
                             now.st_size == s.mapped.st_size &&
                             now.st_ctim.tv_sec == s.mapped.st_ctim.tv_sec &&
                             now.st_ctim.tv_nsec == s.mapped.st_ctim.tv_nsec;
            if (unchanged) throw ReadException();
            throw FileChangedException();
        }
    }
}

std::unique_ptr<Stream> openInput(const std::string& path, uint32_t capacity) {
    auto file = std::make_unique<File>();
    file->open(path, FileMode::Read);
    // The mapping keeps the file; its descriptor closes here.
    if (std::unique_ptr<MappedFile> mapped = MappedFile::map(*file)) return mapped;
    return std::make_unique<BufferedFile>(std::move(file), capacity);
}
