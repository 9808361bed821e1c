/*
 * Starts one watcher thread for each processor in this process's affinity mask, pins each one
 * there at FIFO kPriority, and records every nap that ended well after it was due. The constructor
 * returns only once every thread has reported whether it got its binding and priority. The
 * destructor stops and joins them all. Readers copy the watchers under each entry's mutex, and the
 * free functions filter those copies by counting, by processor and by overlap with a gap.
 */
#include "support/StallWatch.h"

#include <algorithm>
#include <latch>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace velvora::test {

namespace {
constexpr auto kNap = std::chrono::milliseconds(1);
// A FIFO thread above everything else wakes within a fraction of a millisecond; later than this
// is worth keeping, and keeps the list short.
constexpr auto kNoted = std::chrono::milliseconds(2);

// Pins first, then raises. If pinning fails, the raise is not tried and the watcher does not
// count.
bool bindAndRaise(int cpu)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    sched_param priority{};
    priority.sched_priority = StallWatch::kPriority;
    return pthread_setaffinity_np(pthread_self(), sizeof(only), &only) == 0
        && pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
}
} // namespace

// Held by unique_ptr so that a thread's reference to its entry stays valid while threads_ grows.
// The mutex guards watcher against readers on other threads.
struct StallWatch::Thread {
    mutable std::mutex mutex;
    Watcher watcher;
    std::thread thread;
};

StallWatch::StallWatch()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed))
                processors.push_back(cpu);
        }
    }
    // Whether a watcher counts is known before the watch begins.
    std::latch raised(static_cast<std::ptrdiff_t>(processors.size()));
    for (const int cpu : processors) {
        auto& entry = *threads_.emplace_back(std::make_unique<Thread>());
        entry.thread = std::thread([this, cpu, &entry, &raised] {
            const bool counts = bindAndRaise(cpu);
            {
                const std::lock_guard lock(entry.mutex);
                entry.watcher.cpu = cpu;
                entry.watcher.counts = counts;
            }
            raised.count_down();
            // A watcher that does not count records nothing, and its thread ends at once.
            if (!counts)
                return;
            // The flag carries no other data, so relaxed ordering is enough.
            while (!stopping_.load(std::memory_order_relaxed)) {
                const auto before = Clock::now();
                std::this_thread::sleep_for(kNap);
                const auto after = Clock::now();
                // Only oversleep beyond kNoted is kept. For example, before = t and after = t+5 ms
                // is 4 ms over, recorded as a stall from t+1 ms to t+5 ms.
                if (after - before - kNap > kNoted) {
                    const std::lock_guard lock(entry.mutex);
                    entry.watcher.stalls.push_back(Stall{before + kNap, after});
                }
            }
        });
    }
    // Waits until every thread has set counts, so prioritized() and describe() are right from the
    // first call. With no processors the latch starts at 0 and does not wait.
    raised.wait();
}

StallWatch::~StallWatch()
{
    stopping_.store(true, std::memory_order_relaxed);
    for (const auto& entry : threads_)
        entry->thread.join();
}

std::vector<StallWatch::Watcher> StallWatch::watchers() const
{
    std::vector<Watcher> all;
    for (const auto& entry : threads_) {
        const std::lock_guard lock(entry->mutex);
        all.push_back(entry->watcher);
    }
    return all;
}

bool StallWatch::prioritized() const noexcept
{
    // No watchers at all, as when the affinity cannot be read, is not prioritized.
    return !threads_.empty()
        && std::all_of(threads_.begin(), threads_.end(), [](const auto& entry) {
               const std::lock_guard lock(entry->mutex);
               return entry->watcher.counts;
           });
}

double StallWatch::longestWithin(Clock::time_point from, Clock::time_point to) const
{
    return longestStallWithin(watchers(), from, to);
}

std::string StallWatch::describe() const
{
    const std::vector<Watcher> all = watchers();
    const auto counting = std::count_if(
        all.begin(), all.end(), [](const Watcher& watcher) { return watcher.counts; });
    return "watchers at FIFO " + std::to_string(kPriority) + ": " + std::to_string(counting)
        + " of " + std::to_string(all.size())
        + (prioritized() ? "" : " (without real-time rights no stall is the machine's)");
}

std::vector<StallWatch::Stall> excusingStalls(const std::vector<StallWatch::Watcher>& watchers,
    std::optional<int> ranOn, StallWatch::Clock::time_point from, StallWatch::Clock::time_point to)
{
    std::vector<StallWatch::Stall> excusing;
    for (const StallWatch::Watcher& watcher : watchers) {
        if (!watcher.counts || (ranOn && watcher.cpu != *ranOn))
            continue;
        for (const StallWatch::Stall& stall : watcher.stalls) {
            // Overlap is inclusive at both ends: for a gap from 10 to 20, a stall from 20 to 25
            // excuses it.
            if (stall.from <= to && stall.to >= from)
                excusing.push_back(stall);
        }
    }
    return excusing;
}

double longestStallWithin(const std::vector<StallWatch::Watcher>& watchers,
    StallWatch::Clock::time_point from, StallWatch::Clock::time_point to, std::optional<int> ranOn)
{
    double longest = 0.0;
    for (const StallWatch::Stall& stall : excusingStalls(watchers, ranOn, from, to))
        longest = std::max(longest, std::chrono::duration<double>(stall.to - stall.from).count());
    return longest;
}

} // namespace velvora::test
