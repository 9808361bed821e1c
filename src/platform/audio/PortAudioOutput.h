#pragma once

#include "platform/audio/AudioOutput.h"

namespace velvora {

// The default sound device through PortAudio's callback.
class PortAudioOutput final : public AudioOutput {
public:
    explicit PortAudioOutput(AudioGraph& graph);
    ~PortAudioOutput() override;

    // False when there is no output device or it cannot be opened.
    bool start() override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override { return stream_ != nullptr; }
    [[nodiscard]] std::string name() const override { return "portaudio"; }

private:
    AudioGraph& graph_;
    bool initialized_ = false;
    void* stream_ = nullptr;
};

} // namespace velvora
