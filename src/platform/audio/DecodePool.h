#pragma once

#include "platform/sched/ThreadPriority.h"

#include <atomic>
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

// The decode pool: the threads that keep every registered DecodeCache filled ahead of its reader.
// This is the one page on them; AudioOutput.h's page on the sound's threads and ThreadPriority.h's
// table of priorities point here.
//
// Every thread serves first the cache whose decoded audio runs out soonest: the time left is the
// audio decoded ahead of the reader divided by the rate it reads at (a stem voice at 1.5 runs dry
// half as soon again as the bed at 1.0). The threads may wait on the disk and the decoder; they
// touch no output. Two kinds share the work:
//  - kBurstThreads burst threads at kUrgentNice decode the audio due within kBurstAhead (1 s of
//    playing at the reader's rate), and beyond it as much as the output renders ahead of what is
//    heard (setRenderedAhead(): the second PulseAudio keeps queued without real time), so that it
//    holds when every core is busy. After a jump of the three stem voices twelve decoders seek at
//    once, and the first seek far into a file can take tens of milliseconds (an MP3 without a
//    table of contents is read up to the target); with one burst thread per stem, the four stems
//    of a voice that jumped are decoded side by side. Each raises itself first thing, of the
//    kernel, else of RealtimeKit as the sound servers ask (once per thread, by the priority asker,
//    while the thread decodes already); refused, it runs at normal priority (ThreadPriority.h).
//  - The steady threads (the `threads` asked for) at kSteadyNice fill the rest of each cache's
//    window (up to 16 s ahead of its reader, DecodeCache::kDefaultSlots) once half of it has run
//    down.
//
// No thread of the sound ever waits for a steady thread, which a busy machine leaves without a
// core for tenths of a second:
//  - The pool's lock (the cache list and the looks over it) is taken by the burst threads,
//    serveOnce() and add()/remove() only, never by a steady thread nor by wake(), which bumps an
//    atomic count and releases the burst threads' semaphores.
//  - The burst threads alone look over the caches. They sleep until wake() (after a jump or a new
//    schedule), until a steady thread is done with a chunk, until a reader could come within
//    kBurstAhead of the end of its decoded audio or a full window has run half way down, and at
//    least twice a second. What is due within their reach they decode themselves; what is due
//    later they hand to an idle steady thread through its mailbox (an atomic pointer and a
//    semaphore) together with the cache's claim (an atomic word), and the steady thread lets go
//    of it with one atomic exchange. An offer not taken yet whose audio becomes urgent is taken
//    back: the thread may wait as long for a core to take it, and would then decode the jump's
//    audio at its own priority.
//  - A steady thread may hold a cache's decoder when its reader jumps: it was filling the window
//    ahead of the old place, and on a busy machine its chunk takes tenths of a second, all of which
//    the jump would wait. So whichever thread finds a cache with audio due within kBurstAhead held
//    by a steady thread raises that thread to kUrgentNice until it lets go of the decoder
//    (raiseWhileHeld(), asked as the burst threads' raise is and never waited for). Refused once,
//    the pool asks no more, and the holder finishes at its own priority, as it did.
//
// A jump (DecodeCache::expectJump()) is decoded from its target at once: its first chunks, then on
// ahead, none behind it before its schedule is taken; a first chunk that falls on a slot the old
// sound still reads goes to a spare slot (DecodeCache.h). The render thread never waits for the
// pool: a voice whose audio is not decoded in time fades out, holds and counts an underrun
// (GraphVoice.h).
class DecodePool final {
public:
    static constexpr int kBurstThreads = 4;
    static constexpr double kBurstAhead = 1.0; // seconds of playing, at the reader's rate
    static constexpr double kFastestRate = 1.5; // a voice plays its source at most this fast
    static constexpr int kSteadyNice = priority::kSteadyNice;
    static constexpr int kUrgentNice = priority::kUrgentNice;

    // For tests: what the pool's threads do at points a test wants to see or hold.
    struct Seams {
        // Each burst thread, first thing (instead of asking for kUrgentNice).
        std::function<void()> raisePriority{};
        // Raises a steady thread that holds up urgent audio (instead of raiseWhileHeld(), the
        // kernel or RealtimeKit); true when the thread now runs at `nice`.
        std::function<bool(int thread, int nice)> raiseHolder{};
        // A steady thread, woken, before it looks into its mailbox (where a busy machine leaves a
        // low-priority thread for tenths of a second).
        std::function<void()> steadyWakes{};
        // A steady thread, with the cache it is given in hand, before it decodes.
        std::function<void()> steadyTakes{};
    };

    // `threads` steady threads; with none, only the burst threads decode (a machine whose
    // low-priority threads get no time at all behaves so).
    explicit DecodePool(int threads = 2);
    // For tests: `burstThreads` burst threads. With no threads at all only serveOnce() decodes;
    // steady threads get their work from the burst threads, so with none of those they idle.
    DecodePool(int threads, int burstThreads, Seams seams);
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
    // Not for the render thread: a reader jumped or a schedule was made, so some audio is wanted
    // now. Takes no lock: it never waits for a decoding thread.
    void wake();
    // Any thread, the render thread too: the output renders up to `seconds` ahead of what is
    // heard, and a queue written anew renders that much at once. The burst threads then keep
    // kBurstAhead beyond it, so that what a rewrite reads is theirs to decode, not the steady
    // threads', which a busy machine leaves without a core. Taken at their next look.
    void setRenderedAhead(double seconds) noexcept;
    [[nodiscard]] double renderedAhead() const noexcept
    {
        return burstAhead_.load(std::memory_order_relaxed) - kBurstAhead;
    }
    // Does on the calling thread what a steady thread would do next: decodes one chunk for the
    // cache whose audio runs out first (raised meanwhile, should urgent audio of that cache come to
    // wait for it). False when no cache had anything due.
    bool serveOnce();

private:
    using Seconds = std::chrono::duration<double>;
    struct Entry;
    struct Nudge;
    struct Steady;
    // One look over the caches, the pool's lock held.
    struct Look {
        Entry* pick = nullptr; // the cache to decode for next, if any, claimed for the looker
        Seconds slack = Seconds::max(); // how soon the first reader with nothing due runs out
        Seconds soonest = Seconds::max(); // how soon any reader runs out
        bool passed = false; // a cache was passed over because its decoder was busy elsewhere
    };
    [[nodiscard]] Look look(bool burst);
    void offer(Entry& entry, Steady& steady);
    // Takes an offer that no steady thread has taken yet out of its mailbox; false when the entry
    // was not waiting in one.
    bool takeBack(Entry& entry);
    void raiseHolder(Entry& entry);
    void runBurst(Nudge& nudge);
    void runSteady(Steady& steady);
    // Decodes one chunk for the claimed entry, then lets go of it; false when nothing was decoded.
    bool fill(Entry& entry);
    void nudgeBurst();
    void disposeAll();
    // Ends and joins the decoding threads.
    void stopDecoders();

    // The pool's lock: the cache list and the looks. Taken by the burst threads, serveOnce() and
    // add() and remove(), never by a steady thread nor by wake().
    std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> caches_;
    std::atomic<uint64_t> wakes_{0}; // wake() and add(): every burst thread looks
    std::atomic<bool> stopping_{false};
    std::atomic<bool> raiseRefused_{false}; // raising a holder was refused once: never again
    std::atomic<double> burstAhead_{kBurstAhead}; // seconds of playing the burst threads keep
    std::weak_ptr<HeldRaise> lastAsked_; // the latest holder's raise asked for, under mutex_
    Seams seams_;
    std::vector<std::unique_ptr<Nudge>> burst_;
    std::vector<std::unique_ptr<Steady>> steady_;
    std::vector<std::thread> threads_;
    // Caches let go of, and the thread that destroys them; apart from the decoding threads' lock.
    std::mutex disposalMutex_;
    std::condition_variable disposable_;
    std::vector<std::shared_ptr<DecodeCache>> disposals_;
    bool disposerStopping_ = false;
    std::thread disposer_;
};

} // namespace velvora
