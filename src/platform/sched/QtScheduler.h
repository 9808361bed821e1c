#pragma once

#include "platform/sched/Scheduler.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace velvora {

// The Scheduler of the running program: steps are Qt timer events and queued calls on the
// event loop of the thread that created it (the main thread). Timers are precise; a repeating
// step keeps to its own grid of due times, so every(1.0 / 60) steps at 60 Hz on average although
// Qt counts in whole milliseconds, and the 0.1 s position tick does not drift.
//
//     int main(...) {
//         QApplication app(argc, argv);
//         RootModel root(QtScheduler::shared()); // hands it on by reference
//     }
//
// Timers keep firing inside nested event loops (modal dialogs), so ramps run on while a dialog
// is open.
class QtScheduler final : public QObject, public Scheduler {
public:
    explicit QtScheduler(QObject* parent = nullptr);
    ~QtScheduler() override;

    // The process-wide instance for the composition root. It is created on first use, owned by
    // the application object and dies with it. Throws std::logic_error when called before the
    // application object exists or off the main thread.
    [[nodiscard]] static QtScheduler& shared();

    [[nodiscard]] double now() const override;
    void post(Task task) override;
    TaskId after(double seconds, Task task) override;
    TaskId every(double seconds, Task task) override;
    void cancel(TaskId id) override;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct Timer {
        int qtTimerId = 0;
        double due = 0; // seconds on now()'s scale
        double interval = 0; // 0 for a one-off step
        // Shared so that a step which cancels itself stays alive until it returns.
        std::shared_ptr<Task> task;
    };

    TaskId start(double delay, double interval, Task task);
    [[nodiscard]] int arm(double due);

    std::chrono::steady_clock::time_point origin_;
    std::uint64_t lastId_ = 0;
    std::unordered_map<TaskId, Timer> timers_;
    std::unordered_map<int, TaskId> byQtTimer_;
};

} // namespace velvora
