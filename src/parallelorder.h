// The ordering on several threads, leaving the very permutation of the one-thread sort.
//
// Two kinds of work can be shared without changing a single swap. After a split the two parts are
// disjoint and the steps inside one never look at the other, so a part may be sorted on another
// thread (Sorter hands the parts it would nest into to the shared stack here; claim 7 beside
// Sorter). And a long plain partition may have its swaps made by every idle thread
// (widepartition.h): that pays on the first partitions of a large array, and on the long chains of
// lopsided splits that leave nothing else to do. The threads only ever change who makes a step or
// a swap, never which are made, so the result does not depend on how they are scheduled.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "crew.h"
#include "exception.h"
#include "sorter.h"
#include "widepartition.h"

namespace ordering_detail {

// How the sort shares its work. The tool's values; tests lower them so that small arrays take
// every path.
struct SharePlan {
    std::size_t handOffFrom = std::size_t{1} << 13;  // shorter parts stay with their thread
    std::size_t wideFrom = std::size_t{1} << 21;     // shorter partitions are made by one thread
    std::size_t pairsPerUnit = 4096;                 // swaps a thread takes at a time
    bool wideOnlyWhenIdle = true;  // share a partition only while some thread has no part
};

template <class R, class Less, class Trace>
class SharedOrder {
    struct Handle {
        static constexpr bool kShares = true;
        SharedOrder* order;
        bool handOff(std::size_t b, std::size_t e, std::size_t allowance, bool indexed,
                     bool lopsided) {
            return order->handOff({b, e, allowance, indexed, lopsided});
        }
        std::optional<std::size_t> partition(std::size_t b, std::size_t e) {
            return order->partitionWide(b, e);
        }
    };
    using Wide = WidePartition<R, Less, Trace>;

public:
    // Raises OutOfMemoryException or std::bad_alloc before anything is moved, when the stack or
    // the index cannot be had.
    SharedOrder(std::span<R> r, Less& less, Trace& trace, std::size_t allowance,
                const SharePlan& plan, std::size_t threads)
        : r_(r),
          less_(less),
          trace_(trace),
          plan_(plan),
          threads_(threads),
          sorter_(r, less, trace, Handle{this}) {
        plan_.handOffFrom = std::max<std::size_t>(plan_.handOffFrom, 2);
        plan_.pairsPerUnit = std::max<std::size_t>(plan_.pairsPerUnit, 1);
        // Parts in the stack are disjoint and each at least handOffFrom long, so it never grows
        // past this and a hand-off never allocates.
        stack_.reserve(r.size() / plan_.handOffFrom + 2);
        jobs_.reserve(threads);
        sorter_.prepareIndex();
        stack_.push_back({0, r.size(), allowance, false, true});
        pending_ = 1;
    }

    // Sorts on every thread of the crew; rethrows the first error a thread met.
    void run(Crew& crew) {
        crew.runOnAll([](void* p) { static_cast<SharedOrder*>(p)->work(); }, this);
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Part {
        std::size_t b, e, allowance;
        bool indexed, lopsided;
    };

    // A phase of a partition shared by its owner with the threads that have no part: the owner
    // opens one phase at a time, and every thread takes units of it until none is left.
    struct Job {
        Wide* wide;
        typename Wide::Phase phase;
        std::size_t units = 0;
        std::atomic<std::size_t> next{0};
        std::size_t helpers = 0;  // threads inside the phase other than the owner, under mutex_
    };

    bool handOff(const Part& part) {
        if (part.e - part.b < plan_.handOffFrom) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stack_.push_back(part);
            ++pending_;
        }
        work_.notify_one();
        return true;
    }

    // Every thread's loop: help an open partition, else sort a part from the stack, else wait;
    // done when no part is left anywhere.
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (Job* job = openJob()) {
                ++job->helpers;
                lock.unlock();
                guarded([&] { help(*job); });
                lock.lock();
                if (--job->helpers == 0) helped_.notify_all();
                continue;
            }
            if (!stack_.empty()) {
                Part p = stack_.back();
                stack_.pop_back();
                busy_.fetch_add(1, std::memory_order_relaxed);
                lock.unlock();
                guarded([&] { sorter_.sortPart(p.b, p.e, p.allowance, p.indexed, p.lopsided); });
                busy_.fetch_sub(1, std::memory_order_relaxed);
                lock.lock();
                if (--pending_ == 0) work_.notify_all();
                continue;
            }
            if (pending_ == 0) return;
            work_.wait(lock);
        }
    }

    template <class Body>
    void guarded(Body&& body) {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
    }

    Job* openJob() {
        for (Job* job : jobs_) {
            if (job->next.load(std::memory_order_relaxed) < job->units) return job;
        }
        return nullptr;
    }

    // Runs the phase with whoever comes to help, and returns once every unit is made.
    void runPhase(Wide& wide, typename Wide::Phase phase, std::size_t units) {
        Job job{&wide, phase, units};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(&job);
        }
        work_.notify_all();
        // The job lives in this frame: whatever happens, no helper may be left inside it.
        std::exception_ptr failed;
        try {
            for (std::size_t u; (u = job.next.fetch_add(1, std::memory_order_relaxed)) < units;)
                wide.unit(phase, u);
        } catch (...) {
            failed = std::current_exception();
            job.next.store(units, std::memory_order_relaxed);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        helped_.wait(lock, [&] { return job.helpers == 0; });
        if (failed) std::rethrow_exception(failed);
    }

    void help(Job& job) {
        if constexpr (requires(Trace & t) { t.helping(std::size_t{}, std::size_t{}); }) {
            if (job.phase == Wide::Phase::kSwap) trace_.helping(job.wide->b(), job.wide->e());
        }
        for (std::size_t u; (u = job.next.fetch_add(1, std::memory_order_relaxed)) < job.units;)
            job.wide->unit(job.phase, u);
    }

    // Requires: the pivot at e - 1. The split of the plain partition of [b, e), with its swaps
    // made by the crew; or nothing, where one thread should make it. It moves nothing before it
    // has all the memory it needs: without that, the thread makes the partition alone.
    std::optional<std::size_t> partitionWide(std::size_t b, std::size_t e) {
        const std::size_t m = e - b;
        if (m < plan_.wideFrom || m < 2) return std::nullopt;
        if (plan_.wideOnlyWhenIdle && busy_.load(std::memory_order_relaxed) >= threads_)
            return std::nullopt;
        Wide wide(r_, less_, trace_, b, e, plan_.pairsPerUnit);
        if (!wide.reserve()) return std::nullopt;
        runPhase(wide, Wide::Phase::kCount, wide.countUnits());
        std::size_t units = 0;
        if (!wide.plan(units)) return std::nullopt;
        if (units != 0) {
            runPhase(wide, Wide::Phase::kLocate, units);
            runPhase(wide, Wide::Phase::kSwap, units);
        }
        return wide.split();
    }

    std::span<R> r_;
    Less& less_;
    Trace& trace_;
    SharePlan plan_;
    const std::size_t threads_;
    Sorter<R, Less, Trace, Handle> sorter_;

    std::mutex mutex_;
    std::condition_variable work_;    // a part or a phase to help with, or the end
    std::condition_variable helped_;  // a helper left a phase
    std::vector<Part> stack_;
    std::size_t pending_ = 0;           // parts in the stack or being sorted
    std::vector<Job*> jobs_;            // the open phases
    std::atomic<std::size_t> busy_{0};  // threads sorting a part

    std::mutex errorMutex_;
    std::exception_ptr error_;
};

// Whether r is in order by less, the halves looked at by the crew.
template <class R, class Less>
bool isSortedOnCrew(std::span<const R> r, Less& less, Crew& crew) {
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    if (r.size() < 2 * kChunk || crew.size() == 1) return isSorted(r, less);
    std::atomic<bool> sorted{true};
    auto check = [&](std::size_t c) {
        std::size_t from = std::max<std::size_t>(c * kChunk, 1);
        std::size_t to = std::min(r.size(), (c + 1) * kChunk);
        for (std::size_t i = from; i < to; ++i) {
            if (less(r[i], r[i - 1])) {
                sorted.store(false, std::memory_order_relaxed);
                return;
            }
        }
    };
    forEachOnCrew(crew, (r.size() + kChunk - 1) / kChunk, check);
    return sorted.load(std::memory_order_relaxed);
}

// The tool's trace on several threads, a type of its own: the threaded sort's steps are then made
// apart from the one-thread sort's, whose plain partition keeps one caller and stays inlined in it.
struct ThreadedNoTrace : NoTrace {};

// sortTraced on the crew's threads, leaving the same permutation. Where the stack or the index
// cannot be had before the threads start, one thread sorts as sortTraced does. trace must take
// calls from several threads; one with helping(b, e) hears it on each thread that joins the swaps
// of the partition of [b, e).
template <class R, class Less, class Trace>
void sortShared(std::span<R> records, Less less, Trace& trace, std::size_t allowance, Crew& crew,
                const SharePlan& plan = {}) {
    if (crew.size() == 1 || records.size() < 2) return sortTraced(records, less, trace, allowance);
    std::optional<SharedOrder<R, Less, Trace>> order;
    try {
        order.emplace(records, less, trace, allowance, plan, crew.size());
    } catch (const std::bad_alloc&) {
    } catch (const OutOfMemoryException&) {
    }
    if (!order) return sortTraced(records, less, trace, allowance);
    order->run(crew);
    failif(!isSortedOnCrew(std::span<const R>(records), less, crew),
           "internal error: sort left records out of order");
}

}  // namespace ordering_detail

// sort, on as many threads as pay for the array's length and the CPUs the process may use; the
// same permutation on any number of threads.
template <class R, class Less>
void sortOnCores(std::span<R> records, Less less) {
    std::size_t threads = ordering_detail::orderingThreads(records.size());
    if (threads <= 1) return sort(records, less);
    ordering_detail::Crew crew(threads);
    ordering_detail::ThreadedNoTrace none;
    ordering_detail::sortShared(records, less, none,
                                ordering_detail::defaultAllowance(records.size()), crew);
}
