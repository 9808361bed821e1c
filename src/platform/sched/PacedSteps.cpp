#include "platform/sched/PacedSteps.h"

#include <utility>

namespace velvora {

PacedSteps::PacedSteps(Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , scheduler_(scheduler)
{
}

void PacedSteps::queue(QObject* context, std::function<void()> step)
{
    steps_.push_back({context, std::move(step)});
    scheduleNext();
}

void PacedSteps::scheduleNext()
{
    if (scheduled_ || steps_.empty())
        return;
    scheduled_ = true;
    // Two hops: the first pass takes whatever the last step posted (a paint, a layout), the
    // second runs the next step. A hop that finds the queue gone does nothing.
    scheduler_.post([self = QPointer(this)] {
        if (self)
            self->scheduler_.post([self] {
                if (self)
                    self->runNext();
            });
    });
}

void PacedSteps::runNext()
{
    scheduled_ = false;
    while (!steps_.empty()) {
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (step.context) {
            step.run();
            break;
        }
    }
    scheduleNext();
}

} // namespace velvora
