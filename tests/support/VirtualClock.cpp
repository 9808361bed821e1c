/*
 * Keeps pending steps in a map ordered by due time, then by scheduling sequence. A second map
 * leads from each task id back to its key, so that cancel() can find it. advanceTo() takes steps
 * in that order and moves time through the render hook to each due time. It re-arms repeating
 * steps before running them and drops the mutex around every hook and step.
 */
#include "support/VirtualClock.h"

#include <cmath>
#include <stdexcept>

namespace velvora::test {

VirtualClock::VirtualClock(double startSeconds)
    : now_(startSeconds)
{
}

double VirtualClock::now() const
{
    const std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::post(Task task)
{
    const std::lock_guard lock(mutex_);
    schedule(now_, 0.0, std::move(task));
}

TaskId VirtualClock::after(double seconds, Task task)
{
    const std::lock_guard lock(mutex_);
    // A negative or NaN delay becomes 0, so the step runs at the next advance, like a posted one.
    return schedule(now_ + (seconds > 0 ? seconds : 0.0), 0.0, std::move(task));
}

TaskId VirtualClock::every(double seconds, Task task)
{
    // Checked before locking. !(seconds > 0) also rejects NaN.
    if (!std::isfinite(seconds) || !(seconds > 0))
        throw std::invalid_argument("Scheduler::every needs a finite interval above 0");
    const std::lock_guard lock(mutex_);
    return schedule(now_ + seconds, seconds, std::move(task));
}

// Callers hold mutex_.
TaskId VirtualClock::schedule(double due, double interval, Task task)
{
    const TaskId id{++lastId_};
    const Order order{due, ++sequence_};
    queue_.emplace(order, Step{id, interval, std::make_shared<Task>(std::move(task))});
    orderOf_.emplace(id, order);
    return id;
}

void VirtualClock::cancel(TaskId id)
{
    const std::lock_guard lock(mutex_);
    const auto found = orderOf_.find(id);
    if (found == orderOf_.end())
        return;
    queue_.erase(found->second);
    orderOf_.erase(found);
}

void VirtualClock::advance(double seconds)
{
    // Written as !(>= 0) so that NaN is refused as well.
    if (!(seconds >= 0))
        throw std::logic_error("VirtualClock cannot move time backwards");
    advanceTo(now() + seconds);
}

void VirtualClock::advanceTo(double target)
{
    if (advancing_.exchange(true))
        throw std::logic_error("VirtualClock::advance called from inside a step or hook");
    // Clears the flag on every exit, including the throws below and any exception a step throws.
    struct Reset {
        std::atomic<bool>& flag;
        ~Reset() { flag = false; }
    } const reset{advancing_};

    std::unique_lock lock(mutex_);
    if (!(target >= now_))
        throw std::logic_error("VirtualClock cannot move time backwards");

    const auto jumpTo = [&](double to) {
        if (renderHook_) {
            const double from = now_;
            lock.unlock();
            renderHook_(from, to);
            lock.lock();
        }
        now_ = to;
    };

    while (!queue_.empty() && queue_.begin()->first.first <= target) {
        const double due = queue_.begin()->first.first;
        if (due > now_) {
            jumpTo(due);
            // The hook may have posted or cancelled steps: look at the front again.
            continue;
        }
        auto node = queue_.extract(queue_.begin());
        const Step step = std::move(node.mapped());
        orderOf_.erase(step.id);
        // Re-armed before it runs. A repeating step that cancels its own id inside its task
        // therefore removes the new entry and stops, while the copied Step still runs this once.
        if (step.interval > 0) {
            // Re-armed from its own due time, so a repeating step does not drift.
            const Order next{due + step.interval, ++sequence_};
            queue_.emplace(next, step);
            orderOf_.emplace(step.id, next);
        }
        // Unlocked so that the step can call post(), after() or cancel() without deadlocking on
        // the mutex.
        lock.unlock();
        (*step.task)();
        lock.lock();
    }
    // For example, every(1.0) at 0 followed by advanceTo(2.5) calls the hook for 0–1 and 1–2, runs
    // the step twice and re-arms it at 3. This line then calls the hook for 2–2.5.
    if (target > now_)
        jumpTo(target);
}

std::size_t VirtualClock::pendingCount() const
{
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace velvora::test
