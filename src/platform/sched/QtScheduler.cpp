#include "platform/sched/QtScheduler.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>
#include <cmath>
#include <stdexcept>

namespace velvora {

namespace {

std::chrono::milliseconds toMilliseconds(double seconds)
{
    if (!(seconds > 0)) // also NaN
        return std::chrono::milliseconds(0);
    // Beyond about 24 days Qt's int timer interval would overflow.
    constexpr double maxMs = 2'000'000'000.0;
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::min(seconds * 1000.0, maxMs))));
}

} // namespace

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
    return start(toMilliseconds(seconds), false, std::move(task));
}

TaskId QtScheduler::every(double seconds, Task task)
{
    if (!std::isfinite(seconds) || !(seconds > 0))
        throw std::invalid_argument("Scheduler::every needs a finite interval above 0");
    // A 0 ms repeating timer would spin the event loop.
    const auto interval = std::max(toMilliseconds(seconds), std::chrono::milliseconds(1));
    return start(interval, true, std::move(task));
}

TaskId QtScheduler::start(std::chrono::milliseconds interval, bool repeating, Task task)
{
    const int qtTimerId = startTimer(interval, Qt::PreciseTimer);
    if (qtTimerId == 0)
        throw std::runtime_error("Qt could not start a timer");
    const TaskId id{++lastId_};
    timers_.emplace(id, Timer{qtTimerId, repeating, std::make_shared<Task>(std::move(task))});
    byQtTimer_.emplace(qtTimerId, id);
    return id;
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
    const auto found = timers_.find(id);
    const std::shared_ptr<Task> task = found->second.task;
    if (!found->second.repeating)
        cancel(id); // before running, so the step may schedule anew without confusion
    (*task)();
}

} // namespace velvora
