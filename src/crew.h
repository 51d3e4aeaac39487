// The threads the ordering and the lines run on: how many the process may use, and a fixed crew of
// them that runs one piece of work at a time on each. Standard threads only; the count comes from
// the affinity mask, as nproc counts it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace ordering_detail {

// The threads the tool orders n records with: one below the length where threads stop paying,
// else the CPUs this process may run on (its affinity mask), at most kMaxThreads.
inline constexpr std::size_t kThreadsFrom = 40960;
inline constexpr std::size_t kMaxThreads = 8;
std::size_t affinityCpus();
std::size_t orderingThreads(std::size_t n);
// The threads the tool makes n lines on: one below the count where threads stop paying, else as
// the ordering.
inline constexpr std::size_t kLineThreadsFrom = 16384;
std::size_t lineThreads(std::size_t n);

// A fixed set of threads that run one piece of work at a time, the caller's thread among them.
// Where the system refuses a thread, the crew goes on with those it has.
class Crew {
public:
    explicit Crew(std::size_t threads);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    std::size_t size() const { return threads_.size() + 1; }
    // Runs work(context) on every thread of the crew and returns when each has returned. work must
    // not throw.
    void runOnAll(void (*work)(void*), void* context);

private:
    void serve();

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::size_t round_ = 0;
    std::size_t running_ = 0;
    bool stop_ = false;
    void (*work_)(void*) = nullptr;
    void* context_ = nullptr;
};

// Runs body(i) for every i in [0, count) on the crew's threads, each i once.
template <class Body>
void forEachOnCrew(Crew& crew, std::size_t count, Body& body) {
    struct Shared {
        Body* body;
        std::size_t count;
        std::atomic<std::size_t> next{0};
    } shared{&body, count};
    crew.runOnAll(
        [](void* p) {
            auto& s = *static_cast<Shared*>(p);
            for (std::size_t i; (i = s.next.fetch_add(1, std::memory_order_relaxed)) < s.count;)
                (*s.body)(i);
        },
        &shared);
}

}  // namespace ordering_detail
