#include "playback/StemPlayer.h"

#include "platform/audio/DecodeCache.h"
#include "playback/ParameterAutomation.h"

namespace velvora {

StemPlayer::StemPlayer(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
    ParameterAutomation& automation)
    : graph_(graph)
    , voice_(voice)
    , automation_(automation)
    , steps_(scheduler)
    , ambientEffects_(
          std::make_unique<AmbientEffectsChain>(automation, graph.ambientEffects(voice)))
{
}

StemPlayer::~StemPlayer() = default;

void StemPlayer::load(const Stems&)
{
}
void StemPlayer::play()
{
}
void StemPlayer::resume()
{
}
void StemPlayer::stop()
{
}
void StemPlayer::setRate(float)
{
}
void StemPlayer::seek(double)
{
}
double StemPlayer::currentTime() const
{
    return 0.0;
}
double StemPlayer::duration() const
{
    return 0.0;
}
void StemPlayer::setCrossfadeGain(float gain)
{
    crossfadeGain_ = gain;
}
void StemPlayer::fade(float, double)
{
}
void StemPlayer::pause()
{
}
void StemPlayer::startLoop(double, double)
{
}
void StemPlayer::enterAmbient(const CrossfadeProfile&, double)
{
}
void StemPlayer::exitAmbient(double)
{
}
void StemPlayer::setStemVolume(Stem, float)
{
}
void StemPlayer::setBeatLevel(float)
{
}
void StemPlayer::setTimePitchRate(float)
{
}
int64_t StemPlayer::lengthFrames(int) const noexcept
{
    return 0;
}
int64_t StemPlayer::leadFrame(double) const noexcept
{
    return 0;
}
void StemPlayer::startWhenNeeded()
{
}
void StemPlayer::handleEnd(int64_t)
{
}
void StemPlayer::sendLevels()
{
}

} // namespace velvora
