#pragma once

#include <cstdint>
#include <functional>

namespace velvora {

// Work that runs later or elsewhere, and the one mechanism for each job (this folder):
//
//   Scheduler (here)     every timer and delayed step: now, post, after, every, cancel. The
//                        program runs on the Qt event loop (QtScheduler); tests drive time
//                        themselves (tests/support/VirtualClock).
//   ScopedSteps          an owner's steps on a Scheduler, none of which runs after the owner is
//                        gone: hold one as a member and schedule through it.
//   PacedSteps           the start's many short main-thread steps, one per pass of the event loop,
//                        so that the window paints and answers between them; through a Scheduler.
//   FutureSteps          a worker's result back on the main thread (whenFinished), and steps that
//                        may finish later run one after the other (runInSequence).
//   WorkPool             the pool that background work runs on (QtConcurrent::run(&workPool())).
//   ChunkedWork          values made in chunks on the pool and the calling thread at once.
//   ReleaseOnWorker      large values let go on the pool instead of the main thread.
//   ThreadStart          threads of the program's own and pools whose threads are all started at
//                        once, each refusal of the system told (ThreadRefused).
//   ThreadPriority       which thread runs at which priority, and how it is asked for.
//
// Beside them, in the views: ui/shell/OncePerTurn, a view's recompute once on the next turn of
// the event loop however often it was asked for in this one; a single-shot timer of the view's
// own, as it belongs to drawing and never to a model's time.
//
// A Scheduler in use:
//
//     class Fader {
//     public:
//         explicit Fader(Scheduler& scheduler) : steps_(scheduler) {}
//         void start() { tick_ = steps_.every(0.1, [this] { onTick(); }); }
//     private:
//         ScopedSteps steps_; // cancels the steps still pending when the Fader goes
//         TaskId tick_{};
//     };
//
// Objects take the Scheduler by reference in their constructor; only the composition root picks
// the production one (QtScheduler::shared(): app/RootModel, and app/Startup for the paced steps).
// A step must never run after its owner is gone: owners either schedule through a ScopedSteps
// member (preferred) or cancel their pending steps in their destructor.
//
// Threads: post() may be called from any thread; everything else belongs to the main thread,
// and every step runs on the main thread.
enum class TaskId : std::uint64_t {};

class Scheduler {
public:
    using Task = std::function<void()>;

    virtual ~Scheduler() = default;

    // Monotonic time in seconds; its origin is arbitrary, only differences mean something.
    [[nodiscard]] virtual double now() const = 0;

    // Runs the task on the main thread as soon as possible, but never inside this call.
    virtual void post(Task task) = 0;

    // Runs the task once, at least `seconds` from now (a negative delay counts as 0), never
    // inside this call.
    virtual TaskId after(double seconds, Task task) = 0;

    // Runs the task every `seconds` until cancelled; the first run is one interval from now.
    // Throws std::invalid_argument unless the interval is finite and above 0.
    virtual TaskId every(double seconds, Task task) = 0;

    // Forgets a pending step. Cancelling a step that already ran, was cancelled or never
    // existed does nothing; a repeating step may cancel itself while it runs.
    virtual void cancel(TaskId id) = 0;

protected:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
};

} // namespace velvora
