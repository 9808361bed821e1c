// The start benchmark's sleep figure: how a thread's samples become its sleeps, and what of each
// sleep is taken out as the machine's.
#include "support/SleepWatch.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velvora;
using bench::SleepLedger;
using bench::SleepWatch;
using test::StallWatch;

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStartNs = 1'000 * kMs;

// One thread's samples, as the watch would take them every SleepLedger::kIntervalNs from
// kStartNs on, fed to a ledger. The thread never runs long enough to count: what it did is told
// by its turns and its state alone (and by its run time, where it computes).
class Script {
public:
    explicit Script(int cpu = 0)
        : cpu_(cpu)
    {
    }

    // Gets a processor at every sample.
    Script& runs(std::int64_t ms)
    {
        return steps(ms, [this] {
            ++turns_;
            state_ = 'R';
        });
    }
    // Asleep in `call`, without a turn.
    Script& sleeps(std::int64_t ms, std::string call = "futex")
    {
        call_ = std::move(call);
        return steps(ms, [this] { state_ = 'S'; });
    }
    // Runs on its one turn, its run time growing with the clock.
    Script& computes(std::int64_t ms)
    {
        return steps(ms, [this] {
            state_ = 'R';
            ran_ += SleepLedger::kIntervalNs;
        });
    }
    // Running or ready to run, yet without a turn or run time: the host has its processor.
    Script& held(std::int64_t ms)
    {
        return steps(ms, [this] { state_ = 'R'; });
    }
    // No sample for this long: the sampling itself was held.
    Script& unsampled(std::int64_t ms)
    {
        at_ += ms * kMs;
        return *this;
    }
    SleepLedger& finished()
    {
        ledger_.finish();
        return ledger_;
    }

private:
    template <typename Step> Script& steps(std::int64_t ms, Step step)
    {
        for (std::int64_t n = 0; n < ms * kMs / SleepLedger::kIntervalNs; ++n) {
            at_ += SleepLedger::kIntervalNs;
            step();
            SleepLedger::Sample sample;
            sample.at = at_;
            sample.ran = ran_;
            sample.turns = turns_;
            sample.cpu = cpu_;
            sample.state = state_;
            ledger_.note(sample, [this] { return call_; });
        }
        return *this;
    }

    int cpu_;
    std::int64_t at_ = kStartNs;
    std::int64_t ran_ = 0;
    std::int64_t turns_ = 0;
    char state_ = 'R';
    std::string call_;
    SleepLedger ledger_;
};

StallWatch::Clock::time_point at(std::int64_t ms)
{
    return StallWatch::Clock::time_point(std::chrono::nanoseconds(kStartNs + ms * kMs));
}

StallWatch::Watcher watcher(int cpu, bool counts, std::int64_t from, std::int64_t to)
{
    return StallWatch::Watcher{cpu, counts, {StallWatch::Stall{at(from), at(to)}}};
}

struct OwnCase {
    const char* name;
    std::string call; // the main thread sleeps in it
    std::optional<std::pair<std::int64_t, std::int64_t>> idleStall; // ms from the start
    std::vector<StallWatch::Watcher> processors;
    std::int64_t ownMs;
};

// The main thread, on processor 0, sleeps from 1 to 21 ms after the start.
const std::vector<OwnCase> kOwnCases{
    {"plainSleepCountsWhole", "futex", std::nullopt, {}, 20},
    {"idleThreadsStallTakenOut", "futex", std::pair{5, 13}, {}, 12},
    {"stallOfItsProcessorTakenOut", "futex", std::nullopt, {watcher(0, true, 9, 15)}, 14},
    {"stallOverItsEndTakenOutWhereItOverlaps", "futex", std::nullopt, {watcher(0, true, 18, 30)},
        17},
    {"stallOfAnotherProcessorKept", "futex", std::nullopt, {watcher(1, true, 9, 15)}, 20},
    {"stallOfAWatcherWithoutPriorityKept", "futex", std::nullopt, {watcher(0, false, 9, 15)}, 20},
    {"stallBeforeItKept", "futex", std::nullopt, {watcher(0, true, -10, -2)}, 20},
    {"overlappingStallsTakenOutOnce", "futex", std::pair{5, 13}, {watcher(0, true, 9, 15)}, 10},
    // Its 2 ms timeout and the millisecond of slack: from 4 ms on the timer fired late.
    {"eventLoopWaitPastItsTimeoutTakenOut", "poll 2 ms", std::nullopt, {}, 3},
};

void PrintTo(const OwnCase& own, std::ostream* out)
{
    *out << own.name;
}

class SleepOwnTest : public ::testing::TestWithParam<OwnCase> { };

INSTANTIATE_TEST_SUITE_P(Cases, SleepOwnTest, ::testing::ValuesIn(kOwnCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SleepOwnTest, TakesOutOnlyTheMachinesTime)
{
    const OwnCase& own = GetParam();
    Script main(0);
    const SleepLedger& ledger = main.runs(1).sleeps(20, own.call).runs(1).finished();
    Script idle(3);
    if (own.idleStall)
        idle.runs(own.idleStall->first).sleeps(own.idleStall->second - own.idleStall->first);
    idle.runs(1);

    ASSERT_EQ(ledger.sleeps().size(), 1u);
    const SleepLedger::Sleep sleep = ledger.sleeps().front();
    EXPECT_EQ(sleep.length, 20 * kMs);
    EXPECT_EQ(sleep.end, kStartNs + 21 * kMs);
    EXPECT_EQ(sleep.cpu, 0);
    EXPECT_EQ(sleep.in, own.call);
    EXPECT_EQ(ledger.longestNs(), 20 * kMs);
    EXPECT_EQ(ledger.longestOwnNs(idle.finished(), own.processors), own.ownMs * kMs);
}

TEST(SleepLedgerTest, TimeNoSampleFoundItAsleepInIsTheMachines)
{
    Script idleScript;
    const SleepLedger& idle = idleScript.runs(1).finished();

    // The host took the processor while the thread ran: a "sleep" the thread never slept.
    Script held;
    const SleepLedger& heldLedger = held.runs(1).held(20).runs(1).finished();
    ASSERT_EQ(heldLedger.sleeps().size(), 1u);
    EXPECT_EQ(heldLedger.sleeps().front().in, "running");
    EXPECT_EQ(heldLedger.longestOwnNs(idle, {}), 0);

    // The sampling was held for 10 ms within the sleep. The samples found it asleep for the other
    // 10 ms, but for the half interval before the first of them, and of the hole two intervals
    // count: as much as the samples around it could have seen.
    Script holed;
    const SleepLedger& holedLedger
        = holed.runs(1).sleeps(5).unsampled(10).sleeps(5).runs(1).finished();
    const std::int64_t seenAsleep
        = 10 * kMs - SleepLedger::kIntervalNs + 2 * SleepLedger::kIntervalNs;
    ASSERT_EQ(holedLedger.sleeps().size(), 1u);
    EXPECT_EQ(holedLedger.sleeps().front().length, 20 * kMs);
    EXPECT_EQ(holedLedger.sleeps().front().asleep, seenAsleep);
    EXPECT_EQ(holedLedger.longestOwnNs(idle, {}), seenAsleep);
}

TEST(SleepLedgerTest, RunTimeIsNoSleepAndShortSleepsCountUnlisted)
{
    Script idleScript;
    const SleepLedger& idle = idleScript.runs(1).finished();

    Script computing;
    const SleepLedger& computed = computing.runs(1).computes(20).runs(1).finished();
    EXPECT_TRUE(computed.sleeps().empty());
    EXPECT_LE(computed.longestNs(), 0);

    // Below the noteworthy length a sleep is not listed, and nothing is taken out of it.
    Script napping;
    const SleepLedger& napped = napping.runs(1).sleeps(3).runs(1).sleeps(7).runs(1).finished();
    ASSERT_EQ(napped.sleeps().size(), 1u);
    EXPECT_EQ(napped.sleeps().front().length, 7 * kMs);
    EXPECT_EQ(napped.longestOwnNs(idle, {watcher(0, true, 0, 100)}), 3 * kMs);
}

// The watch itself reads a real thread's statistics: a wait on a condition is a sleep in a futex.
TEST(SleepWatchTest, SeesAThreadWaitOnAFutex)
{
    std::mutex mutex;
    std::condition_variable woken;
    bool started = false;
    pid_t tid = 0;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        tid = ::gettid();
        started = true;
        woken.notify_all();
        woken.wait_for(lock, std::chrono::milliseconds(60), [] { return false; });
    });
    {
        std::unique_lock lock(mutex);
        woken.wait(lock, [&] { return started; });
    }
    SleepWatch watch({tid});
    waiter.join();
    watch.stop();

    ASSERT_TRUE(watch.complete());
    const std::vector<SleepWatch::Sleep> sleeps = watch.sleeps(0);
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front().in, "futex");
    EXPECT_GE(sleeps.front().length, 20 * kMs);
}

} // namespace
