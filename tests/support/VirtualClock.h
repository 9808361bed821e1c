#pragma once

#include "platform/sched/Scheduler.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velvora::test {

// A Scheduler whose time moves only when the test says so. Steps run inside advance() /
// advanceTo(), in time order; steps due at the same instant run in the order they were
// scheduled, and a step may schedule further steps that then run in the same advance when they
// fall due within it. A repeating step counts as scheduled anew each time it is re-armed.
//
//     VirtualClock clock;
//     clock.setRenderHook([&](double from, double to) { graph.renderSeconds(to - from); });
//     PlaybackCoordinator coordinator(clock, ...);
//     clock.advance(170.0); // at 170 s the bed starts fading in
//
// The render hook is called before each jump of time, with the span about to pass, and sees
// now() == from. Steps posted during the hook run right after the jump, before the steps due then.
class VirtualClock final : public Scheduler {
public:
    using RenderHook = std::function<void(double fromSeconds, double toSeconds)>;

    explicit VirtualClock(double startSeconds = 0.0);

    [[nodiscard]] double now() const override;
    void post(Task task) override; // due at the current time; safe from any thread
    TaskId after(double seconds, Task task) override;
    TaskId every(double seconds, Task task) override;
    void cancel(TaskId id) override;

    // Moves time forward by `seconds` (at least 0), running every step that falls due up to
    // and including the new time. Throws std::logic_error when called from inside a step or
    // hook, or with a negative span.
    void advance(double seconds);
    void advanceTo(double seconds);

    // Runs what is due now (posted steps) without moving time.
    void runPending() { advance(0.0); }

    void setRenderHook(RenderHook hook) { renderHook_ = std::move(hook); }

    // Steps still waiting, repeating ones included.
    [[nodiscard]] std::size_t pendingCount() const;

private:
    struct Step {
        TaskId id;
        double interval = 0; // 0 for a one-off step
        std::shared_ptr<Task> task;
    };
    using Order = std::pair<double, std::uint64_t>; // due time, scheduling sequence

    TaskId schedule(double due, double interval, Task task);

    mutable std::mutex mutex_; // guards everything below (post may come from another thread)
    double now_;
    std::uint64_t sequence_ = 0;
    std::uint64_t lastId_ = 0;
    std::map<Order, Step> queue_;
    std::unordered_map<TaskId, Order> orderOf_;
    std::atomic<bool> advancing_ = false; // set while advance() runs steps
    RenderHook renderHook_;
};

} // namespace velvora::test
