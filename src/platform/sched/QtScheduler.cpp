#include "platform/sched/QtScheduler.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velvora {

QtScheduler::QtScheduler(QObject* parent)
    : QObject(parent)
    , origin_(std::chrono::steady_clock::now())
{
}

QtScheduler::~QtScheduler()
{
    for (const auto& [id, timer] : timers_)
        killTimer(timer.qtTimerId);
}

QtScheduler& QtScheduler::shared()
{
    static QPointer<QtScheduler> instance;
    auto* app = QCoreApplication::instance();
    if (app == nullptr)
        throw std::logic_error("QtScheduler::shared() needs the application object");
    if (QThread::currentThread() != app->thread())
        throw std::logic_error("QtScheduler::shared() must be called on the main thread");
    if (instance.isNull())
        instance = new QtScheduler(app);
    return *instance;
}

double QtScheduler::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

void QtScheduler::post(Task task)
{
    // A queued call always goes through the event loop, even from the main thread, so the task
    // never runs inside post(); it is dropped if the scheduler is destroyed first.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

TaskId QtScheduler::after(double seconds, Task task)
{
    return start(seconds > 0 ? seconds : 0.0, 0.0, std::move(task));
}

TaskId QtScheduler::every(double seconds, Task task)
{
    if (!std::isfinite(seconds) || !(seconds > 0))
        throw std::invalid_argument("Scheduler::every needs a finite interval above 0");
    return start(seconds, seconds, std::move(task));
}

TaskId QtScheduler::start(double delay, double interval, Task task)
{
    const double due = now() + delay;
    const int qtTimerId = arm(due);
    const TaskId id{++lastId_};
    timers_.emplace(id, Timer{qtTimerId, due, interval, std::make_shared<Task>(std::move(task))});
    byQtTimer_.emplace(qtTimerId, id);
    return id;
}

int QtScheduler::arm(double due)
{
    // Rounded up: a precise Qt timer never fires before its interval, so neither does a step.
    // Beyond about 23 days Qt's interval would overflow; such a timer fires early and is armed
    // again (see timerEvent).
    constexpr double maxMilliseconds = 2'000'000'000.0;
    const double milliseconds = std::clamp(std::ceil((due - now()) * 1000.0), 0.0, maxMilliseconds);
    const int qtTimerId = startTimer(
        std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)), Qt::PreciseTimer);
    if (qtTimerId == 0)
        throw std::runtime_error("Qt could not start a timer");
    return qtTimerId;
}

void QtScheduler::cancel(TaskId id)
{
    const auto found = timers_.find(id);
    if (found == timers_.end())
        return;
    killTimer(found->second.qtTimerId);
    byQtTimer_.erase(found->second.qtTimerId);
    timers_.erase(found);
}

void QtScheduler::timerEvent(QTimerEvent* event)
{
    const auto byQt = byQtTimer_.find(event->timerId());
    if (byQt == byQtTimer_.end())
        return;
    const TaskId id = byQt->second;
    Timer& timer = timers_.at(id);
    // Every Qt timer is used once: a repeating step is armed afresh for its next due time.
    killTimer(timer.qtTimerId);
    byQtTimer_.erase(byQt);

    const double time = now();
    if (time < timer.due) {
        timer.qtTimerId = arm(timer.due);
        byQtTimer_.emplace(timer.qtTimerId, id);
        return;
    }
    const std::shared_ptr<Task> task = timer.task;
    if (timer.interval > 0) {
        // After a stall the missed steps are not made up; the grid starts again from now.
        timer.due += timer.interval;
        if (timer.due <= time)
            timer.due = time + timer.interval;
        timer.qtTimerId = arm(timer.due);
        byQtTimer_.emplace(timer.qtTimerId, id);
    } else {
        timers_.erase(id); // before running, so the step may schedule anew without confusion
    }
    (*task)();
}

} // namespace velvora
