#include "platform/audio/DecodePool.h"

#include "platform/audio/DecodeCache.h"

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora {

namespace {
using Seconds = std::chrono::duration<double>;

// A voice plays its source at most this fast.
constexpr double kFastestRate = 1.5;
constexpr Seconds kShortestNap{0.01};
constexpr Seconds kLongestNap{0.5};
// After a cache was passed over because its decoder was busy elsewhere.
constexpr Seconds kRetry{0.002};

bool holds(const std::vector<DecodeCache*>& caches, const DecodeCache* cache)
{
    return std::find(caches.begin(), caches.end(), cache) != caches.end();
}
} // namespace

DecodePool::DecodePool(int threads)
{
    const int steady = std::max(threads, 0);
    for (int i = 0; i < steady + kBurstThreads; ++i)
        threads_.emplace_back([this, burst = i >= steady] { run(burst); });
    disposer_ = std::thread([this] { disposeAll(); });
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard lock(disposalMutex_);
        disposerStopping_ = true;
    }
    disposable_.notify_all();
    disposer_.join(); // after the caches it still held are gone
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void DecodePool::add(DecodeCache* cache)
{
    {
        std::lock_guard lock(mutex_);
        caches_.push_back(cache);
        ++wakes_;
    }
    work_.notify_all();
}

void DecodePool::remove(DecodeCache* cache)
{
    std::unique_lock lock(mutex_);
    std::erase(caches_, cache);
    std::erase(passed_, cache);
    ++removers_;
    released_.wait(lock, [&] { return !holds(busy_, cache); });
    --removers_;
}

void DecodePool::dispose(std::shared_ptr<DecodeCache> cache)
{
    if (!cache)
        return;
    {
        std::lock_guard lock(disposalMutex_);
        disposals_.push_back(std::move(cache));
    }
    disposable_.notify_one();
}

void DecodePool::disposeAll()
{
    std::unique_lock lock(disposalMutex_);
    for (;;) {
        disposable_.wait(lock, [this] { return disposerStopping_ || !disposals_.empty(); });
        if (disposals_.empty())
            return; // stopping, and nothing is left
        std::vector<std::shared_ptr<DecodeCache>> going;
        going.swap(disposals_);
        lock.unlock();
        going.clear(); // each destructor waits for the decoding threads to leave its cache
        lock.lock();
    }
}

void DecodePool::wake()
{
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
        passed_.clear();
    }
    work_.notify_all();
}

void DecodePool::run(bool burst)
{
    // Decoding ahead must never take time from the audio thread or the interface. The burst
    // threads only decode audio that is wanted within kBurstAhead, which is as urgent as the
    // interface: on a busy machine a thread at low priority gets a few percent of a core and a
    // seek would go silent until it is done, or a starved cache would run dry.
    if (!burst)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The cache whose decoded audio runs out first; the others wait their turn.
        DecodeCache* pick = nullptr;
        Seconds pickAhead = Seconds::max();
        Seconds slack = Seconds::max();
        // How soon any reader, also one whose cache another thread fills right now, runs out.
        Seconds soonest = Seconds::max();
        // A steady thread that holds a cache's decoder may get no time for a long while on a busy
        // machine, and no other thread can decode for that cache meanwhile: what is wanted soon
        // is left to a burst thread whenever one is free.
        const bool leaveUrgent = !burst && idleBurst_ > 0;
        bool urgentLeft = false;
        for (DecodeCache* cache : caches_) {
            const DecodeCache::Need need = cache->need();
            const Seconds ahead = need.framesAhead == DecodeCache::kAllAhead
                ? Seconds::max()
                : Seconds(static_cast<double>(need.framesAhead) / std::max(cache->sampleRate(), 1));
            soonest = std::min(soonest, ahead);
            if (holds(busy_, cache) || holds(passed_, cache))
                continue;
            if (need.due && leaveUrgent && ahead < Seconds(kBurstAhead)) {
                urgentLeft = true;
                continue;
            }
            if (need.due && ahead < pickAhead) {
                pick = cache;
                pickAhead = ahead;
            } else if (!need.due) {
                slack = std::min(slack, ahead);
            }
        }
        if (urgentLeft) {
            ++urgentHandoffs_;
            work_.notify_all();
        }
        if (burst && pick && pickAhead >= Seconds(kBurstAhead)) {
            // Filling the window ahead is for the steady threads, which may be napping because
            // this cache was busy when they looked.
            pick = nullptr;
            ++handoffs_;
            work_.notify_all();
        }
        if (!pick) {
            const uint64_t seen = wakes_;
            const uint64_t seenHandoffs = burst ? urgentHandoffs_ : handoffs_;
            const auto woken = [&] {
                return stopping_ || wakes_ != seen
                    || (burst ? urgentHandoffs_ : handoffs_) != seenHandoffs;
            };
            // A burst thread looks again before a reader playing at the fastest rate can come
            // within kBurstAhead of the end of its decoded audio: under load the steady threads
            // may get no time at all, and nothing else would wake it while a reader eats into the
            // window (an output that writes its queue anew reads tenths of a second at once).
            Seconds nap = burst ? (soonest - Seconds(kBurstAhead)) / kFastestRate
                                : slack / (2.0 * kFastestRate);
            nap = passed_.empty() ? std::clamp(nap, kShortestNap, kLongestNap) : kRetry;
            idleBurst_ += burst ? 1 : 0;
            if (burst && passed_.empty() && soonest == Seconds::max())
                work_.wait(lock, woken);
            else
                work_.wait_for(
                    lock, std::chrono::duration_cast<std::chrono::nanoseconds>(nap), woken);
            idleBurst_ -= burst ? 1 : 0;
            passed_.clear();
            continue;
        }
        busy_.push_back(pick);
        lock.unlock();
        const bool worked = pick->fillNext();
        lock.lock();
        std::erase(busy_, pick);
        if (removers_ > 0)
            released_.notify_all();
        if (!worked)
            passed_.push_back(pick);
    }
}

} // namespace velvora
