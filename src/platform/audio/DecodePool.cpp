#include "platform/audio/DecodePool.h"

#include "platform/audio/DecodeCache.h"
#include "platform/sched/ThreadPriority.h"
#include "platform/sched/ThreadStart.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <semaphore>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora {

namespace {
using Seconds = std::chrono::duration<double>;

constexpr Seconds kShortestNap{0.01};
constexpr Seconds kLongestNap{0.5};
// After a cache was passed over because its decoder was busy elsewhere.
constexpr Seconds kRetry{0.002};

// A cache's claim: 0 while no thread has it; kOffered while it waits in a steady thread's
// mailbox; else the holder's thread id with the bits below.
constexpr uint64_t kOffered = uint64_t{1} << 63;
constexpr uint64_t kSteadyHolder = uint64_t{1} << 32;
constexpr uint64_t kRaising = uint64_t{1} << 33; // a looker is raising the holder right now
constexpr uint64_t kRaised = uint64_t{1} << 34; // the holder runs raised now
// The holder's raise is asked of the desktop's service, which has not answered: lowered (or
// withdrawn) through the entry's HeldRaise once the holder lets go, but not counted as raised.
constexpr uint64_t kAsked = uint64_t{1} << 35;
constexpr uint64_t kThreadBits = 0xffffffffU;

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

struct DecodePool::Entry {
    explicit Entry(DecodeCache* decoded)
        : cache(decoded)
    {
    }
    DecodeCache* const cache;
    std::atomic<uint64_t> claim{0};
    std::atomic<int> restoreNice{0}; // the holder's own, from before a raise
    // The holder's raise where the pool's own way asked for it, with kRaised; written by the
    // looker that raises while it holds kRaising, read by the holder before it lets go.
    std::shared_ptr<HeldRaise> held;
    // Passed over until the next wake() or the next nap of the looker that passed it.
    std::atomic<bool> passed{false};
    std::atomic<uint64_t> passedAtWake{0};
};

// Wakes one thread without a lock: a semaphore that holds at most the one release that is owed.
struct DecodePool::Nudge {
    std::binary_semaphore semaphore{0};
    std::atomic<bool> owed{false};

    void give()
    {
        if (!owed.exchange(true))
            semaphore.release();
    }
    void take()
    {
        semaphore.acquire();
        owed.store(false);
    }
    void takeWithin(Seconds nap)
    {
        if (semaphore.try_acquire_for(std::chrono::duration_cast<std::chrono::nanoseconds>(nap)))
            owed.store(false);
        else if (owed.exchange(false))
            semaphore.acquire(); // a release is on its way: keep the semaphore at most at one
    }
};

struct DecodePool::Steady {
    Nudge nudge;
    std::atomic<Entry*> offered{nullptr}; // its mailbox, claimed with kOffered
    std::atomic<bool> idle{true}; // waiting for work: a look may hand it some
};

DecodePool::DecodePool(int threads)
    : DecodePool(threads, kBurstThreads,
        Seams{.raisePriority = [] { (void)raiseThreadPriority(kUrgentNice); }})
{
}

DecodePool::DecodePool(int threads, int burstThreads, Seams seams)
    : seams_(std::move(seams))
{
    for (int i = 0; i < std::max(threads, 0); ++i)
        steady_.push_back(std::make_unique<Steady>());
    for (int i = 0; i < std::max(burstThreads, 0); ++i)
        burst_.push_back(std::make_unique<Nudge>());
    const QString purpose = QStringLiteral("das Dekodieren der Musik");
    try {
        for (const auto& steady : steady_)
            threads_.push_back(startThread<std::thread>(
                purpose, [this, &steady = *steady] { runSteady(steady); }));
        for (const auto& nudge : burst_)
            threads_.push_back(
                startThread<std::thread>(purpose, [this, &nudge = *nudge] { runBurst(nudge); }));
        disposer_ = startThread<std::thread>(purpose, [this] { disposeAll(); });
    } catch (const ThreadRefused&) {
        // The system refused a thread: those started end before the refusal goes on to the
        // caller, as a thread still running here would end the process.
        stopDecoders();
        throw;
    }
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard lock(disposalMutex_);
        disposerStopping_ = true;
    }
    disposable_.notify_all();
    disposer_.join(); // after the caches it still held are gone
    stopDecoders();
}

void DecodePool::stopDecoders()
{
    stopping_ = true;
    for (const auto& steady : steady_)
        steady->nudge.give();
    for (const auto& nudge : burst_)
        nudge->give();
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
        for (DecodeCache* cache : caches)
            caches_.push_back(std::make_unique<Entry>(cache));
    }
    wake();
}

void DecodePool::remove(DecodeCache* cache)
{
    std::unique_ptr<Entry> going;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(caches_.begin(), caches_.end(),
            [cache](const auto& entry) { return entry->cache == cache; });
        if (found == caches_.end())
            return;
        going = std::move(*found);
        caches_.erase(found);
        // An offer not taken yet is taken back; a taken one ends with its chunk.
        takeBack(*going);
    }
    for (uint64_t claim = going->claim.load(); claim != 0; claim = going->claim.load())
        going->claim.wait(claim);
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
    wakes_.fetch_add(1);
    nudgeBurst();
}

void DecodePool::setRenderedAhead(double seconds) noexcept
{
    burstAhead_.store(kBurstAhead + std::max(seconds, 0.0), std::memory_order_relaxed);
}

void DecodePool::nudgeBurst()
{
    for (const auto& nudge : burst_)
        nudge->give();
}

DecodePool::Look DecodePool::look(bool burst)
{
    Look result;
    Seconds pickAhead = Seconds::max();
    const Seconds burstAhead(burstAhead_.load(std::memory_order_relaxed));
    const uint64_t wakes = wakes_.load();
    // What is due later than the burst threads keep, for the free steady threads, soonest first.
    std::vector<std::pair<Seconds, Entry*>> later;
    for (const auto& entry : caches_) {
        const DecodeCache::Need need = entry->cache->need();
        const Seconds ahead = timeAhead(*entry->cache, need.framesAhead);
        result.soonest = std::min(result.soonest, ahead);
        const bool urgent = need.due && ahead < burstAhead;
        if (entry->claim.load() != 0 && !(urgent && takeBack(*entry))) {
            if (urgent)
                raiseHolder(*entry);
            continue;
        }
        if (entry->passed.load() && entry->passedAtWake.load() == wakes) {
            result.passed = true;
            continue;
        }
        if (!need.due) {
            result.slack = std::min(result.slack, ahead);
        } else if (burst && ahead >= burstAhead) {
            later.emplace_back(ahead, entry.get());
        } else if (ahead < pickAhead) {
            // The reader that runs out first comes first, whatever its cache's place in the list.
            result.pick = entry.get();
            pickAhead = ahead;
        }
    }
    std::sort(later.begin(), later.end(),
        [](const auto& one, const auto& other) { return one.first < other.first; });
    auto next = later.begin();
    for (const auto& steady : steady_) {
        if (next == later.end())
            break;
        if (steady->idle)
            offer(*(next++)->second, *steady);
    }
    if (result.pick)
        result.pick->claim.store(static_cast<uint64_t>(threadId()) | (burst ? 0 : kSteadyHolder));
    return result;
}

void DecodePool::offer(Entry& entry, Steady& steady)
{
    entry.claim.store(kOffered);
    steady.idle = false;
    steady.offered.store(&entry);
    steady.nudge.give();
}

bool DecodePool::takeBack(Entry& entry)
{
    if (entry.claim.load() != kOffered)
        return false;
    for (const auto& steady : steady_) {
        Entry* offered = &entry;
        // Out of the mailbox before the thread looks into it, or it holds the entry from then on.
        if (steady->offered.compare_exchange_strong(offered, nullptr)) {
            entry.claim.store(0);
            steady->idle = true;
            return true;
        }
    }
    return false;
}

void DecodePool::raiseHolder(Entry& entry)
{
    uint64_t claim = entry.claim.load();
    if (raiseRefused_.load() || (claim & kSteadyHolder) == 0
        || (claim & (kRaising | kRaised | kAsked)) != 0)
        return;
    // One raise on its way to the service at a time: a bus slow to answer gets no pile of them.
    if (const auto asked = lastAsked_.lock(); asked && asked->unanswered())
        return;
    if (!entry.claim.compare_exchange_strong(claim, claim | kRaising))
        return;
    const auto thread = static_cast<int>(claim & kThreadBits);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    const bool lower = errno == 0 && nice > kUrgentNice;
    bool raised = false;
    bool asked = false;
    entry.held.reset();
    if (lower && seams_.raiseHolder) {
        raised = seams_.raiseHolder(thread, kUrgentNice);
    } else if (lower) {
        // Granted by the kernel, or asked of RealtimeKit, whose answer nobody here waits for.
        entry.held = raiseWhileHeld(thread, kUrgentNice, nice);
        lastAsked_ = entry.held;
        raised = entry.held && entry.held->granted();
        asked = entry.held && entry.held->unanswered();
    }
    // Refused once, it would be refused every time: the looks do not ask again.
    if (lower && !raised && !asked)
        raiseRefused_.store(true);
    entry.restoreNice.store(nice);
    entry.claim.store(raised ? claim | kRaised : asked ? claim | kAsked : claim);
    entry.claim.notify_all();
}

bool DecodePool::serveOnce()
{
    Entry* pick = nullptr;
    {
        std::lock_guard lock(mutex_);
        pick = look(false).pick;
    }
    return pick && fill(*pick);
}

bool DecodePool::fill(Entry& entry)
{
    // Decoded with no lock of the pool's held; a cache being removed waits for the claim.
    const bool worked = entry.cache->fillNext();
    if (!worked) {
        entry.passedAtWake.store(wakes_.load());
        entry.passed.store(true);
    }
    for (;;) {
        uint64_t claim = entry.claim.load();
        if ((claim & kRaising) != 0) {
            entry.claim.wait(claim); // a burst thread's system call, a moment
            continue;
        }
        const int restore = entry.restoreNice.load();
        std::shared_ptr<HeldRaise> held = (claim & (kRaised | kAsked)) != 0 ? entry.held : nullptr;
        if (!entry.claim.compare_exchange_weak(claim, 0))
            continue;
        entry.claim.notify_all();
        // Back down once the claim is let go of, after which no look raises this thread.
        if (held) {
            // The service's refusal came after the look: later looks do not ask again.
            if (held->refused())
                raiseRefused_.store(true);
            held->lower();
        } else if ((claim & kRaised) != 0) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(claim & kThreadBits), restore);
        }
        return worked;
    }
}

void DecodePool::runBurst(Nudge& nudge)
{
    // The burst threads only decode audio that is wanted within kBurstAhead, which is more urgent
    // than anything but the sound itself: on a busy machine a thread at normal priority gets a
    // share of a core among dozens and waits tenths of a second for it, a seek goes silent until
    // it is done and a starved cache runs dry.
    if (seams_.raisePriority)
        seams_.raisePriority();
    while (!stopping_.load()) {
        Look found;
        {
            std::lock_guard lock(mutex_);
            found = look(true);
        }
        if (found.pick) {
            fill(*found.pick);
            continue;
        }
        // Looks again before a reader can come within kBurstAhead of the end of its decoded
        // audio, also should its rate rise to the fastest meanwhile, and for the steady threads
        // when a full window has run half way down.
        Seconds nap
            = (found.soonest - Seconds(burstAhead_.load(std::memory_order_relaxed))) / kFastestRate;
        if (!steady_.empty())
            nap = std::min(nap, found.slack / (2.0 * kFastestRate));
        if (found.passed)
            nudge.takeWithin(kRetry);
        else if (found.soonest == Seconds::max() && found.slack == Seconds::max())
            nudge.take();
        else
            nudge.takeWithin(std::clamp(nap, kShortestNap, kLongestNap));
        std::lock_guard lock(mutex_);
        for (const auto& entry : caches_)
            entry->passed.store(false);
    }
}

void DecodePool::runSteady(Steady& steady)
{
    // Filling the window ahead must never take time from the audio thread or the interface.
    setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), kSteadyNice);
    const auto self = static_cast<uint64_t>(threadId()) | kSteadyHolder;
    for (;;) {
        steady.nudge.take();
        if (stopping_.load())
            return;
        if (seams_.steadyWakes)
            seams_.steadyWakes();
        Entry* entry = steady.offered.exchange(nullptr);
        if (!entry)
            continue;
        entry->claim.store(self);
        if (seams_.steadyTakes)
            seams_.steadyTakes();
        fill(*entry);
        // Free before the lookers are told, so that they may hand it the next chunk at once.
        steady.idle.store(true);
        nudgeBurst();
    }
}

} // namespace velvora
