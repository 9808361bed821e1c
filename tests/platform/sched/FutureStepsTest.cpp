/*
 * Checks runInSequence and whenFinished. Each step gets a continuation next(bool), and may call it
 * at once or keep it and call it later. The sequence runs steps in order, stops at the first
 * false, runs the end once and then finishes the returned future. Long runs of steps that continue
 * at once do not nest. whenFinished handlers arrive through the event loop and are dropped once
 * their owner is gone.
 */
#include "platform/sched/FutureSteps.h"

#include <QCoreApplication>
#include <QPromise>
#include <gtest/gtest.h>
#include <memory>

using namespace velvora;

namespace {

// Delivers queued events several times over, so that handlers queued through the event loop have
// run before the checks.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TEST(FutureStepsTest, StepsRunInOrderUntilOneStopsThenTheEndRunsOnce)
{
    QStringList trace;
    std::function<void(bool)> later;
    const auto step = [&](const QString& name, bool goOn) {
        // name and goOn are copied, because the returned step outlives this call to step.
        return [&trace, name, goOn](std::function<void(bool)> next) {
            trace.append(name);
            next(goOn);
        };
    };
    QFuture<void> done
        = runInSequence({step("a", true),
                            [&](std::function<void(bool)> next) {
                                trace.append("b");
                                // Until later is called the sequence waits, so done stays
                                // unfinished.
                                later = std::move(next); // finishes later, from outside
                            },
                            step("c", false), step("d", true)},
            [&] { trace.append("end"); });
    EXPECT_EQ(trace, (QStringList{"a", "b"}));
    EXPECT_FALSE(done.isFinished());
    // Resuming runs c, which answers false, so d is skipped and only the end follows.
    later(true);
    EXPECT_EQ(trace, (QStringList{"a", "b", "c", "end"}));
    EXPECT_TRUE(done.isFinished());

    // With no steps, the future is finished as soon as it is returned.
    EXPECT_TRUE(runInSequence({}).isFinished());
}

TEST(FutureStepsTest, ManyImmediateStepsDoNotNest)
{
    // 200'000 copies of a step that calls next inside itself; the sequence must still finish and
    // run the end once.
    std::vector<SequenceStep> steps(200'000, [](std::function<void(bool)> next) { next(true); });
    int ends = 0;
    EXPECT_TRUE(runInSequence(std::move(steps), [&] { ++ends; }).isFinished());
    EXPECT_EQ(ends, 1);
}

TEST(FutureStepsTest, HandlersRunThroughTheEventLoopAndNotAfterTheOwner)
{
    auto owner = std::make_unique<QObject>();
    int handled = 0;
    whenFinished(
        owner.get(), QtFuture::makeReadyFuture(7), [&](QFuture<int> f) { handled += f.result(); });
    EXPECT_EQ(handled, 0); // not inside the call, although the future has ended
    settle();
    EXPECT_EQ(handled, 7);

    QPromise<int> pending;
    pending.start();
    whenFinished(owner.get(), pending.future(), [&](QFuture<int>) { ++handled; });
    // The owner goes before the future finishes, so this handler must never run and handled stays
    // at 7.
    owner.reset();
    pending.addResult(1);
    pending.finish();
    settle();
    EXPECT_EQ(handled, 7);
}

} // namespace
