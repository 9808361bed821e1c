#include "playback/VoiceEngine.h"

#include "playback/EnginePosition.h"
#include "playback/ParameterAutomation.h"

namespace velvora {

VoiceEngine::VoiceEngine(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
    ParameterAutomation& automation)
    : graph_(graph)
    , voice_(voice)
    , automation_(automation)
    , steps_(scheduler)
{
}

void VoiceEngine::play()
{
    playAt(-1);
}

void VoiceEngine::startWhenNeeded()
{
    graph_.ensureOutputRunning();
}

double VoiceEngine::currentTime() const
{
    return timeOf(graph_.heardSnapshot(voice_));
}

double VoiceEngine::renderedTime() const
{
    return timeOf(graph_.snapshot(voice_));
}

double VoiceEngine::timeOf(const VoiceSnapshot& snapshot) const
{
    return EnginePosition{
        isLoaded(), fileSampleRate_, state_.generation, state_.ended, endFrame_, startFrameOffset_}
        .timeOf(snapshot);
}

double VoiceEngine::duration() const
{
    if (!(fileSampleRate_ > 0))
        return 0.0;
    return static_cast<double>(lengthFrames()) / fileSampleRate_;
}

void VoiceEngine::setCrossfadeGain(float gain)
{
    crossfadeGain_ = gain;
    graph_.setGain(voice_, gain);
}

void VoiceEngine::fade(float target, double duration)
{
    automation_.ramp(
        {this, "crossfadeGain"}, target, duration, ParameterAutomation::AnimationCurve::easeInOut,
        [this] { return crossfadeGain_; }, [this](float gain) { setCrossfadeGain(gain); });
}

void VoiceEngine::supersede()
{
    state_.supersede(*this);
}

void VoiceEngine::fadeOutSuperseded(double seconds)
{
    state_.fadeOut(*this, steps_, automation_, seconds);
}

bool VoiceEngine::isHeard() const
{
    return heardPastItsStart(graph_.heardSnapshot(voice_), state_.generation, startFrameOffset_);
}

std::optional<int64_t> VoiceEngine::endDeviceFrame() const
{
    const int64_t device = graph_.heardDeviceFrame();
    const VoiceSnapshot heard = graph_.heardSnapshot(voice_);
    if (!heardPastItsStart(heard, state_.generation, startFrameOffset_))
        return std::nullopt;
    return deviceFrameAt(lengthFrames(), heard.heardFrame, device, rate_);
}

} // namespace velvora
