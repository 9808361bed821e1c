#pragma once

#include "platform/sched/Scheduler.h"

#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>

namespace velvora {

// The start spreads its main-thread work over many short steps: the window's parts, the first
// rendering of its symbols and fonts, the views that do not show yet. They all go through one
// queue that runs a single step per pass of the event loop, and lets the loop see to its timers,
// input and paints between two steps. Qt runs every event posted before a pass within that pass,
// so steps posted from several places, or each posting the next, would run back to back and add
// up to one long block of the window.
//
// Steps run in the order queued, on the main thread, never inside queue(). A step whose context
// object is gone is skipped. Main thread only; the scheduler must outlive the queue. The program
// has one, which the composition root makes and hands on (app/Startup.h: pacedSteps()).
class PacedSteps final : public QObject {
public:
    explicit PacedSteps(Scheduler& scheduler, QObject* parent = nullptr);

    void queue(QObject* context, std::function<void()> step);

private:
    struct Step {
        QPointer<QObject> context;
        std::function<void()> run;
    };

    void scheduleNext();
    void runNext();

    Scheduler& scheduler_;
    std::deque<Step> steps_;
    bool scheduled_ = false;
};

} // namespace velvora
