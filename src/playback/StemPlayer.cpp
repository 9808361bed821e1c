#include "playback/StemPlayer.h"

#include "core/DecodedLength.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/sched/ThreadStart.h"
#include "playback/AudioEngine.h"
#include "playback/ParameterAutomation.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <thread>

namespace velvora {

namespace {
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
// What a stem may decode to beyond its song: LAME's padding at the end, which past the decoder's
// delay comes to at most about one MP3 frame (measured up to 1198 samples), with a frame to spare,
// and the millisecond by which a song's stored length may differ from its decode
// (kDecodedLengthTolerance). The separation writes at 44.1 kHz.
constexpr int64_t kPaddingMp3Frames = 2;
constexpr int64_t kMp3FrameSamples = 1152;
constexpr int kStemEncoderRate = 44100;

using Curve = ParameterAutomation::AnimationCurve;
} // namespace

StemPlayer::StemPlayer(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
    ParameterAutomation& automation)
    : VoiceEngine(graph, voice, scheduler, automation)
    , ambientEffects_(
          std::make_unique<AmbientEffectsChain>(automation, graph.ambientEffects(voice)))
{
    graph_.setEndHandler(
        voice_, steps_.scheduler(), [this](int64_t generation) { handleEnd(generation); });
}

StemPlayer::~StemPlayer()
{
    automation_.cancelObject(this);
    ambientEffects_.reset();
    graph_.setEndHandler(voice_, nullptr);
    graph_.stop(voice_);
    for (auto& source : sources_)
        graph_.retire(std::move(source));
    letGoOfReplaced();
    graph_.publish();
}

StemPlayer::OpenedStems StemPlayer::open(const Stems& stems, int engineRate)
{
    return openWith(stems, engineRate, [](const std::string& path, int rate) {
        return std::make_unique<AudioDecoder>(path, rate, AudioDecoder::Content::stem);
    });
}

StemPlayer::OpenedStems StemPlayer::openWith(
    const Stems& stems, int engineRate, const DecoderOpener& openFile)
{
    const std::array<const Location*, kStemCount> locations{
        &stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
    std::array<QString, kStemCount> paths;
    for (std::size_t stem = 0; stem < paths.size(); ++stem) {
        paths[stem] = locations[stem]->localPath();
        if (paths[stem].isEmpty())
            throw DecodeError(DecodeError::Kind::openFailed,
                "Keine lokale Datei: " + locations[stem]->text().toStdString());
    }
    const auto openStem = [&](std::size_t stem) {
        return openFile(QFile::encodeName(paths[stem]).toStdString(), engineRate);
    };

    // A file that is not in the page cache costs its opening a few reads spread over the file
    // (the header, the tags at its end), each a wait for the disk: side by side the four stems
    // wait for it about once, not four times over, and a press waits for all of them.
    std::array<std::future<std::unique_ptr<AudioDecoder>>, kStemCount> pending;
    // Joined as the frame goes, before what they use.
    std::array<std::jthread, kStemCount> openers;
    for (std::size_t stem = 1; stem < pending.size(); ++stem) {
        std::packaged_task<std::unique_ptr<AudioDecoder>()> opening(
            [&openStem, stem] { return openStem(stem); });
        pending[stem] = opening.get_future();
        try {
            openers[stem] = startThread<std::jthread>(
                QStringLiteral("das Öffnen von Titeln"), std::move(opening));
        } catch (const ThreadRefused&) {
            pending[stem] = {}; // no thread to be had: that stem opens below, on this one
        }
    }
    OpenedStems opened;
    std::exception_ptr firstFailure;
    std::size_t failedStem = 0;
    // Every stem is waited for, even after a failure: the threads use the paths of this frame.
    for (std::size_t stem = 0; stem < pending.size(); ++stem) {
        try {
            opened.decoders[stem] = pending[stem].valid() ? pending[stem].get() : openStem(stem);
        } catch (...) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
                failedStem = stem;
            }
        }
    }
    if (firstFailure) {
        // The first stem in the order drums, bass, vocals, other that failed tells why.
        try {
            std::rethrow_exception(firstFailure);
        } catch (const DecodeError& error) {
            logOpeningFailure(paths[failedStem], error);
            throw;
        }
    }
    return opened;
}

void StemPlayer::load(const Stems& stems)
{
    OpenedStems opened;
    try {
        opened = open(stems, graph_.sampleRate());
    } catch (const DecodeError&) {
        stop(); // stems that fail leave the player stopped
        throw;
    }
    load(std::move(opened));
}

void StemPlayer::load(OpenedStems opened)
{
    for (const auto& decoder : opened.decoders) {
        if (!decoder || decoder->engineRate() != graph_.sampleRate()) {
            stop();
            throw DecodeError(
                DecodeError::Kind::openFailed, "Stems für eine andere Abtastrate geöffnet");
        }
    }
    // As AudioEngine::load: the previous stems sound on until a play, seek or loop in this step
    // replaces them on the voice, and fall silent after it otherwise. Their end no longer counts.
    const int64_t set = beginLoad();
    isLooping_ = false;

    // The drums stem's decoded length is the track's; it may differ from its header's.
    const bool keepReplaced = std::none_of(
        replaced_.begin(), replaced_.end(), [](const auto& source) { return source != nullptr; });
    for (std::size_t stem = 0; stem < opened.decoders.size(); ++stem) {
        // The voice may read the stems it played until the command that replaces them has been
        // published; stems loaded since, and not played, were never scheduled.
        if (keepReplaced)
            replaced_[stem] = std::move(sources_[stem]);
        else
            graph_.retire(std::move(sources_[stem]));
        std::function<void()> endListener;
        if (stem == 0)
            endListener = endFoundListener(set);
        sources_[stem] = std::make_shared<DecodeCache>(std::move(opened.decoders[stem]),
            graph_.decodePool(), DecodeCache::kDefaultSlots, std::move(endListener),
            DecodeCache::Registration::withItsSet);
    }
    // The pool sees the four only once all are made (DecodeCache::Registration).
    if (DecodePool* pool = graph_.decodePool()) {
        const AudioGraph::StemSources set = rawSources();
        pool->add(set);
    }
    // The decoders hand out audio at the graph's rate, so that is the rate of every frame here.
    fileSampleRate_ = graph_.sampleRate();
    {
        // Only the levels that change: the old sound plays on with them until the new one begins.
        AudioGraph::Batch batch(graph_);
        for (std::size_t stem = 0; stem < volumes_.size(); ++stem) {
            if (volumes_[stem] != 1.0f)
                setStemVolume(static_cast<Stem>(stem), 1.0f);
        }
        if (beatLevel_ != 1.0f)
            setBeatLevel(1.0f);
    }
    ambientEffects_->reset(0.0);
    finishedCount_ = 0;
    scheduledCount_ = 0;
    songFrames_ = -1;
}

void StemPlayer::setSongDuration(double seconds)
{
    if (!isLoaded() || !(seconds > 0) || !std::isfinite(seconds) || !(fileSampleRate_ > 0))
        return;
    const auto rate = static_cast<int>(fileSampleRate_);
    const int64_t frames = std::min(std::llround(seconds * fileSampleRate_),
        static_cast<long long>(AudioDecoder::maxClaimedFrames(rate)));
    if (frames == songFrames_)
        return;
    const double before = duration();
    songFrames_ = frames;
    const int64_t padding = kPaddingMp3Frames * kMp3FrameSamples * rate / kStemEncoderRate
        + std::llround(kDecodedLengthTolerance * fileSampleRate_);
    for (const auto& source : sources_)
        source->setNominalEnd(frames, padding);
    if (duration() != before && onDurationChanged)
        onDurationChanged();
}

int64_t StemPlayer::lengthFrames(int stem) const noexcept
{
    const auto& source = sources_[static_cast<std::size_t>(stem)];
    return source ? source->playableFrames() : 0;
}

void StemPlayer::handleEndFound(int64_t set)
{
    if (set != loads() || !sources_[0]
        || sources_[0]->playableFrames() == sources_[0]->lengthFrames())
        return;
    if (onDurationChanged)
        onDurationChanged();
}

int64_t StemPlayer::leadFrame(double seconds) const noexcept
{
    // From what is heard: an output that can replace its queue plays the stems that much sooner.
    return graph_.heardDeviceFrame() + std::llround(seconds * graph_.sampleRate());
}

int64_t StemPlayer::beginStemSchedule(int64_t startFrame, bool looping)
{
    finishedCount_ = 0;
    isLooping_ = looping;
    return beginSchedule(startFrame);
}

void StemPlayer::letGoOfReplaced()
{
    for (auto& source : replaced_)
        graph_.retire(std::move(source));
}

AudioGraph::StemSources StemPlayer::rawSources() const noexcept
{
    AudioGraph::StemSources sources{};
    for (std::size_t stem = 0; stem < sources.size(); ++stem)
        sources[stem] = sources_[stem].get();
    return sources;
}

void StemPlayer::playAt(int64_t startDeviceFrame)
{
    if (!isLoaded())
        return;
    AudioGraph::Batch batch(graph_);
    const int64_t generation = beginStemSchedule(0, false);
    AudioGraph::StemFrameCounts counts{};
    // Whatever the headers claim, every stem plays to its decoded end.
    counts.fill(kUnbounded);
    scheduledCount_ = kStemCount;
    // No sooner than the lead lets the four stems get ready.
    graph_.scheduleStems(voice_, rawSources(), counts, generation, 0,
        std::max(startDeviceFrame, leadFrame(kPlayLead)));
    letGoOfReplaced();
}

void StemPlayer::continuePaused()
{
    graph_.resume(voice_, leadFrame(kResumeLead));
}

void StemPlayer::pause()
{
    graph_.pause(voice_);
}

void StemPlayer::stop()
{
    stopVoice();
    isLooping_ = false;
    letGoOfReplaced();
}

void StemPlayer::setTimePitchRate(float rate)
{
    if (!std::isfinite(rate) || rate <= 0.0f)
        return;
    applyRate(rate);
}

void StemPlayer::seek(double seconds)
{
    if (!isLoaded() || !(fileSampleRate_ > 0) || std::isnan(seconds))
        return;
    const auto target
        = static_cast<int64_t>(std::clamp(seconds, 0.0, duration()) * fileSampleRate_);
    AudioGraph::Batch batch(graph_);
    graph_.stop(voice_);
    letGoOfReplaced();
    const int64_t generation = beginStemSchedule(target, false);
    AudioGraph::StemFrameCounts counts{};
    scheduledCount_ = 0;
    for (int stem = 0; stem < kStemCount; ++stem) {
        // A stem with something left plays to its decoded end.
        const bool remaining = lengthFrames(stem) > target;
        counts[static_cast<std::size_t>(stem)] = remaining ? kUnbounded : 0;
        scheduledCount_ += remaining ? 1 : 0;
    }
    if (scheduledCount_ == 0) {
        // Nothing is left to play, so the end is already here; waiting for stems that were never
        // scheduled would leave whatever follows this track waiting for ever.
        steps_.post([this, generation] { handleEnd(generation); });
        return;
    }
    graph_.scheduleStems(voice_, rawSources(), counts, generation, target, leadFrame(kSeekLead));
}

void StemPlayer::startLoop(double start, double length)
{
    if (!isLoaded() || !(fileSampleRate_ > 0) || std::isnan(start) || std::isnan(length))
        return;
    const int64_t total = lengthFrames(0);
    // Limited to the file before converting, so that no time is too large for a frame index.
    const double fileSeconds = static_cast<double>(total) / fileSampleRate_;
    auto first = static_cast<int64_t>(std::clamp(start, 0.0, fileSeconds) * fileSampleRate_);
    const int64_t count = std::min<int64_t>({total,
        static_cast<int64_t>(
            std::min(std::max(length, kMinimumLoop), fileSeconds + 1.0) * fileSampleRate_),
        std::numeric_limits<uint32_t>::max()});
    if (first + count > total)
        first = std::max<int64_t>(total - count, 0);
    if (count < 1)
        return;
    AudioGraph::Batch batch(graph_);
    graph_.stop(voice_);
    letGoOfReplaced();
    const int64_t generation = beginStemSchedule(first, true);
    loopStartFrame_ = first;
    loopFrameCount_ = static_cast<uint32_t>(count);
    AudioGraph::StemFrameCounts counts;
    counts.fill(kUnbounded); // a loop never ends by itself
    scheduledCount_ = kStemCount;
    graph_.scheduleStems(voice_, rawSources(), counts, generation, first, leadFrame(kResumeLead));
    graph_.setLoop(voice_, first, count);
}

bool StemPlayer::playsPastDuration() const
{
    return sources_[0] && sources_[0]->beyondClaim();
}

void StemPlayer::setStemVolume(Stem stem, float volume)
{
    if (!std::isfinite(volume))
        return;
    const auto index = static_cast<std::size_t>(stem);
    volumes_[index] = volume;
    graph_.setLevel(voice_, static_cast<int>(index), volume);
}

void StemPlayer::setBeatLevel(float level)
{
    if (!std::isfinite(level))
        return;
    beatLevel_ = level;
    graph_.setLevel(voice_, StemVoice::kBeatLevel, level);
}

void StemPlayer::enterAmbient(const CrossfadeProfile& profile, double duration)
{
    automation_.ramp(
        {this, "beatLevel"}, 0.0f, duration, Curve::easeInOut, [this] { return beatLevel_; },
        [this](float level) { setBeatLevel(level); });
    ambientEffects_->apply(profile, duration);
    automation_.ramp(
        {this, "otherVolume"}, profile.ambientVolumePct, duration, Curve::easeOut,
        [this] { return stemVolume(Stem::other); },
        [this](float volume) { setStemVolume(Stem::other, volume); });
}

void StemPlayer::exitAmbient(double duration)
{
    automation_.ramp(
        {this, "beatLevel"}, 1.0f, duration, Curve::easeIn, [this] { return beatLevel_; },
        [this](float level) { setBeatLevel(level); });
    ambientEffects_->reset(duration);
    automation_.ramp(
        {this, "otherVolume"}, 1.0f, duration, Curve::easeIn,
        [this] { return stemVolume(Stem::other); },
        [this](float volume) { setStemVolume(Stem::other, volume); });
}

std::optional<int64_t> StemPlayer::endDeviceFrame() const
{
    if (isLooping_)
        return std::nullopt;
    return VoiceEngine::endDeviceFrame();
}

void StemPlayer::handleEnd(int64_t generation)
{
    if (!endCounts(generation))
        return; // a report of an earlier play, seek, loop or stop
    const VoiceSnapshot snapshot = graph_.snapshot(voice_);
    markEnded(snapshot.generation == generation ? snapshot.heardFrame
                                                : static_cast<double>(startFrameOffset()));
    finishedCount_ = scheduledCount_;
    graph_.stop(voice_);
    letGoOfReplaced();
    if (onPlaybackFinished)
        onPlaybackFinished();
}

} // namespace velvora
