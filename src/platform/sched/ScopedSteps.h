#pragma once

#include "platform/sched/Scheduler.h"

#include <memory>

namespace velvora {

// The steps that one owner has scheduled. Held as a member, it guarantees that none of them runs
// after the owner is gone: destroying it cancels the pending timers and turns posted steps that
// are still queued into no-ops.
//
//     ScopedSteps steps_{scheduler};
//     steps_.post([this] { report(); });         // safe even if `this` dies first
//     TaskId id = steps_.after(5.0, [this] { complete(); });
//     steps_.cancel(id);
//
// post() may be called from any thread while the owner lives; the rest is main-thread only.
// The scheduler must outlive this object.
class ScopedSteps final {
public:
    using Task = Scheduler::Task;

    explicit ScopedSteps(Scheduler& scheduler);
    ~ScopedSteps();
    ScopedSteps(const ScopedSteps&) = delete;
    ScopedSteps& operator=(const ScopedSteps&) = delete;

    [[nodiscard]] Scheduler& scheduler() const noexcept { return scheduler_; }
    [[nodiscard]] double now() const { return scheduler_.now(); }

    void post(Task task);
    TaskId after(double seconds, Task task);
    TaskId every(double seconds, Task task);
    void cancel(TaskId id);

    // Cancels every step scheduled through this object so far; it stays usable.
    void cancelAll();

private:
    struct State;

    Scheduler& scheduler_;
    std::shared_ptr<State> state_;
};

} // namespace velvora
