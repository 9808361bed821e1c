#pragma once

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    std::string name = "fake";
    // Blocks of a rendering device: rendered from the graph, and silent while held back.
    int renderedBlocks = 0;
    int silentBlocks = 0;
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

// Given a graph, a started device renders it on a thread of its own as a sound server's callback
// does: the first block before start() returns, then one block after another until it stops.
class FakeSoundDevice final : public AudioOutput {
public:
    static constexpr int kBlock = 256;

    explicit FakeSoundDevice(
        std::shared_ptr<SoundDeviceControl> control, AudioGraph* graph = nullptr)
        : control_(std::move(control))
        , graph_(graph)
    {
    }
    ~FakeSoundDevice() override
    {
        endCallbacks();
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
        if (control_->answers && graph_ && !callbacks_.joinable()) {
            const int before = control_->renderedBlocks + control_->silentBlocks;
            calling_ = true;
            callbacks_ = std::thread([this] { callBack(); });
            control_->changed.wait(lock, [this, before] {
                return control_->renderedBlocks + control_->silentBlocks > before;
            });
        }
        return control_->answers;
    }
    void stop() override
    {
        endCallbacks();
        std::lock_guard lock(control_->mutex);
        control_->running = false;
        control_->changed.notify_all();
    }
    [[nodiscard]] bool isRunning() const override
    {
        std::lock_guard lock(control_->mutex);
        return control_->running;
    }
    [[nodiscard]] std::string name() const override
    {
        std::lock_guard lock(control_->mutex);
        return control_->name;
    }
    [[nodiscard]] std::string lastError() const override
    {
        std::lock_guard lock(control_->mutex);
        return control_->lost.empty() ? control_->error : control_->lost;
    }

private:
    // As the outputs' callbacks do: nothing of the graph is touched while held back.
    void callBack()
    {
        std::vector<float> block(2 * kBlock);
        while (calling_.load()) {
            const bool held = isHeldBack();
            if (!held)
                graph_->render(block.data(), kBlock);
            {
                std::lock_guard lock(control_->mutex);
                ++(held ? control_->silentBlocks : control_->renderedBlocks);
                control_->changed.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void endCallbacks()
    {
        calling_ = false;
        if (callbacks_.joinable())
            callbacks_.join();
    }

    std::shared_ptr<SoundDeviceControl> control_;
    AudioGraph* graph_;
    std::atomic<bool> calling_{false};
    std::thread callbacks_;
};

} // namespace velvora::test
