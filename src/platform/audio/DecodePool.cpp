#include "platform/audio/DecodePool.h"

#include "platform/audio/DecodeCache.h"
#include "platform/audio/RealtimeScheduling.h"

#include <algorithm>
#include <cerrno>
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

int threadId() noexcept
{
    return static_cast<int>(syscall(SYS_gettid));
}

// How long the reader plays on before it runs out of what is decoded.
Seconds timeAhead(const DecodeCache& cache, int64_t framesAhead)
{
    if (framesAhead == DecodeCache::kAllAhead)
        return Seconds::max();
    const double rate = std::clamp(cache.rateHint(), 0.25, 4.0);
    return Seconds(static_cast<double>(framesAhead) / (std::max(cache.sampleRate(), 1) * rate));
}
} // namespace

DecodePool::DecodePool(int threads)
    : DecodePool(threads, kBurstThreads, [] { (void)raiseThreadPriority(kUrgentNice); })
{
}

DecodePool::DecodePool(int threads, int burstThreads, std::function<void()> raisePriority)
    : raisePriority_(std::move(raisePriority))
{
    const int steady = std::max(threads, 0);
    for (int i = 0; i < steady + std::max(burstThreads, 0); ++i)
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
    add(std::span<DecodeCache* const>(&cache, 1));
}

void DecodePool::add(std::span<DecodeCache* const> caches)
{
    {
        std::lock_guard lock(mutex_);
        caches_.insert(caches_.end(), caches.begin(), caches.end());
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
    released_.wait(lock, [&] { return holderOf(cache) == nullptr; });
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

DecodePool::Look DecodePool::look(bool burst)
{
    Look result;
    // A steady thread that holds a cache's decoder may get no time for a long while on a busy
    // machine, and no other thread can decode for that cache meanwhile: what is wanted soon is
    // left to a burst thread whenever one is free.
    const bool leaveUrgent = !burst && idleBurst_ > 0;
    for (DecodeCache* cache : caches_) {
        const DecodeCache::Need need = cache->need();
        const Seconds ahead = timeAhead(*cache, need.framesAhead);
        result.soonest = std::min(result.soonest, ahead);
        if (Holder* holder = holderOf(cache)) {
            if (holder->steady && !holder->raised && need.due && ahead < Seconds(kBurstAhead)) {
                errno = 0;
                const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(holder->thread));
                holder->raised = errno == 0 && nice > kUrgentNice
                    && setpriority(PRIO_PROCESS, static_cast<id_t>(holder->thread), kUrgentNice)
                        == 0;
                holder->restoreNice = nice;
            }
            continue;
        }
        if (holds(passed_, cache))
            continue;
        if (need.due && leaveUrgent && ahead < Seconds(kBurstAhead)) {
            result.urgentLeft = true;
            continue;
        }
        // The reader that runs out first comes first, whatever its cache's place in the list.
        if (need.due && ahead < result.pickAhead) {
            result.pick = cache;
            result.pickAhead = ahead;
        } else if (!need.due) {
            result.slack = std::min(result.slack, ahead);
        }
    }
    return result;
}

bool DecodePool::serveOnce()
{
    std::unique_lock lock(mutex_);
    DecodeCache* pick = look(false).pick;
    return pick && fill(pick, true, lock);
}

DecodePool::Holder* DecodePool::holderOf(const DecodeCache* cache) noexcept
{
    const auto found = std::find_if(
        busy_.begin(), busy_.end(), [cache](const Holder& each) { return each.cache == cache; });
    return found == busy_.end() ? nullptr : &*found;
}

bool DecodePool::fill(DecodeCache* pick, bool steady, std::unique_lock<std::mutex>& lock)
{
    // Decoded outside the lock; a cache being removed waits until no thread holds it.
    busy_.push_back({pick, threadId(), steady});
    lock.unlock();
    const bool worked = pick->fillNext();
    lock.lock();
    // Back down once the decoder is free, under the lock, so that no raise comes after it.
    if (const Holder* self = holderOf(pick); self->raised)
        setpriority(PRIO_PROCESS, static_cast<id_t>(self->thread), self->restoreNice);
    std::erase_if(busy_, [pick](const Holder& each) { return each.cache == pick; });
    if (removers_ > 0)
        released_.notify_all();
    return worked;
}

void DecodePool::run(bool burst)
{
    // Decoding ahead must never take time from the audio thread or the interface. The burst
    // threads only decode audio that is wanted within kBurstAhead, which is more urgent than
    // anything but the sound itself: on a busy machine a thread at normal priority gets a share
    // of a core among dozens and waits tenths of a second for it, a seek goes silent until it is
    // done and a starved cache runs dry.
    if (burst) {
        if (raisePriority_)
            raisePriority_();
    } else {
        setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), kSteadyNice);
    }
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Look found = look(burst);
        DecodeCache* pick = found.pick;
        if (found.urgentLeft) {
            ++urgentHandoffs_;
            work_.notify_all();
        }
        if (burst && pick && found.pickAhead >= Seconds(kBurstAhead)) {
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
            // A burst thread looks again before a reader can come within kBurstAhead of the end
            // of its decoded audio, also should its rate rise to the fastest meanwhile: under
            // load the steady threads may get no time at all, and nothing else would wake it
            // while a reader eats into the window (an output that writes its queue anew reads
            // tenths of a second at once).
            Seconds nap = burst ? (found.soonest - Seconds(kBurstAhead)) / kFastestRate
                                : found.slack / (2.0 * kFastestRate);
            nap = passed_.empty() ? std::clamp(nap, kShortestNap, kLongestNap) : kRetry;
            idleBurst_ += burst ? 1 : 0;
            if (burst && passed_.empty() && found.soonest == Seconds::max())
                work_.wait(lock, woken);
            else
                work_.wait_for(
                    lock, std::chrono::duration_cast<std::chrono::nanoseconds>(nap), woken);
            idleBurst_ -= burst ? 1 : 0;
            passed_.clear();
            continue;
        }
        if (!fill(pick, !burst, lock))
            passed_.push_back(pick);
    }
}

} // namespace velvora
