#pragma once

#include "platform/audio/AudioOutput.h"
#include "platform/sched/ScopedSteps.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velvora {

class NullOutput;

// Opens a sound device without ever making the main thread wait for it: the device starts on a
// worker, and when that fails or takes longer than the time limit, the graph plays on the paced
// null output so that positions and ends go on as with sound. Every start() while the device is
// not running tries it again, unless an earlier try still hangs in the sound system.
//
// Within a try's time limit nothing renders; a device that answers after it is taken over as
// soon as its answer reaches the main thread (it stays held back until then).
//
// A device that goes away while it plays (its sound server ends or restarts) is noticed within
// kWatchInterval: the null output takes over at once, and the device is tried again every
// kRetryInterval beside it until it answers, so that sound comes back without another play.
//
// The device is held back whenever it is not the one that plays: from the start of a try until
// its answer is taken, and once it is lost. So a worker that outlives the output (it hangs in the
// sound system at quit and answers later) starts a device that renders nothing of the graph, and
// stops it and drops it itself.
//
// Everything but the worker belongs to the main thread; which thread calls what: AudioOutput.h.
class GuardedOutput final : public AudioOutput {
public:
    struct Status {
        enum class Kind {
            device, // the device plays
            fallback, // the null output plays; `reason` says why
        };
        Kind kind = Kind::device;
        std::string reason;
        std::string device; // the device's name() when it plays: the way the sound takes
    };
    using StatusHandler = std::function<void(const Status&)>;

    static constexpr double kDefaultStartLimit = 4.0; // seconds
    static constexpr double kWatchInterval = 0.5; // seconds between looks at a playing device
    static constexpr double kRetryInterval = 3.0; // seconds between tries after a loss

    GuardedOutput(AudioGraph& graph, std::unique_ptr<AudioOutput> device, Scheduler& scheduler,
        double startLimit = kDefaultStartLimit);
    ~GuardedOutput() override;

    // Called on the main thread with the outcome of every try of the device: the device plays,
    // or the null output stands in (also when a try cannot even be made because an earlier one
    // still hangs).
    void setStatusHandler(StatusHandler handler) { onStatus_ = std::move(handler); }

    // Never blocks: true when the device plays, otherwise a try is under way or the null output
    // stands in, and the result is false.
    bool start() override;
    void stop() override;
    // True only while the device plays, so that the graph tries the device again on every play.
    [[nodiscard]] bool isRunning() const override { return state_ == State::device; }
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] int64_t dropouts() const override;

    // Whether the null output stands in for the device now.
    [[nodiscard]] bool isFallingBack() const noexcept { return state_ == State::fallback; }
    // Whether nothing renders because a try is under way within its time limit.
    [[nodiscard]] bool isTrying() const noexcept { return state_ == State::trying; }
    // Whether a try has not come back yet, within its time limit or past it.
    [[nodiscard]] bool hasTryOut() const noexcept { return busy_; }

private:
    enum class State { idle, trying, device, fallback };
    struct Shared;

    void launchTry();
    void watchDevice();
    void retryLostDevice();
    void finishTry(bool started, const std::string& reason);
    void giveUpWaiting();
    void fallBack(const std::string& reason);
    void report(const Status& status);

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<NullOutput> null_;
    double startLimit_;
    ScopedSteps steps_;
    StatusHandler onStatus_;
    State state_ = State::idle;
    bool busy_ = false; // a try is out and has not come back
    mutable int64_t lastDropouts_ = 0;
    TaskId limitTask_{};
    TaskId watchTask_{};
    TaskId retryTask_{};
    std::thread worker_;
};

} // namespace velvora
