#include "ui/shell/PacedSteps.h"

#include "support/EventLoop.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace velvora;

namespace {

// Steps queued from several places run one at a time, in their order, and the event loop's
// timers run between any two of them: a start made of many steps never holds the window for
// more than one step.
TEST(PacedSteps, RunInOrderOneAtATimeWithTheLoopBetween)
{
    int ticks = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();

    struct Ran {
        int step;
        int ticks;
    };
    std::vector<Ran> ran;
    QObject context;
    auto gone = std::make_unique<QObject>();
    // Each step takes longer than the timer's interval, as the start's steps do.
    const auto note = [&](int step) {
        ran.push_back({step, ticks});
        QElapsedTimer busy;
        busy.start();
        while (busy.nsecsElapsed() < 3'000'000) {
        }
    };
    for (int i = 0; i < 4; ++i) {
        queuePacedStep(&context, [&, i] {
            note(i);
            if (i == 1) // a step that queues another puts it last
                queuePacedStep(&context, [&] { note(9); });
        });
    }
    queuePacedStep(gone.get(), [&] { note(-1); });
    gone.reset();
    queuePacedStep(&context, [&] { note(5); });
    EXPECT_TRUE(ran.empty()) << "a step ran inside the call that queued it";

    ASSERT_TRUE(test::runUntil([&] { return ran.size() >= 6; }));
    test::runUntil([] { return false; }, std::chrono::milliseconds(50));
    std::vector<int> order;
    for (const Ran& r : ran)
        order.push_back(r.step);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 5, 9}));
    for (std::size_t i = 1; i < ran.size(); ++i)
        EXPECT_GT(ran[i].ticks, ran[i - 1].ticks)
            << "steps " << ran[i - 1].step << " and " << ran[i].step << " ran back to back";
}

} // namespace
