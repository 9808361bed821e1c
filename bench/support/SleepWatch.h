#pragma once

#include "support/StallWatch.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace velvora::bench {

// The sleeps of one thread, from samples of the scheduler's statistics of it
// (/proc/self/task/<tid>/schedstat: the time it ran, the time it waited for a processor, the
// number of times it got one) taken every kIntervalNs. Between two samples with the same number
// of turns the thread did not get a processor anew: it ran on through them, waited for a
// processor or slept. Such a stretch, from its first sample to its last, less what the thread ran
// and waited in it (the kernel books a wait when the wait ends, so up to the next sample), is the
// time it slept through. Each stretch also notes the processor the thread last ran on and the
// thread's state there: a sleep lasts no longer than the time from each sample that found the
// thread asleep to the next (or two intervals, when the samples were held up longer), whatever
// its run time lacks.
class SleepLedger final {
public:
    // What a sleep may last before it is noted with its call, its processor and its reads; an
    // idle thread's sleep beyond its tick by this much is the machine's stall.
    static constexpr std::int64_t kNoteworthyNs = 5'000'000;
    // How often the samples come.
    static constexpr std::int64_t kIntervalNs = 500'000;
    // What a timer may fire late on a loaded machine that runs: the kernel's slack and a tick.
    static constexpr std::int64_t kWakeSlackNs = 1'000'000;

    struct Sample {
        std::int64_t at = 0; // ns on the steady clock
        std::int64_t ran = 0; // ns, as the scheduler's statistics count them
        std::int64_t waited = 0;
        std::int64_t turns = 0;
        int cpu = -1; // the processor last run on
        char state = '?'; // R running or ready to run, S or D asleep, ...
        long ownReads = 0; // pages read from disk for the thread so far
        long processReads = 0; // and for the whole process
    };
    struct Sleep {
        std::int64_t end = 0; // ns on the steady clock
        std::int64_t length = 0; // ns
        int cpu = -1; // the processor it slept on
        // The call it slept in ("poll 2 ms", "futex", ...), or "running" where no sample found it
        // asleep: what its run time lacks, the host took while it ran or was ready to run.
        std::string in;
        // Pages read from disk meanwhile (major faults: code or data the kernel had let go of),
        // by the thread itself and by the whole process: a sleep in which they were read may have
        // waited for the disk, directly or through another thread that did.
        long ownReads = 0;
        long processReads = 0;
        // The time from each sample that found the thread asleep to the next one: where it was
        // running or ready to run instead, what its run time lacks was the host's.
        std::int64_t asleep = 0;
    };

    // The next sample; `call` tells the call the thread sleeps in, asked only once a stretch has
    // slept kNoteworthyNs.
    void note(const Sample& sample, const std::function<std::string()>& call);
    // The last stretch ends with the last sample.
    void finish();

    [[nodiscard]] std::int64_t samples() const noexcept { return samples_; }
    // The longest sleep, ns.
    [[nodiscard]] std::int64_t longestNs() const noexcept { return longest_; }
    // The sleeps of at least kNoteworthyNs, longest first.
    [[nodiscard]] std::vector<Sleep> sleeps() const;
    // The longest sleep once the machine's time is taken out of each, ns. The machine's time is
    //  - the time in which `reference`, a thread that wakes every few milliseconds and does
    //    nothing else, slept kNoteworthyNs or longer: a stall of the whole machine leaves a
    //    sleeping thread asleep;
    //  - the stalls that excuse the sleep by test::excusingStalls(), of the processor it slept on
    //    (a virtual machine's host stops its processors one at a time, which an idle thread on
    //    another one does not see);
    //  - what a wait of the event loop outlasted its timeout by, beyond kWakeSlackNs: its timer
    //    fired late, which only a stall of the machine does (the processor's watcher misses one
    //    that ends as the timer's processor comes back);
    //  - whatever no sample found it asleep in (Sleep::asleep).
    [[nodiscard]] std::int64_t longestOwnNs(const SleepLedger& reference,
        const std::vector<test::StallWatch::Watcher>& processors) const;

private:
    // Closes the stretch that ended before `next`, whose turns differ from it.
    void close(const Sample& next);

    std::string sleepingIn_; // the call of the current stretch, once it is a sleep
    std::int64_t asleep_ = 0; // of the current stretch, as in Sleep
    std::int64_t samples_ = 0;
    Sample first_; // the first sample of the current stretch of the same turns
    Sample last_; // the last sample of it
    std::int64_t longest_ = 0;
    std::int64_t longestPlain_ = 0; // the longest below kNoteworthyNs
    std::vector<Sleep> noteworthy_;
};

// Watches threads of this process, each with a SleepLedger, from a thread of its own that samples
// them every SleepLedger::kIntervalNs, ahead of them where the system allows it (FIFO 1).
class SleepWatch final {
public:
    using Sleep = SleepLedger::Sleep;

    explicit SleepWatch(const std::vector<pid_t>& threads);
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    void stop();
    // After stop(), of `thread` by its place in the list given: its ledger.
    [[nodiscard]] const SleepLedger& ledger(std::size_t thread) const;
    [[nodiscard]] std::vector<Sleep> sleeps(std::size_t thread) const;
    [[nodiscard]] double longestSeconds(std::size_t thread) const;
    // The longest sleep of `thread` with the machine's time taken out (SleepLedger::longestOwnNs),
    // `reference` being the idle thread's place in the list.
    [[nodiscard]] double longestOwnSeconds(std::size_t thread, std::size_t reference,
        const std::vector<test::StallWatch::Watcher>& processors) const;
    // Whether every thread's statistics could be read, twice at least.
    [[nodiscard]] bool complete() const;

private:
    struct Watched {
        int fd = -1; // schedstat
        int statFd = -1;
        int syscallFd = -1;
        SleepLedger ledger;
    };

    void watch();
    static void note(Watched& watched, long processReads);

    std::vector<Watched> watched_;
    int processStatFd_ = -1;
    std::atomic<bool> stopping_ = false;
    std::thread watcher_;
};

} // namespace velvora::bench
