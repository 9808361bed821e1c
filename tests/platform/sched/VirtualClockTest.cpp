/*
 * Tests a virtual clock that runs scheduled steps only when the test moves its time. Steps are
 * queued with post (run at the current time), after (a delay) or every (a fixed interval), and
 * advance or advanceTo runs each step that falls due, in time order with ties in scheduling order,
 * including steps queued by other steps. A render hook sees each span of time before the clock
 * jumps across it. The Log helper records each step's name and the clock's time when it ran.
 */
#include "support/VirtualClock.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using velvora::TaskId;
using velvora::test::VirtualClock;

namespace {

// Records which step ran and the clock's time when it did.
struct Log {
    // Held by reference, so each step reads the time at which it actually runs, not when it was
    // scheduled.
    VirtualClock& clock;
    std::vector<std::pair<std::string, double>> entries;

    auto step(std::string name)
    {
        // The step captures this, so the Log must stay at its address until every step it made has
        // run or been cancelled.
        return [this, name = std::move(name)] { entries.emplace_back(name, clock.now()); };
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : entries)
            result.push_back(entry.first);
        return result;
    }
};

TEST(VirtualClockTest, RunsDueStepsInTimeOrderAndTiesInSchedulingOrder)
{
    // This clock starts at 10.0; the default-constructed clocks below start at 0, since a step
    // scheduled after 1.0 runs at 1.0.
    VirtualClock clock(10.0);
    Log log{clock, {}};
    clock.after(2.0, log.step("b1"));
    clock.after(1.0, log.step("a"));
    clock.after(2.0, log.step("b2"));
    clock.post(log.step("posted"));
    // A negative delay is due at once (10.0) and, tied with the posted step, runs after it because
    // it was scheduled later.
    clock.after(-5.0, log.step("negative delay"));
    clock.after(3.0, log.step("later"));

    EXPECT_TRUE(log.entries.empty()) << "nothing runs before the clock moves";
    // Time goes from 10.0 to 12.0, so "later", due at 13.0, is the one step still pending.
    clock.advance(2.0);

    const std::vector<std::pair<std::string, double>> expected{
        {"posted", 10.0}, {"negative delay", 10.0}, {"a", 11.0}, {"b1", 12.0}, {"b2", 12.0}};
    EXPECT_EQ(log.entries, expected);
    EXPECT_EQ(clock.now(), 12.0);
    EXPECT_EQ(clock.pendingCount(), 1u);
}

TEST(VirtualClockTest, StepsScheduledByStepsRunInTheSameAdvanceWhenDue)
{
    VirtualClock clock;
    Log log{clock, {}};
    // Steps queued from inside a step join the same advance: post and after(0.0) run at 1.0, but
    // behind "tie with first", which was queued earlier; after(0.5) runs at 1.5; after(5.0) falls
    // due at 6.0 and stays pending.
    clock.after(1.0, [&] {
        log.step("first")();
        clock.post(log.step("posted by first"));
        clock.after(0.0, log.step("after 0 by first"));
        clock.after(0.5, log.step("after 0.5 by first"));
        clock.after(5.0, log.step("too late"));
    });
    clock.after(1.0, log.step("tie with first"));
    clock.after(1.2, log.step("at 1.2"));

    clock.advance(2.0);

    const std::vector<std::pair<std::string, double>> expected{{"first", 1.0},
        {"tie with first", 1.0}, {"posted by first", 1.0}, {"after 0 by first", 1.0},
        {"at 1.2", 1.2}, {"after 0.5 by first", 1.5}};
    EXPECT_EQ(log.entries, expected);
    EXPECT_EQ(clock.pendingCount(), 1u);
}

TEST(VirtualClockTest, CancelledStepsNeverRun)
{
    VirtualClock clock;
    Log log{clock, {}};
    const TaskId doomed = clock.after(1.0, log.step("doomed"));
    const TaskId cancelledLater = clock.after(2.0, log.step("cancelled by a step"));
    // This step runs at 1.5 and removes the step due at 2.0 before the clock reaches it.
    clock.after(1.5, [&] { clock.cancel(cancelledLater); });
    clock.after(1.0, log.step("kept"));
    clock.cancel(doomed);
    clock.cancel(doomed); // twice, and an id that never existed: no effect
    clock.cancel(TaskId{12345});

    clock.advance(3.0);

    EXPECT_EQ(log.names(), std::vector<std::string>{"kept"});
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(VirtualClockTest, RepeatingStepRunsEveryIntervalUntilItCancelsItself)
{
    VirtualClock clock;
    std::vector<double> times;
    // Declared before every() so the lambda, which captures it by reference, sees the id assigned
    // on return; the first run comes at 0.25, after that assignment.
    TaskId tick{};
    tick = clock.every(0.25, [&] {
        times.push_back(clock.now());
        // The fifth run, at 1.25 in the second advance, cancels the step, so no later run is
        // added.
        if (times.size() == 5)
            clock.cancel(tick);
    });

    clock.advance(1.0);
    EXPECT_EQ(times, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    clock.advance(10.0);
    EXPECT_EQ(times.size(), 5u);
    EXPECT_EQ(clock.pendingCount(), 0u);

    EXPECT_THROW(clock.every(0.0, [] {}), std::invalid_argument);
    EXPECT_THROW(clock.every(-1.0, [] {}), std::invalid_argument);
}

TEST(VirtualClockTest, RepeatingStepAt60HzKeepsItsGridOverManySteps)
{
    VirtualClock clock;
    int steps = 0;
    clock.every(1.0 / 60.0, [&] { ++steps; });
    // 600 s at 60 Hz is 36000 runs; the extra microsecond lets the run due at 600 s count despite
    // rounding, while the next run is still about 16.7 ms away.
    clock.advance(600.0 + 1e-6);
    EXPECT_EQ(steps, 36000);
}

TEST(VirtualClockTest, RenderHookCoversEachSpanBeforeTimeMoves)
{
    VirtualClock clock(1.0);
    std::vector<std::pair<double, double>> spans;
    std::vector<double> nowInHook;
    // now() inside the hook equals from, so the hook is called before time moves. The clock jumps
    // from 1.0 to 1.5, where two steps are due, and then to 3.0.
    clock.setRenderHook([&](double from, double to) {
        spans.emplace_back(from, to);
        nowInHook.push_back(clock.now());
    });
    std::vector<double> stepTimes;
    clock.after(0.5, [&] { stepTimes.push_back(clock.now()); });
    clock.after(0.5, [&] { stepTimes.push_back(clock.now()); });
    clock.post([&] { stepTimes.push_back(clock.now()); });

    clock.advance(2.0);
    // Adds no span: nothing is pending, so no time moves.
    clock.runPending();

    const std::vector<std::pair<double, double>> expectedSpans{{1.0, 1.5}, {1.5, 3.0}};
    EXPECT_EQ(spans, expectedSpans);
    EXPECT_EQ(nowInHook, (std::vector<double>{1.0, 1.5}));
    EXPECT_EQ(stepTimes, (std::vector<double>{1.0, 1.5, 1.5}));
}

TEST(VirtualClockTest, StepsPostedByTheHookRunRightAfterTheJump)
{
    VirtualClock clock;
    Log log{clock, {}};
    bool posted = false;
    // std::exchange makes the hook post only on its first call. The posted step runs at 1.0, ahead
    // of the due step that was scheduled earlier.
    clock.setRenderHook([&](double, double) {
        if (!std::exchange(posted, true))
            clock.post(log.step("end event"));
    });
    clock.after(1.0, log.step("due step"));

    clock.advance(1.0);

    const std::vector<std::pair<std::string, double>> expected{
        {"end event", 1.0}, {"due step", 1.0}};
    EXPECT_EQ(log.entries, expected);
}

TEST(VirtualClockTest, PostFromAnotherThreadRunsAtTheNextAdvance)
{
    VirtualClock clock;
    int runs = 0;
    // join makes sure the post has finished before the check; the step does not run until this
    // thread calls runPending.
    std::thread worker([&] { clock.post([&] { ++runs; }); });
    worker.join();
    EXPECT_EQ(runs, 0);
    clock.runPending();
    EXPECT_EQ(runs, 1);
}

TEST(VirtualClockTest, RefusesToGoBackOrToAdvanceFromInsideAStep)
{
    VirtualClock clock(5.0);
    // Moving time backwards, whether by advanceTo or by a negative advance, throws logic_error.
    EXPECT_THROW(clock.advanceTo(4.0), std::logic_error);
    EXPECT_THROW(clock.advance(-0.1), std::logic_error);

    bool threw = false;
    clock.post([&] {
        try {
            // Advancing from inside a step throws. The clock keeps working afterwards, as the
            // final advance to 6.0 shows.
            clock.advance(1.0);
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    clock.runPending();
    EXPECT_TRUE(threw);
    clock.advance(1.0); // still usable afterwards
    EXPECT_EQ(clock.now(), 6.0);
}

} // namespace
