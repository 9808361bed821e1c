#pragma once

#include "platform/audio/AudioOutput.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace velvora::test {

// A sound device whose start the test holds inside the sound system for as long as it likes, and
// which the test can take away while it plays, as a sound server that ends.
// What the test steers and sees lives apart from it, since a device whose start hangs may outlive
// the output that made it.
struct SoundDeviceControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool blocking = false;
    bool answers = true; // what a start returns once let go
    std::string error = "PortAudio: Device unavailable";
    int starts = 0;
    bool inside = false; // a start is under way
    bool running = false;
    bool heldBackWhenStarted = false;
    bool destroyed = false;
    std::string lost; // why the running device went away; empty while it has not

    void letGo(bool answer)
    {
        std::lock_guard lock(mutex);
        blocking = false;
        answers = answer;
        changed.notify_all();
    }
    // The server goes away: the device stops running and says why; a later start answers as
    // `answers` says.
    void lose(const std::string& why)
    {
        std::lock_guard lock(mutex);
        running = false;
        lost = why;
        changed.notify_all();
    }
    template <typename Predicate> bool waitFor(Predicate predicate)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), predicate);
    }
};

class FakeSoundDevice final : public AudioOutput {
public:
    explicit FakeSoundDevice(std::shared_ptr<SoundDeviceControl> control)
        : control_(std::move(control))
    {
    }
    ~FakeSoundDevice() override
    {
        std::lock_guard lock(control_->mutex);
        control_->running = false;
        control_->destroyed = true;
        control_->changed.notify_all();
    }
    bool start() override
    {
        std::unique_lock lock(control_->mutex);
        ++control_->starts;
        control_->inside = true;
        control_->changed.notify_all();
        control_->changed.wait(lock, [this] { return !control_->blocking; });
        control_->inside = false;
        control_->running = control_->answers;
        if (control_->answers)
            control_->lost.clear();
        control_->heldBackWhenStarted = isHeldBack();
        control_->changed.notify_all();
        return control_->answers;
    }
    void stop() override
    {
        std::lock_guard lock(control_->mutex);
        control_->running = false;
        control_->changed.notify_all();
    }
    [[nodiscard]] bool isRunning() const override
    {
        std::lock_guard lock(control_->mutex);
        return control_->running;
    }
    [[nodiscard]] std::string name() const override { return "fake"; }
    [[nodiscard]] std::string lastError() const override
    {
        std::lock_guard lock(control_->mutex);
        return control_->lost.empty() ? control_->error : control_->lost;
    }

private:
    std::shared_ptr<SoundDeviceControl> control_;
};

} // namespace velvora::test
