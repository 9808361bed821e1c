/*
 * Checks ScopedSteps over a VirtualClock that runs steps only as advance() moves virtual time.
 * Steps of a living owner run at their times, and cancel takes back a single step by its TaskId.
 * cancelAll drops everything queued so far while the owner stays usable. Destroying the owner
 * drops all its steps, even when a step of its own does the destroying.
 */
#include "platform/sched/ScopedSteps.h"

#include "support/VirtualClock.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>

using velvora::ScopedSteps;
using velvora::TaskId;
using velvora::test::VirtualClock;

namespace {

TEST(ScopedStepsTest, StepsOfADestroyedOwnerNeverRun)
{
    VirtualClock clock;
    int runs = 0;
    auto owner = std::make_unique<ScopedSteps>(clock);
    owner->post([&] { ++runs; });
    owner->after(1.0, [&] { ++runs; });
    owner->every(0.5, [&] { ++runs; });

    owner.reset();
    // The destructor has already taken the delayed and repeating steps off the clock.
    EXPECT_EQ(clock.pendingCount(), 1u) << "only the queued post is left, as a no-op";
    clock.advance(5.0);
    EXPECT_EQ(runs, 0);
    // Advancing ran the leftover post, which did nothing, and left the clock empty.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ScopedStepsTest, StepsOfALivingOwnerRunAndCancelWorks)
{
    VirtualClock clock;
    ScopedSteps steps(clock);
    int posted = 0, delayed = 0, cancelled = 0, ticks = 0;
    steps.post([&] { ++posted; });
    steps.after(1.0, [&] { ++delayed; });
    // Cancelled with the id that after returns, before the clock moves at all.
    steps.cancel(steps.after(1.0, [&] { ++cancelled; }));
    const TaskId tick = steps.every(0.5, [&] { ++ticks; });

    // Up to 1.0 the post runs, the delayed step fires at 1.0, and the repeat fires at 0.5 and 1.0,
    // so ticks is 2.
    clock.advance(1.0);
    steps.cancel(tick);
    // Nothing is left to fire here: the repeat is cancelled and the delayed step already ran.
    clock.advance(1.0);

    EXPECT_EQ(posted, 1);
    EXPECT_EQ(delayed, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ScopedStepsTest, CancelAllDropsQueuedPostsAndStaysUsable)
{
    VirtualClock clock;
    ScopedSteps steps(clock);
    int before = 0, afterwards = 0;
    steps.post([&] { ++before; });
    steps.after(1.0, [&] { ++before; });
    // Drops both the queued post and the delayed step.
    steps.cancelAll();
    steps.post([&] { ++afterwards; });

    clock.advance(2.0);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(afterwards, 1);
}

TEST(ScopedStepsTest, AStepMayDestroyItsOwner)
{
    VirtualClock clock;
    // Held in std::optional so that a step can end the owner's life with reset().
    std::optional<ScopedSteps> steps(std::in_place, clock);
    int ticks = 0, later = 0;
    steps->after(2.0, [&] { ++later; });
    steps->every(1.0, [&] {
        ++ticks;
        steps.reset(); // the repeating step cancels itself through the owner's destructor
    });

    // The repeat fires at 1.0 and destroys the owner, so the step due at 2.0 never runs.
    clock.advance(5.0);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

} // namespace
