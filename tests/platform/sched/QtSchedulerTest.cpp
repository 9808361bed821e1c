/*
 * Exercises QtScheduler on the real Qt event loop. post, after and every never run inside the call
 * that schedules them. Posted steps keep their order, and a step posted from another thread runs
 * on the main thread. Timers fire no earlier than their delay, cancel stops both single and
 * repeating steps, and ScopedSteps drops its steps once destroyed. now() gives monotonic seconds,
 * and shared() is one instance parented to the application that throws when called off the main
 * thread. runEventsUntil polls a condition with a 10 s limit, while runEventsFor waits on one of
 * the scheduler's own timers.
 */
#include "platform/sched/QtScheduler.h"

#include "platform/sched/ScopedSteps.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using velvora::QtScheduler;
using velvora::ScopedSteps;
using velvora::TaskId;

namespace {

// Runs the real event loop until `done` holds; the deadline is generous because the machine may
// be busy, and only guards against hanging.
template <typename Condition> bool runEventsUntil(Condition done)
{
    // 10'000 ms, that is 10 s.
    const QDeadlineTimer deadline(10'000);
    QTimer wake; // keeps the blocking wait below from sleeping past the deadline
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Lets the event loop run for at least `seconds`, so that anything due before has had its chance.
void runEventsFor(QtScheduler& scheduler, double seconds)
{
    bool over = false;
    // Uses the scheduler's own after, so these waits depend on after working.
    scheduler.after(seconds, [&] { over = true; });
    ASSERT_TRUE(runEventsUntil([&] { return over; }));
}

TEST(QtSchedulerTest, PostedStepRunsLaterOnTheMainThreadInOrder)
{
    QtScheduler scheduler;
    std::vector<int> order;
    scheduler.post([&] { order.push_back(1); });
    scheduler.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()) << "a posted step must not run inside post()";

    QThread* stepThread = nullptr;
    std::thread worker([&] { scheduler.post([&] { stepThread = QThread::currentThread(); }); });
    // Joining first means the third step is already posted before the loop runs.
    worker.join();

    // Waiting for the third step also lets steps 1 and 2 run.
    ASSERT_TRUE(runEventsUntil([&] { return stepThread != nullptr; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(stepThread, QCoreApplication::instance()->thread());
}

TEST(QtSchedulerTest, AfterFiresNoEarlierThanItsDelay)
{
    QtScheduler scheduler;
    const double start = scheduler.now();
    double firedAt = -1;
    scheduler.after(0.05, [&] { firedAt = scheduler.now(); });
    bool immediate = false;
    scheduler.after(0.0, [&] { immediate = true; });
    EXPECT_FALSE(immediate) << "even a zero delay runs later, not inside after()";

    ASSERT_TRUE(runEventsUntil([&] { return firedAt >= 0; }));
    EXPECT_TRUE(immediate);
    // Qt timers have millisecond resolution; lateness is not checked on a loaded machine.
    EXPECT_GE(firedAt - start, 0.049);
}

TEST(QtSchedulerTest, CancelledStepsNeverRun)
{
    QtScheduler scheduler;
    int cancelledRuns = 0;
    const TaskId once = scheduler.after(0.01, [&] { ++cancelledRuns; });
    const TaskId repeating = scheduler.every(0.01, [&] { ++cancelledRuns; });
    scheduler.cancel(once);
    scheduler.cancel(repeating);
    scheduler.cancel(TaskId{999}); // unknown: no effect

    // 0.1 s spans ten of the 0.01 s intervals, so a step that was not cancelled would have run.
    runEventsFor(scheduler, 0.1);
    EXPECT_EQ(cancelledRuns, 0);
}

TEST(QtSchedulerTest, RepeatingStepKeepsToItsGridUntilItCancelsItself)
{
    QtScheduler scheduler;
    // 1/60 s is about 16.7 ms, so 20 ticks take about 0.33 s.
    const double interval = 1.0 / 60.0;
    const double start = scheduler.now();
    std::vector<double> times;
    TaskId tick{};
    // The lambda reads tick by reference; its first run comes from the event loop, after every()
    // has returned and tick has been set.
    tick = scheduler.every(interval, [&] {
        times.push_back(scheduler.now());
        if (times.size() == 20)
            scheduler.cancel(tick);
    });
    ASSERT_TRUE(runEventsUntil([&] { return times.size() >= 20; }));
    // A further 0.05 s, about three intervals, shows that no 21st tick follows the cancel.
    runEventsFor(scheduler, 0.05);
    ASSERT_EQ(times.size(), 20u);
    // Never early, whole milliseconds notwithstanding; how late depends on the machine's load.
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_GE(times[k] - start, (k + 1) * interval) << "step " << k + 1;

    // A zero interval is rejected with std::invalid_argument.
    EXPECT_THROW(scheduler.every(0.0, [] {}), std::invalid_argument);
}

TEST(QtSchedulerTest, StepsOfADestroyedOwnerAreDropped)
{
    QtScheduler scheduler;
    int runs = 0;
    auto owner = std::make_unique<ScopedSteps>(scheduler);
    owner->post([&] { ++runs; });
    owner->after(0.0, [&] { ++runs; });
    owner->every(0.005, [&] { ++runs; });
    owner.reset();

    // 0.05 s covers the zero delay and ten of the 0.005 s repeats.
    runEventsFor(scheduler, 0.05);
    EXPECT_EQ(runs, 0);
}

TEST(QtSchedulerTest, NowIsMonotonicSeconds)
{
    QtScheduler scheduler;
    const double before = scheduler.now();
    runEventsFor(scheduler, 0.02);
    const double after = scheduler.now();
    // 0.019 allows for millisecond rounding of the 0.02 s timer.
    EXPECT_GE(after - before, 0.019);
    EXPECT_LT(after - before, 60.0) << "seconds, not milliseconds";
}

TEST(QtSchedulerTest, SharedInstanceBelongsToTheApplication)
{
    QtScheduler& shared = QtScheduler::shared();
    EXPECT_EQ(&shared, &QtScheduler::shared());
    EXPECT_EQ(shared.parent(), QCoreApplication::instance());

    // The result is discarded; only the std::logic_error thrown off the main thread matters.
    std::thread worker([] { EXPECT_THROW((void)QtScheduler::shared(), std::logic_error); });
    worker.join();
}

} // namespace
