#include "platform/sched/ScopedSteps.h"

#include <atomic>
#include <unordered_set>
#include <utility>

namespace velvora {

// Shared with the scheduled wrappers only weakly: once the owner drops it, queued wrappers find
// nothing and return without running their step.
struct ScopedSteps::State {
    std::unordered_set<TaskId> pending; // after() and every() steps not yet finished
    // Raised by cancelAll(); a posted step runs only if it was posted in the current epoch.
    // Atomic because post() may read it on another thread.
    std::atomic<std::uint64_t> epoch{0};
};

ScopedSteps::ScopedSteps(Scheduler& scheduler)
    : scheduler_(scheduler)
    , state_(std::make_shared<State>())
{
}

ScopedSteps::~ScopedSteps()
{
    for (const TaskId id : state_->pending)
        scheduler_.cancel(id);
}

void ScopedSteps::post(Task task)
{
    const std::uint64_t epoch = state_->epoch.load();
    scheduler_.post([weak = std::weak_ptr<State>(state_), epoch, task = std::move(task)] {
        // Holding the state while the step runs keeps it valid should the step destroy the owner.
        const auto alive = weak.lock();
        if (alive && alive->epoch.load() == epoch)
            task();
    });
}

TaskId ScopedSteps::after(double seconds, Task task)
{
    // The id is known only after scheduling; a step never runs inside after(), so the box is
    // filled before the wrapper can read it.
    auto idBox = std::make_shared<TaskId>();
    const TaskId id = scheduler_.after(
        seconds, [weak = std::weak_ptr<State>(state_), idBox, task = std::move(task)] {
            const auto alive = weak.lock();
            if (!alive)
                return;
            alive->pending.erase(*idBox);
            task();
        });
    *idBox = id;
    state_->pending.insert(id);
    return id;
}

TaskId ScopedSteps::every(double seconds, Task task)
{
    const TaskId id
        = scheduler_.every(seconds, [weak = std::weak_ptr<State>(state_), task = std::move(task)] {
              if (const auto alive = weak.lock())
                  task();
          });
    state_->pending.insert(id);
    return id;
}

void ScopedSteps::cancel(TaskId id)
{
    if (state_->pending.erase(id) > 0)
        scheduler_.cancel(id);
}

void ScopedSteps::cancelAll()
{
    ++state_->epoch;
    const auto pending = std::exchange(state_->pending, {});
    for (const TaskId id : pending)
        scheduler_.cancel(id);
}

} // namespace velvora
