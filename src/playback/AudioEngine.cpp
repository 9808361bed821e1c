#include "playback/AudioEngine.h"

#include "core/DebugLog.h"
#include "core/DecodedLength.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/DecodeCache.h"
#include "playback/ParameterAutomation.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <limits>

namespace velvora {

void logOpeningFailure(const QString& path, const DecodeError& error)
{
    QString line = QStringLiteral("⚠️ „%1“ lässt sich nicht öffnen: %2")
                       .arg(QFileInfo(path).fileName(), QString::fromUtf8(error.what()));
    if (!error.detail().empty())
        line += QStringLiteral(" (%1)").arg(QString::fromUtf8(error.detail()));
    DebugLog::logOnMainActor(line);
}

void AudioEngine::Player::pause()
{
    engine_.graph_.pause(engine_.voice_);
}

AudioEngine::AudioEngine(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
    ParameterAutomation& automation)
    : VoiceEngine(graph, voice, scheduler, automation)
{
    graph_.setEndHandler(
        voice_, steps_.scheduler(), [this](int64_t generation) { handleEnd(generation); });
}

AudioEngine::~AudioEngine()
{
    automation_.cancelObject(this);
    graph_.setEndHandler(voice_, nullptr);
    graph_.stop(voice_);
    graph_.retire(std::move(cache_));
    graph_.retire(std::move(replaced_));
    graph_.publish();
}

AudioEngine::OpenedFile AudioEngine::open(const QString& path, int engineRate)
{
    const std::string localPath = QFile::encodeName(path).toStdString();
    if (AudioDecoder::hasProtectedExtension(localPath))
        throw EngineError::drmProtected();
    try {
        return {std::make_unique<AudioDecoder>(localPath, engineRate)};
    } catch (const DecodeError& error) {
        if (error.kind() == DecodeError::Kind::protectedContent)
            throw EngineError::drmProtected();
        logOpeningFailure(path, error);
        throw EngineError::fileLoadFailed(error.what());
    }
}

void AudioEngine::load(const QString& path)
{
    OpenedFile opened;
    try {
        opened = open(path, graph_.sampleRate());
    } catch (const EngineError&) {
        stop(); // a file that fails leaves the engine stopped
        throw;
    }
    load(std::move(opened));
}

void AudioEngine::load(OpenedFile opened)
{
    if (!opened.decoder || opened.decoder->engineRate() != graph_.sampleRate()) {
        stop();
        throw EngineError::fileLoadFailed("Für eine andere Abtastrate geöffnet");
    }
    // The previous file sounds on: a play or seek in this step replaces it on the voice in one
    // command, which the render thread holds until the new audio is decoded, so that the old
    // sound fades out only as the new one begins. Its end no longer counts.
    const int64_t file = beginLoad();
    // The decoder hands out audio at the graph's rate, so that is the rate of every frame here.
    fileSampleRate_ = graph_.sampleRate();
    // The voice may read the cache it played until the command that replaces it has been
    // published; one loaded since, and not played, was never scheduled.
    if (replaced_)
        graph_.retire(std::move(cache_));
    else
        replaced_ = std::move(cache_);
    cache_ = std::make_shared<DecodeCache>(std::move(opened.decoder), graph_.decodePool(),
        DecodeCache::kDefaultSlots,
        endFoundListener(file));
    decodedFrames_ = -1;
}

int64_t AudioEngine::lengthFrames() const noexcept
{
    if (!cache_)
        return 0;
    return decodedFrames_ < 0 || cache_->endKnown() ? cache_->playableFrames() : decodedFrames_;
}

void AudioEngine::setDecodedDuration(double seconds)
{
    if (!cache_ || !(seconds > 0) || !std::isfinite(seconds) || !(fileSampleRate_ > 0))
        return;
    const auto rate = static_cast<int>(fileSampleRate_);
    const int64_t frames = std::min(std::llround(seconds * fileSampleRate_),
        static_cast<long long>(AudioDecoder::maxClaimedFrames(rate)));
    // A header that told the truth stands, and its file ends without news.
    const bool confirmsClaim
        = !decodedLengthCorrects(static_cast<double>(cache_->lengthFrames()) / fileSampleRate_,
            static_cast<double>(frames) / fileSampleRate_);
    decodedFrames_ = confirmsClaim ? -1 : frames;
}

void AudioEngine::handleEndFound(int64_t file)
{
    if (file != loads() || !cache_)
        return; // another file by now
    const int64_t end = cache_->playableFrames();
    if (end == cache_->lengthFrames() && (decodedFrames_ < 0 || decodedFrames_ == end))
        return; // the header told the truth, and so did a length learnt before
    if (onDurationChanged)
        onDurationChanged();
}

void AudioEngine::playAt(int64_t startDeviceFrame)
{
    if (!cache_)
        return;
    scheduleFrom(0, startDeviceFrame);
}

void AudioEngine::scheduleFrom(int64_t startFrame, int64_t startDeviceFrame)
{
    AudioGraph::Batch batch(graph_);
    const int64_t generation = beginSchedule(startFrame);
    // Whatever the header claims, the file plays to its decoded end.
    graph_.schedule(voice_, cache_.get(), generation, startFrame, kToTheEnd, startDeviceFrame);
    graph_.retire(std::move(replaced_));
}

void AudioEngine::continuePaused()
{
    graph_.resume(voice_);
}

void AudioEngine::stop()
{
    stopVoice();
    graph_.retire(std::move(replaced_));
}

void AudioEngine::seek(double seconds)
{
    if (!cache_ || !(fileSampleRate_ > 0) || std::isnan(seconds))
        return;
    const int64_t length = lengthFrames();
    const double clamped = std::clamp(seconds, 0.0, static_cast<double>(length) / fileSampleRate_);
    const auto target = static_cast<int64_t>(clamped * fileSampleRate_);
    const int64_t remaining = length - target;
    if (remaining < 1)
        return;
    AudioGraph::Batch batch(graph_);
    graph_.stop(voice_);
    scheduleFrom(target, -1);
}

bool AudioEngine::playsPastDuration() const
{
    // A length learnt from a whole decode is the end, whatever the header claimed.
    return cache_ && decodedFrames_ < 0 && cache_->beyondClaim();
}

void AudioEngine::handleEnd(int64_t generation)
{
    if (!endCounts(generation))
        return; // a report of an earlier play, seek or stop
    markEnded(graph_.snapshot(voice_).heardFrame);
    graph_.stop(voice_);
    if (onPlaybackFinished)
        onPlaybackFinished();
}

} // namespace velvora
