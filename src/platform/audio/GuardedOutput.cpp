#include "platform/audio/GuardedOutput.h"

#include "platform/audio/NullOutput.h"
#include "platform/sched/ThreadStart.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace velvora {

// What the worker and the owner share. The device lives here, so that a worker that hangs in the
// sound system past the owner's end still has it; the device is touched by the worker only while
// a try runs and by the owner only between tries.
struct GuardedOutput::Shared {
    std::unique_ptr<AudioOutput> device;
    std::mutex mutex;
    bool ownerGone = false; // guarded by mutex; while false, owner->steps_ may be posted to
    std::atomic<bool> workerDone{true};
};

GuardedOutput::GuardedOutput(
    AudioGraph& graph, std::unique_ptr<AudioOutput> device, Scheduler& scheduler, double startLimit)
    : shared_(std::make_shared<Shared>())
    , null_(std::make_unique<NullOutput>(graph))
    , startLimit_(startLimit)
    , steps_(scheduler)
{
    shared_->device = std::move(device);
}

GuardedOutput::~GuardedOutput()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->ownerGone = true;
    }
    stop();
    if (worker_.joinable()) {
        // A worker still inside the sound system cannot be waited for; it stops and drops the
        // device itself when it comes back, and the device, held back since the try began,
        // renders nothing of the graph meanwhile.
        if (shared_->workerDone.load())
            worker_.join();
        else
            worker_.detach();
    }
}

std::string GuardedOutput::name() const
{
    return state_ == State::device ? shared_->device->name() : std::string("null");
}

int64_t GuardedOutput::dropouts() const
{
    if (state_ == State::device && !busy_)
        lastDropouts_ = shared_->device->dropouts();
    return lastDropouts_;
}

bool GuardedOutput::start()
{
    switch (state_) {
    case State::device:
        return true;
    case State::trying:
        return false;
    case State::idle:
    case State::fallback:
        break;
    }
    if (!shared_->device) {
        if (state_ == State::idle)
            fallBack("kein Ausgabegerät vorhanden");
        return false;
    }
    if (busy_) {
        // PortAudio cannot be asked again while an earlier try hangs inside it.
        if (state_ == State::idle)
            null_->start();
        state_ = State::fallback;
        report({Status::Kind::fallback, "das Audiosystem antwortet noch immer nicht", {}});
        return false;
    }
    // Nothing renders while the device opens: what is scheduled now starts on the device rather
    // than vanishing into the null output in the meantime.
    null_->stop();
    state_ = State::trying;
    launchTry();
    limitTask_ = steps_.after(startLimit_, [this] { giveUpWaiting(); });
    return false;
}

void GuardedOutput::launchTry()
{
    if (worker_.joinable())
        worker_.join();
    // Before the worker exists: whatever the device starts must not render the graph, which
    // may be gone by the time the device answers.
    shared_->device->holdBack(true);
    busy_ = true;
    shared_->workerDone.store(false);
    const auto tryDevice = [this, shared = shared_] {
        AudioOutput& device = *shared->device;
        const bool started = device.start();
        const std::string reason = started ? std::string() : device.lastError();
        std::lock_guard lock(shared->mutex);
        if (shared->ownerGone) {
            device.stop();
        } else {
            steps_.post([this, started, reason] { finishTry(started, reason); });
        }
        shared->workerDone.store(true);
    };
    try {
        worker_ = startThread<std::thread>(QStringLiteral("die Tonausgabe"), tryDevice);
    } catch (const ThreadRefused&) {
        shared_->workerDone.store(true);
        steps_.post([this] {
            finishTry(false, "das System lässt keinen weiteren Thread für die Tonausgabe zu");
        });
    }
}

// Runs on the main thread while the device plays; asking it whether it still runs is cheap.
void GuardedOutput::watchDevice()
{
    if (state_ != State::device || busy_ || shared_->device->isRunning())
        return;
    steps_.cancel(watchTask_);
    const std::string reason = shared_->device->lastError();
    fallBack(reason.empty() ? "das Ausgabegerät ist verschwunden" : reason);
    retryTask_ = steps_.every(kRetryInterval, [this] { retryLostDevice(); });
}

// The null output goes on beside the try, so that positions and ends do not wait for a server
// that is still away; the device starts held back and takes over once it answers.
void GuardedOutput::retryLostDevice()
{
    if (state_ != State::fallback || busy_)
        return;
    launchTry();
}

void GuardedOutput::stop()
{
    steps_.cancel(limitTask_);
    steps_.cancel(watchTask_);
    steps_.cancel(retryTask_);
    null_->stop();
    if (state_ == State::device)
        shared_->device->stop();
    state_ = State::idle;
}

void GuardedOutput::giveUpWaiting()
{
    if (state_ != State::trying)
        return;
    fallBack("das Audiosystem antwortet nicht (nach "
        + std::to_string(static_cast<int>(std::lround(startLimit_))) + " s)");
}

void GuardedOutput::finishTry(bool started, const std::string& reason)
{
    busy_ = false;
    steps_.cancel(limitTask_);
    if (worker_.joinable())
        worker_.join();
    AudioOutput& device = *shared_->device;
    if (state_ == State::idle) { // stopped while the try ran
        if (started)
            device.stop();
        return;
    }
    if (started) {
        // The null output's thread is gone before the device renders its first block.
        null_->stop();
        device.holdBack(false);
        state_ = State::device;
        steps_.cancel(retryTask_);
        watchTask_ = steps_.every(kWatchInterval, [this] { watchDevice(); });
        report({Status::Kind::device, {}, device.name()});
        return;
    }
    if (state_ == State::trying)
        fallBack(reason.empty() ? "das Ausgabegerät ließ sich nicht starten" : reason);
    // Otherwise the time limit, or the loss of the device, has already said why there is no sound.
}

void GuardedOutput::fallBack(const std::string& reason)
{
    // A lost device must not render beside the null output, should its server still call it.
    if (shared_->device && !busy_)
        shared_->device->holdBack(true);
    state_ = State::fallback;
    null_->start();
    report({Status::Kind::fallback, reason, {}});
}

void GuardedOutput::report(const Status& status)
{
    if (onStatus_)
        onStatus_(status);
}

} // namespace velvora
