/*
 * Samples the scheduler statistics of chosen threads of this process from /proc every half
 * millisecond and turns them into sleeps. SleepWatch opens each thread's schedstat, stat and
 * syscall files once, then a watcher thread reads them in rounds and feeds each thread's
 * SleepLedger one Sample per round. The ledger groups samples of equal turn count into stretches,
 * closes a stretch when the count moves, and keeps those of kNoteworthyNs or more with their call,
 * processor and reads. After stop(), longestOwnNs takes out of each such sleep what a reference
 * ledger, processor stall watchers and a late poll timer lay to the machine.
 */
#include "support/SleepWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace velvora::bench {

namespace {

using test::StallWatch;

std::int64_t nanoseconds(StallWatch::Clock::time_point at)
{
    // Steady-clock time as plain ns, the unit every Sample and Sleep field is kept in; timePoint()
    // below is its inverse.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

StallWatch::Clock::time_point timePoint(std::int64_t nanoseconds)
{
    return StallWatch::Clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

// The timeout of the event loop's wait the thread slept in ("poll 2 ms"), in ns, or -1.
std::int64_t pollTimeout(const std::string& in)
{
    // Anything but the "poll N ms" form that call() produces, such as "futex" or "running", yields
    // -1 and so no timer stretch.
    int milliseconds = -1;
    if (std::sscanf(in.c_str(), "poll %d ms", &milliseconds) != 1 || milliseconds < 0)
        return -1;
    // For example, "poll 2 ms" gives 2'000'000.
    return std::int64_t(milliseconds) * 1'000'000;
}

// How much of `sleep` the stretches from … to cover together.
std::int64_t covered(
    const SleepLedger::Sleep& sleep, std::vector<std::pair<std::int64_t, std::int64_t>> stretches)
{
    // Sorted by start, so each stretch only has to be clipped against where the earlier ones
    // reached, and overlaps count once.
    std::sort(stretches.begin(), stretches.end());
    std::int64_t total = 0;
    // Starts at the sleep's beginning. Example: for a sleep from 1 to 21 ms with stretches 5–13
    // and 9–15, the first adds 8 ms, the second only 13–15 for 2 ms, covering 10 ms.
    std::int64_t reached = sleep.end - sleep.length;
    for (const auto& [from, to] : stretches) {
        const std::int64_t begin = std::max(from, reached);
        const std::int64_t end = std::min(to, sleep.end);
        if (end > begin) {
            total += end - begin;
            reached = end;
        }
    }
    return total;
}

// From a stat file: the state, the pages read from disk and the processor last run on, the
// 3rd, 12th and 39th field, the 1st, 10th and 37th after the name in parentheses (which may
// itself hold spaces and parentheses).
struct Stat {
    char state = '?';
    long reads = 0;
    int cpu = -1;
};

Stat readStat(int statFd)
{
    Stat stat;
    char text[512];
    // A descriptor that failed to open leaves the defaults: state '?', which the ledger counts as
    // not running, no reads and processor -1.
    const ssize_t got = statFd < 0 ? -1 : ::pread(statFd, text, sizeof text - 1, 0);
    if (got <= 0)
        return stat;
    text[got] = '\0';
    // The name in parentheses may itself hold ')', so the last one ends it; two characters on is
    // the state.
    const char* field = std::strrchr(text, ')');
    if (field && field[1] == ' ' && field[2] != '\0')
        stat.state = field[2];
    // The first space after ')' precedes field 3, so the i-th space precedes field i+2: the 10th
    // the major faults, the 37th the processor. A shorter line leaves field null and cpu at -1.
    for (int i = 1; field && i <= 37; ++i) {
        field = std::strchr(field + 1, ' ');
        if (field && i == 10)
            stat.reads = std::atol(field + 1);
    }
    if (field)
        stat.cpu = std::atoi(field + 1);
    return stat;
}

bool readSample(int schedstatFd, int statFd, long processReads, SleepLedger::Sample& sample)
{
    char text[128];
    // pread at offset 0 rereads the same open file each round without seeking.
    const ssize_t got = ::pread(schedstatFd, text, sizeof text - 1, 0);
    if (got <= 0)
        return false;
    text[got] = '\0';
    long long ran = 0;
    long long waited = 0;
    long long turns = 0;
    // schedstat holds the run time and the wait time in ns and the number of turns; anything else
    // rejects the sample.
    if (std::sscanf(text, "%lld %lld %lld", &ran, &waited, &turns) != 3)
        return false;
    const Stat stat = readStat(statFd);
    // One clock reading per sample, taken after both files were read.
    sample = {nanoseconds(StallWatch::Clock::now()), ran, waited, turns, stat.cpu, stat.state,
        stat.reads, processReads};
    return true;
}

// The call a sleeping thread is in: "poll 2 ms", "futex" or the call's number.
std::string call(int syscallFd)
{
    char text[256];
    const ssize_t got = syscallFd < 0 ? -1 : ::pread(syscallFd, text, sizeof text - 1, 0);
    if (got <= 0)
        return "?";
    text[got] = '\0';
    long number = -1;
    unsigned long long args[3] = {};
    const int fields
        = std::sscanf(text, "%ld %llx %llx %llx", &number, &args[0], &args[1], &args[2]);
    // Text that does not start with a number, such as "running", is returned up to its line end.
    if (fields < 1)
        return std::string(text, std::strcspn(text, "\n"));
    switch (number) {
    case SYS_poll:
        // poll's third argument is its timeout in ms, which pollTimeout() reads back.
        return "poll " + std::to_string(static_cast<int>(args[2])) + " ms";
    case SYS_ppoll:
        return "ppoll";
    case SYS_futex:
        return "futex";
    default:
        return "call " + std::to_string(number);
    }
}

} // namespace

// --- SleepLedger ---

void SleepLedger::note(const Sample& sample, const std::function<std::string()>& call)
{
    // Any state but 'R', including '?' from an unreadable stat file, counts as asleep.
    const bool asleep = sample.state != 'R';
    // The first sample only opens the first stretch.
    if (samples_++ == 0) {
        first_ = last_ = sample;
        return;
    }
    // Past two of its intervals the sampling itself was held, which on its real-time priority
    // only the machine does: what no sample saw counts as the machine's.
    if (last_.state != 'R')
        asleep_ += std::min<std::int64_t>(sample.at - last_.at, 2 * kIntervalNs);
    // A new turn ends the stretch: it is closed against this sample, whose run and wait times
    // include what the kernel booked up to now, and this sample opens the next stretch with its
    // time asleep and its call cleared.
    if (sample.turns != first_.turns) {
        close(sample);
        first_ = sample;
        sleepingIn_.clear();
        asleep_ = 0;
        last_ = sample;
        return;
    }
    // Asked at most once per stretch, and only of a sample that found the thread asleep at least
    // kNoteworthyNs in, so the syscall file is seldom read.
    if (sleepingIn_.empty() && asleep && sample.at - first_.at >= kNoteworthyNs)
        sleepingIn_ = call();
    last_ = sample;
}

void SleepLedger::finish()
{
    // With a single sample there is no stretch. Closing against last_ itself counts run and wait
    // time only up to the last sample.
    if (samples_ > 1)
        close(last_);
}

void SleepLedger::close(const Sample& next)
{
    // Example: turn count 2 first seen at 1 ms and last at 21 ms, with no run or wait time added
    // by the next sample, gives 20 ms slept, ending at 21 ms.
    const std::int64_t slept
        = (last_.at - first_.at) - (next.ran - first_.ran) - (next.waited - first_.waited);
    longest_ = std::max(longest_, slept);
    // Never found asleep: what its run time lacks, the host took while it ran or was ready.
    if (slept >= kNoteworthyNs)
        noteworthy_.push_back(
            {last_.at, slept, last_.cpu, asleep_ > 0 ? sleepingIn_ : std::string("running"),
                next.ownReads - first_.ownReads, next.processReads - first_.processReads, asleep_});
    else
        longestPlain_ = std::max(longestPlain_, slept);
}

std::vector<SleepLedger::Sleep> SleepLedger::sleeps() const
{
    // A copy, so the ledger keeps its noteworthy sleeps in the order they closed.
    std::vector<Sleep> sorted = noteworthy_;
    std::sort(sorted.begin(), sorted.end(),
        [](const Sleep& a, const Sleep& b) { return a.length > b.length; });
    return sorted;
}

std::int64_t SleepLedger::longestOwnNs(
    const SleepLedger& reference, const std::vector<test::StallWatch::Watcher>& processors) const
{
    // Sleeps below kNoteworthyNs count whole; nothing is taken out of them.
    std::int64_t longest = longestPlain_;
    for (const Sleep& sleep : noteworthy_) {
        const std::int64_t from = sleep.end - sleep.length;
        std::vector<std::pair<std::int64_t, std::int64_t>> stalls;
        // Every one of the reference's noteworthy sleeps is offered; covered() clips them to this
        // sleep.
        for (const Sleep& stall : reference.noteworthy_)
            stalls.emplace_back(stall.end - stall.length, stall.end);
        for (const StallWatch::Stall& stall :
            test::excusingStalls(processors, sleep.cpu, timePoint(from), timePoint(sleep.end)))
            stalls.emplace_back(nanoseconds(stall.from), nanoseconds(stall.to));
        // Example: "poll 2 ms" in a sleep from 1 to 21 ms makes 4 to 21 ms the machine's, leaving
        // 3 ms.
        if (const std::int64_t timeout = pollTimeout(sleep.in); timeout >= 0)
            stalls.emplace_back(from + timeout + kWakeSlackNs, sleep.end);
        // Its own time is what the stretches leave, but never more than the samples found the
        // thread asleep.
        longest = std::max(
            longest, std::min(sleep.asleep, sleep.length - covered(sleep, std::move(stalls))));
    }
    return longest;
}

// --- SleepWatch ---

SleepWatch::SleepWatch(const std::vector<pid_t>& threads)
{
    for (const pid_t tid : threads) {
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        Watched watched;
        // A file that fails to open leaves -1; the thread's ledger then gets no samples and
        // complete() reports it.
        watched.fd = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        watched.statFd = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        watched.syscallFd = ::open((task + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
        watched_.push_back(std::move(watched));
    }
    processStatFd_ = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    // Started last: watch() walks watched_ without a lock, so the vector must not change from here
    // on.
    watcher_ = std::thread([this] { watch(); });
}

SleepWatch::~SleepWatch()
{
    // Joins first, so the watcher no longer reads the descriptors closed below.
    stop();
    for (const Watched& watched : watched_) {
        for (const int fd : {watched.fd, watched.statFd, watched.syscallFd}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    if (processStatFd_ >= 0)
        ::close(processStatFd_);
}

void SleepWatch::stop()
{
    // Only the first call joins; a later one, or the destructor after stop(), does nothing.
    if (watcher_.joinable()) {
        stopping_ = true;
        watcher_.join();
    }
}

const SleepLedger& SleepWatch::ledger(std::size_t thread) const
{
    // at() throws for a place outside the list given.
    return watched_.at(thread).ledger;
}

std::vector<SleepWatch::Sleep> SleepWatch::sleeps(std::size_t thread) const
{
    return ledger(thread).sleeps();
}

double SleepWatch::longestSeconds(std::size_t thread) const
{
    return static_cast<double>(ledger(thread).longestNs()) / 1e9;
}

double SleepWatch::longestOwnSeconds(std::size_t thread, std::size_t reference,
    const std::vector<test::StallWatch::Watcher>& processors) const
{
    return static_cast<double>(ledger(thread).longestOwnNs(ledger(reference), processors)) / 1e9;
}

bool SleepWatch::complete() const
{
    // A thread whose schedstat opened but was read once or never also fails, since a single sample
    // makes no stretch.
    return std::all_of(watched_.begin(), watched_.end(),
        [](const Watched& watched) { return watched.fd >= 0 && watched.ledger.samples() > 1; });
}

void SleepWatch::note(Watched& watched, long processReads)
{
    SleepLedger::Sample sample;
    // An unreadable sample is skipped; the ledger then sees a longer gap to the next one.
    if (watched.fd < 0 || !readSample(watched.fd, watched.statFd, processReads, sample))
        return;
    // The syscall file is read only when the ledger asks.
    watched.ledger.note(sample, [&watched] { return call(watched.syscallFd); });
}

void SleepWatch::watch()
{
    // Ahead of the threads it watches where the system allows it, so that its samples come on
    // time on a loaded machine.
    sched_param realtime{};
    // Where the system refuses SCHED_FIFO the watcher runs at its usual priority; the result is
    // not checked.
    realtime.sched_priority = 1;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
    const timespec interval{0, SleepLedger::kIntervalNs};
    // The pages the whole process has read from disk, once for each round of samples.
    const auto processReads = [this] { return readStat(processStatFd_).reads; };
    while (!stopping_) {
        // Read once per round and shared by every thread's sample in it.
        const long reads = processReads();
        for (Watched& watched : watched_)
            note(watched, reads);
        ::nanosleep(&interval, nullptr);
    }
    // After stopping, one last round, so that each ledger's last stretch ends as late as possible
    // before finish() closes it.
    const long reads = processReads();
    for (Watched& watched : watched_) {
        note(watched, reads);
        watched.ledger.finish();
    }
}

} // namespace velvora::bench
