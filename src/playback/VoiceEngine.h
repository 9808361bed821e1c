#pragma once

#include "platform/audio/AudioGraph.h"
#include "platform/sched/ScopedSteps.h"
#include "playback/PlaybackEngine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velvora {

class ParameterAutomation;

// What the file engine (AudioEngine) and the stem player (StemPlayer) have in common: one voice
// of the audio graph, the state of its latest schedule and the transition gain. The engine
// operations that are the same for both are written here once; loading, starting, seeking and
// the track's length are each engine's own. Main thread only.
//
// The latest schedule, one rule for both engines. Its generation tells its end report from a
// stale one. A load or supersede() leaves the sound from before playing on ("superseded"), its
// end no longer counted, until a schedule takes the voice over, a stop or a resume lets it go, or
// fadeOutSuperseded() fades it out. Once the latest schedule's end report has arrived ("ended"),
// the position stays at the end and a resume starts the track over. The engines change this
// state only through beginLoad(), beginSchedule(), stopVoice() and markEnded().
class VoiceEngine : public PlaybackEngine {
public:
    ~VoiceEngine() override;

    void play() final;
    // A sound from before a load or a new request is not continued: it stops, and the new track
    // waits for play. After the end the voice has nothing left, so the track starts over.
    // Otherwise the paused voice continues.
    void resume() final;
    // Limited to kMinimumRate … kMaximumRate; NaN is ignored.
    void setRate(float rate) final;
    [[nodiscard]] double currentTime() const final;
    [[nodiscard]] double renderedTime() const final;
    [[nodiscard]] double duration() const final;
    [[nodiscard]] float crossfadeGain() const final { return crossfadeGain_; }
    void setCrossfadeGain(float gain) final;
    void fade(float target, double duration) final;
    void supersede() final;
    void fadeOutSuperseded(double seconds) final;
    [[nodiscard]] bool isSuperseded() const final { return superseded_; }
    [[nodiscard]] bool isHeard() const final;
    [[nodiscard]] std::optional<int64_t> endDeviceFrame() const override;

    [[nodiscard]] virtual bool isLoaded() const noexcept = 0;
    // The rate the voice plays at, as last set.
    [[nodiscard]] float rate() const noexcept { return rate_; }
    [[nodiscard]] double fileSampleRate() const noexcept { return fileSampleRate_; }
    [[nodiscard]] int64_t startFrameOffset() const noexcept { return startFrameOffset_; }
    [[nodiscard]] int64_t generation() const noexcept { return generation_; }
    [[nodiscard]] AudioGraph::VoiceId voice() const noexcept { return voice_; }

protected:
    VoiceEngine(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
        ParameterAutomation& automation);

    // The length of the track that is loaded, frames at fileSampleRate(); 0 for none.
    [[nodiscard]] virtual int64_t lengthFrames() const noexcept = 0;
    // Continues the paused voice, as resume() does when neither of its other rules applies.
    virtual void continuePaused() = 0;
    // The decoding has met the end of the audio loaded as load number `load` (a step of the
    // engine's own, on the main thread); it may be a load before the latest.
    virtual void handleEndFound(int64_t load) = 0;

    // A decoding thread's end listener for the audio of load number `load` (DecodeCache): it
    // hands the news to handleEndFound() in a step of the engine's own. It may be called after
    // the engine is gone, when it does nothing; only the engine's end waits for a call under
    // way, never a new load.
    [[nodiscard]] std::function<void()> endFoundListener(int64_t load) const;

    // A new track is loaded: what the voice plays sounds on, superseded, until a schedule in the
    // same main-thread step takes the voice over; without one the engine stops after this step.
    // Returns the load's number, which loads() tells until the next load.
    int64_t beginLoad();
    [[nodiscard]] int64_t loads() const noexcept { return loads_; }
    // A schedule from `startFrame` takes the voice over from whatever it played (the output is
    // started if it is not running). Returns the schedule's generation, for the graph.
    [[nodiscard]] int64_t beginSchedule(int64_t startFrame);
    // Stops the voice; a pending end report is dropped.
    void stopVoice();
    // Whether an end report of `generation` is of the latest schedule and the first one of it.
    [[nodiscard]] bool endCounts(int64_t generation) const noexcept
    {
        return generation == generation_ && !ended_;
    }
    // The latest schedule's end report has arrived; its last source frame was `frame`.
    void markEnded(double frame);
    // Sets the voice's rate as given.
    void applyRate(float rate);

    AudioGraph& graph_;
    const AudioGraph::VoiceId voice_;
    ParameterAutomation& automation_;
    ScopedSteps steps_;
    double fileSampleRate_ = 44100.0;

private:
    struct EndRelay;

    enum class Resume { letsGoOfTheSoundFromBefore, startsOver, continuesThePausedVoice };
    [[nodiscard]] Resume whatResumeDoes() const noexcept;
    [[nodiscard]] double timeOf(const VoiceSnapshot& snapshot) const;

    int64_t generation_ = 0; // of the latest schedule
    int64_t loads_ = 0;
    bool superseded_ = false;
    bool ended_ = false;
    int64_t startFrameOffset_ = 0; // where the latest schedule starts
    double endFrame_ = 0.0; // where the latest schedule ended, once ended_
    float crossfadeGain_ = 1.0f;
    float rate_ = 1.0f;
    std::shared_ptr<EndRelay> endRelay_;
};

} // namespace velvora
