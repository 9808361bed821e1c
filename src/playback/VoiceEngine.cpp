#include "playback/VoiceEngine.h"

#include "playback/EnginePosition.h"
#include "playback/ParameterAutomation.h"

#include <cmath>
#include <mutex>

namespace velvora {

// Shared by the engine and the end listeners of the files it loaded, which the graph may keep
// after the engine is gone. A listener's call holds the lock only to post a step.
struct VoiceEngine::EndRelay {
    std::mutex mutex;
    VoiceEngine* engine = nullptr; // null once the engine is going
};

VoiceEngine::VoiceEngine(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
    ParameterAutomation& automation)
    : graph_(graph)
    , voice_(voice)
    , automation_(automation)
    , steps_(scheduler)
    , endRelay_(std::make_shared<EndRelay>())
{
    endRelay_->engine = this;
}

VoiceEngine::~VoiceEngine()
{
    std::lock_guard lock(endRelay_->mutex);
    endRelay_->engine = nullptr;
}

std::function<void()> VoiceEngine::endFoundListener(int64_t load) const
{
    return [relay = endRelay_, load] {
        std::lock_guard lock(relay->mutex);
        if (VoiceEngine* engine = relay->engine)
            engine->steps_.post([engine, load] { engine->handleEndFound(load); });
    };
}

void VoiceEngine::play()
{
    playAt(-1);
}

VoiceEngine::Resume VoiceEngine::whatResumeDoes() const noexcept
{
    if (superseded_)
        return Resume::letsGoOfTheSoundFromBefore;
    if (ended_)
        return Resume::startsOver;
    return Resume::continuesThePausedVoice;
}

void VoiceEngine::resume()
{
    switch (whatResumeDoes()) {
    case Resume::letsGoOfTheSoundFromBefore:
        stop();
        return;
    case Resume::startsOver:
        play();
        return;
    case Resume::continuesThePausedVoice:
        graph_.ensureOutputRunning();
        continuePaused();
        return;
    }
}

void VoiceEngine::setRate(float rate)
{
    if (std::isnan(rate))
        return;
    applyRate(limitedRate(rate));
}

void VoiceEngine::applyRate(float rate)
{
    rate_ = rate;
    graph_.setRate(voice_, rate_);
}

int64_t VoiceEngine::beginLoad()
{
    ++generation_; // the end of what plays no longer counts
    ended_ = false;
    superseded_ = true;
    startFrameOffset_ = 0;
    const int64_t load = ++loads_;
    steps_.post([this, load] {
        if (superseded_ && load == loads_)
            stop(); // nothing took the voice over: it falls silent as a load always left it
    });
    return load;
}

int64_t VoiceEngine::beginSchedule(int64_t startFrame)
{
    graph_.ensureOutputRunning();
    superseded_ = false;
    ended_ = false;
    startFrameOffset_ = startFrame;
    return ++generation_;
}

void VoiceEngine::stopVoice()
{
    superseded_ = false;
    ended_ = false;
    ++generation_;
    graph_.stop(voice_);
}

void VoiceEngine::markEnded(double frame)
{
    endFrame_ = frame;
    ended_ = true;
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
        isLoaded(), fileSampleRate_, generation_, ended_, endFrame_, startFrameOffset_}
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
    if (superseded_)
        return; // a request before: what it left sounding waits for the newest track
    if (!isHeard()) {
        stop(); // not heard yet (a start in its lead), or no longer (a pause)
        return;
    }
    ++generation_; // its end no longer counts
    ended_ = false;
    superseded_ = true;
}

void VoiceEngine::fadeOutSuperseded(double seconds)
{
    if (!superseded_)
        return;
    // Whatever plays here next starts at the gain the engine had.
    const float gain = crossfadeGain_;
    const int64_t faded = generation_;
    fade(0.0f, seconds);
    (void)steps_.after(seconds, [this, faded, gain] {
        if (!superseded_ || faded != generation_)
            return; // taken over, or stopped, meanwhile
        automation_.cancelObject(this);
        stop();
        setCrossfadeGain(gain);
    });
}

bool VoiceEngine::isHeard() const
{
    return heardPastItsStart(graph_.heardSnapshot(voice_), generation_, startFrameOffset_);
}

std::optional<int64_t> VoiceEngine::endDeviceFrame() const
{
    const int64_t device = graph_.heardDeviceFrame();
    const VoiceSnapshot heard = graph_.heardSnapshot(voice_);
    if (!heardPastItsStart(heard, generation_, startFrameOffset_))
        return std::nullopt;
    return deviceFrameAt(lengthFrames(), heard.heardFrame, device, rate_);
}

} // namespace velvora
