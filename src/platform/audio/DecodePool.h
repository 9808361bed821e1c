#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace velvora {

class DecodeCache;

// A few low-priority threads that keep every registered cache filled ahead of its reader, the
// cache whose decoded audio runs out first before the others: the time left is the audio decoded
// ahead of the reader divided by the rate it reads at (a stem voice at 1.5 runs dry half as soon
// again as the bed at 1.0). They sleep on a condition variable: wake() (after a jump or a new
// schedule) starts them at once; otherwise they look again when the audio the caches hold has run
// half way down, and at least twice a second.
//
// Besides the threads asked for, kBurstThreads more, at raised priority (kUrgentNice, asked of the
// desktop as the sound servers ask for theirs; where that is refused they run at normal priority),
// help only with audio that is wanted within kBurstAhead: after a jump of the three stem voices
// twelve decoders seek at once, and the first seek far into a file can take tens of milliseconds
// (an MP3 without a table of contents is read up to the target), which two threads alone would
// not get through within a seek's lead. A burst thread that has nothing urgent to do looks again
// before any reader can come within kBurstAhead of the end of its decoded audio, so that a cache
// is kept that far ahead even when the steady threads get no time at all (a busy machine gives
// them none: every core compiles); and while a burst thread is free, the steady ones leave such
// audio to it, since a starved thread that holds a cache's decoder holds up every other thread
// that would decode for that cache. kBurstThreads is one per stem, so that the four stems of a
// voice that jumped are decoded side by side.
//
// A steady thread may hold a cache's decoder when its reader jumps: it was filling the window
// ahead of the old place, and on a busy machine its chunk takes tenths of a second, all of which
// the jump would wait. So whichever thread finds a cache with audio due within kBurstAhead held by
// a steady thread raises that thread to kUrgentNice until it lets go of the decoder (where the
// system allows it; else it finishes at its own priority, as it did).
class DecodePool final {
public:
    static constexpr int kBurstThreads = 4;
    static constexpr double kBurstAhead = 1.0; // seconds of playing, at the reader's rate
    static constexpr int kSteadyNice = 10;
    static constexpr int kUrgentNice = -10;

    // `threads` steady threads; with none, only the burst threads decode (a machine whose
    // low-priority threads get no time at all behaves so).
    explicit DecodePool(int threads = 2);
    // For tests: `burstThreads` burst threads, each of which calls `raisePriority` first thing
    // (instead of asking for kUrgentNice). With no threads at all only serveOnce() decodes.
    DecodePool(int threads, int burstThreads, std::function<void()> raisePriority);
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    void add(DecodeCache* cache);
    // Several at once: the threads find the whole set at their first look.
    void add(std::span<DecodeCache* const> caches);
    // Returns once no thread works on the cache any more.
    void remove(DecodeCache* cache);
    // Any thread: lets go of a cache, which a thread of the pool's own destroys once it is the last
    // to hold it, so that whoever lets go never waits for a decoding thread still at work on it (at
    // low priority on a busy machine, that takes tenths of a second).
    void dispose(std::shared_ptr<DecodeCache> cache);
    // Not for the render thread (it takes the pool's lock): a reader jumped or a schedule was
    // made, so some audio is wanted now.
    void wake();
    // Does on the calling thread what a steady thread would do next: decodes one chunk for the
    // cache whose audio runs out first (raised meanwhile, should urgent audio of that cache come to
    // wait for it). False when no cache had anything due.
    bool serveOnce();

private:
    using Seconds = std::chrono::duration<double>;
    // A thread that decodes for a cache, with the pool's lock released.
    struct Holder {
        DecodeCache* cache = nullptr;
        int thread = 0; // its id (gettid)
        bool steady = false;
        bool raised = false; // to kUrgentNice, from restoreNice
        int restoreNice = 0;
    };
    // One look over the caches, the pool's lock held.
    struct Look {
        DecodeCache* pick = nullptr; // the cache to decode for next, if any
        Seconds pickAhead = Seconds::max(); // how soon its reader runs out
        Seconds slack = Seconds::max(); // how soon the first reader with nothing due runs out
        Seconds soonest = Seconds::max(); // how soon any reader runs out
        bool urgentLeft = false; // urgent work was left to a free burst thread
    };
    [[nodiscard]] Look look(bool burst);
    void run(bool burst);
    // Decodes one chunk for pick with the pool's lock released meanwhile; false when nothing was
    // decoded.
    bool fill(DecodeCache* pick, bool steady, std::unique_lock<std::mutex>& lock);
    [[nodiscard]] Holder* holderOf(const DecodeCache* cache) noexcept;
    void disposeAll();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable released_;
    std::vector<DecodeCache*> caches_;
    std::vector<Holder> busy_;
    // Caches that had a chunk due but could not be filled (another thread held their decoder);
    // skipped until the next look.
    std::vector<DecodeCache*> passed_;
    uint64_t wakes_ = 0; // wake() and add(): every thread looks
    uint64_t handoffs_ = 0; // a burst thread left work to the steady ones
    uint64_t urgentHandoffs_ = 0; // a steady thread left work to the burst ones
    int idleBurst_ = 0; // burst threads waiting for work
    int removers_ = 0;
    bool stopping_ = false;
    std::function<void()> raisePriority_;
    std::vector<std::thread> threads_;
    // Caches let go of, and the thread that destroys them; apart from the decoding threads' lock.
    std::mutex disposalMutex_;
    std::condition_variable disposable_;
    std::vector<std::shared_ptr<DecodeCache>> disposals_;
    bool disposerStopping_ = false;
    std::thread disposer_;
};

} // namespace velvora
