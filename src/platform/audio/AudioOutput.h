#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velvora {

class AudioGraph;

// Drives an AudioGraph's render thread. start() may fail (no device) and, for a sound device,
// may block for as long as the sound system takes to answer; stop() waits for the thread. A start
// that answers late may come after the graph is gone, so a sound device takes what it needs of the
// graph when it is made.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    // Why the last start failed, in words for the debug log; empty when it did not.
    [[nodiscard]] virtual std::string lastError() const { return {}; }
    // Gaps in the delivered audio since the output was made; any thread.
    [[nodiscard]] virtual int64_t dropouts() const { return 0; }

    // While held back, a running output writes silence and touches nothing of the graph, so that
    // an output that starts late never renders beside the one that stands in for it, nor into a
    // graph that went while its start hung.
    virtual void holdBack(bool held) noexcept { heldBack_.store(held, std::memory_order_release); }
    [[nodiscard]] bool isHeldBack() const noexcept
    {
        return heldBack_.load(std::memory_order_acquire);
    }

protected:
    AudioOutput() = default;

private:
    std::atomic<bool> heldBack_{false};
};

// The sound device when there is one, else the paced null output, started on the calling thread
// (which may wait for the sound system); for tools. The program opens its output through
// GuardedOutput instead.
[[nodiscard]] std::unique_ptr<AudioOutput> createDefaultOutput(AudioGraph& graph);
// The sound device, not yet started: PipeWire when its daemon answers, else the desktop's
// PulseAudio server (or PipeWire's), else PortAudio's default device.
[[nodiscard]] std::unique_ptr<AudioOutput> createDeviceOutput(AudioGraph& graph);

} // namespace velvora
