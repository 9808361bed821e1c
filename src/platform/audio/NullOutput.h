#pragma once

#include "platform/audio/AudioOutput.h"

#include <atomic>
#include <memory>
#include <thread>

namespace velvora {

// Renders in real time to nowhere, so that playback, positions and ends behave as with a device.
class NullOutput final : public AudioOutput {
public:
    explicit NullOutput(AudioGraph& graph, int blockFrames = 512);
    ~NullOutput() override;

    bool start() override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override { return running_.load(); }
    [[nodiscard]] std::string name() const override { return "null"; }

private:
    void run();

    AudioGraph& graph_;
    int blockFrames_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace velvora
