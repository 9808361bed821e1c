#pragma once

#include "platform/audio/AudioGraph.h"
#include "platform/sched/ScopedSteps.h"
#include "playback/PlaybackEngine.h"
#include "playback/SupersededSound.h"

#include <cstdint>
#include <optional>

namespace velvora {

class ParameterAutomation;

// What the file engine (AudioEngine) and the stem player (StemPlayer) have in common: one voice
// of the audio graph, the state of its latest schedule and the transition gain. The engine
// operations that are the same for both are written here once; loading, starting, seeking and
// the track's length are each engine's own. Main thread only.
class VoiceEngine : public PlaybackEngine {
public:
    ~VoiceEngine() override = default;

    void play() final;
    [[nodiscard]] double currentTime() const final;
    [[nodiscard]] double renderedTime() const final;
    [[nodiscard]] double duration() const final;
    [[nodiscard]] float crossfadeGain() const final { return crossfadeGain_; }
    void setCrossfadeGain(float gain) final;
    void fade(float target, double duration) final;
    void supersede() final;
    void fadeOutSuperseded(double seconds) final;
    [[nodiscard]] bool isSuperseded() const final { return state_.replacing; }
    [[nodiscard]] bool isHeard() const final;
    [[nodiscard]] std::optional<int64_t> endDeviceFrame() const override;

    [[nodiscard]] virtual bool isLoaded() const noexcept = 0;
    // The rate the voice plays at, as last set.
    [[nodiscard]] float rate() const noexcept { return rate_; }
    [[nodiscard]] double fileSampleRate() const noexcept { return fileSampleRate_; }
    [[nodiscard]] int64_t startFrameOffset() const noexcept { return startFrameOffset_; }
    [[nodiscard]] int64_t generation() const noexcept { return state_.generation; }
    [[nodiscard]] AudioGraph::VoiceId voice() const noexcept { return voice_; }

protected:
    VoiceEngine(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
        ParameterAutomation& automation);

    // The length of the track that is loaded, frames at fileSampleRate(); 0 for none.
    [[nodiscard]] virtual int64_t lengthFrames() const noexcept = 0;
    void startWhenNeeded();

    AudioGraph& graph_;
    const AudioGraph::VoiceId voice_;
    ParameterAutomation& automation_;
    ScopedSteps steps_;
    SupersedeState state_;
    double fileSampleRate_ = 44100.0;
    int64_t startFrameOffset_ = 0; // where the latest schedule starts
    double endFrame_ = 0.0; // where the latest schedule ended, once state_.ended
    float crossfadeGain_ = 1.0f;
    float rate_ = 1.0f;

private:
    [[nodiscard]] double timeOf(const VoiceSnapshot& snapshot) const;
};

} // namespace velvora
