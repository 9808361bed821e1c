#pragma once

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DropoutCounter.h"

#include <atomic>
#include <pthread.h>

namespace velvora {

// The default sound device through PortAudio's callback, with a buffer sized for a player rather
// than for live playing: a few tens of milliseconds of latency, and room to ride out a stalled
// callback thread. The starting thread raises the callback thread to real-time scheduling where
// the system allows it. The program uses it where no sound server answers (PulseAudioOutput).
// The library's probing messages stay off standard error: the last one is kept for lastError().
// Who calls what on which thread: AudioOutput.h.
class PortAudioOutput final : public AudioOutput {
public:
    // What the stream asks the device to hold; the device may round it up.
    static constexpr double kSuggestedLatency = 0.05;

    explicit PortAudioOutput(AudioGraph& graph);
    ~PortAudioOutput() override;

    // False when there is no output device or it cannot be opened; lastError() then says why.
    bool start() override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override { return stream_ != nullptr; }
    [[nodiscard]] std::string name() const override { return "portaudio"; }
    [[nodiscard]] std::string lastError() const override { return lastError_; }
    [[nodiscard]] int64_t dropouts() const override { return dropouts_.count(); }

private:
    friend struct PortAudioCallback;

    bool fail(const std::string& reason);
    void raiseCallbackPriority();

    AudioGraph& graph_;
    // The graph's, taken when the output is made: a start that answers late, or a held-back
    // callback, may come after the graph is gone.
    const int rate_;
    const int maxBlock_;
    bool initialized_ = false;
    void* stream_ = nullptr;
    std::string lastError_;
    DropoutCounter dropouts_;
    std::atomic<bool> callbackThreadKnown_{false};
    pthread_t callbackThread_{}; // written once by the callback before callbackThreadKnown_
};

} // namespace velvora
