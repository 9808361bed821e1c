#include "platform/sched/PacedSteps.h"

#include "support/VirtualClock.h"

#include <QObject>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace velvora;

namespace {

// Steps queued from several places run one at a time, in their order, and what else the loop has
// to do (here a source that posts itself anew each time, as timers and input keep coming) runs
// between any two of them: a start made of many steps never holds the window for more than one.
TEST(PacedSteps, RunInOrderOneAtATimeWithTheLoopBetween)
{
    test::VirtualClock clock;
    PacedSteps paced(clock);
    int ticks = 0;
    std::function<void()> tick = [&] {
        if (++ticks < 100)
            clock.post(tick);
    };
    clock.post(tick);

    struct Ran {
        int step;
        int ticks;
    };
    std::vector<Ran> ran;
    QObject context;
    auto gone = std::make_unique<QObject>();
    const auto note = [&](int step) { ran.push_back({step, ticks}); };
    for (int i = 0; i < 4; ++i) {
        paced.queue(&context, [&, i] {
            note(i);
            if (i == 1) // a step that queues another puts it last
                paced.queue(&context, [&] { note(9); });
        });
    }
    paced.queue(gone.get(), [&] { note(-1); });
    gone.reset();
    paced.queue(&context, [&] { note(5); });
    EXPECT_TRUE(ran.empty()) << "a step ran inside the call that queued it";

    clock.runPending();
    std::vector<int> order;
    for (const Ran& r : ran)
        order.push_back(r.step);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 5, 9}));
    for (std::size_t i = 1; i < ran.size(); ++i)
        EXPECT_GT(ran[i].ticks, ran[i - 1].ticks)
            << "steps " << ran[i - 1].step << " and " << ran[i].step << " ran back to back";
}

// A queue that goes with steps still waiting runs none of them, and its scheduler runs on.
TEST(PacedSteps, AQueueThatGoesRunsNothingMore)
{
    test::VirtualClock clock;
    QObject context;
    int ran = 0;
    {
        PacedSteps paced(clock);
        paced.queue(&context, [&] { ++ran; });
        paced.queue(&context, [&] { ++ran; });
    }
    clock.runPending();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

} // namespace
