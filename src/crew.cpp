#include "crew.h"

#include <sched.h>

#include <algorithm>
#include <exception>

namespace ordering_detail {

// The CPUs of the process's affinity mask, as nproc counts them; 1 where the mask cannot be read.
std::size_t affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

namespace {

// One thread for less work than from, else the CPUs the process may run on, at most kMaxThreads.
std::size_t threadsFor(std::size_t n, std::size_t from) {
    return n < from ? 1 : std::min(affinityCpus(), kMaxThreads);
}

}  // namespace

std::size_t orderingThreads(std::size_t n) {
    return threadsFor(n, kThreadsFrom);
}

std::size_t lineThreads(std::size_t n) {
    return threadsFor(n, kLineThreadsFrom);
}

Crew::Crew(std::size_t threads) {
    // A thread the system refuses (no memory for its stack, a limit on threads) only makes the
    // crew smaller: the sort leaves the same permutation on any number.
    try {
        threads_.reserve(threads > 1 ? threads - 1 : 0);
        while (threads_.size() + 1 < threads)
            threads_.emplace_back([this] { serve(); });
    } catch (const std::exception&) {
    }
}

Crew::~Crew() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void Crew::runOnAll(void (*work)(void*), void* context) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = work;
        context_ = context;
        running_ = threads_.size();
        ++round_;
    }
    wake_.notify_all();
    work(context);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
}

void Crew::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t seen = 0;;) {
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        void (*work)(void*) = work_;
        void* context = context_;
        lock.unlock();
        work(context);
        lock.lock();
        if (--running_ == 0) finished_.notify_one();
    }
}

}  // namespace ordering_detail
