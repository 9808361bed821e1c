// A play request: the track is shown at once (its title once it is heard, while a track from
// before still sounds), its files (its stems, else its file) open on a worker and it starts once
// they are open, unless a later request overtook it. Also the waveform scan and
// the lengths that decoding a file tells.

#include "core/TrackRepository.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"
#include "playback/WaveformLoader.h"

#include <QFileInfo>
#include <QScopedValueRollback>
#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::forEachEngine;
using coordinator::logLine;

namespace {

// A file's engine pauses through its player node.
void pausePlayer(AudioEngine& engine)
{
    engine.player().pause();
}

void pausePlayer(StemPlayer& player)
{
    player.pause();
}

} // namespace

// --- Play requests ---

void PlaybackCoordinator::play(const Track& track)
{
    playTrack(track, std::nullopt);
}

void PlaybackCoordinator::play(const Track& track, double fadeIn)
{
    playTrack(track, fadeIn);
}

void PlaybackCoordinator::playTrack(const Track& track, std::optional<double> fadeIn)
{
    stopForNewRequest();
    startWaveform(track);
    // One look serves the request for stems and the opening.
    const std::optional<Stems> found = stems(track);
    requestStemsIfNeeded(track, found.has_value());
    currentTrack_ = track;
    updateNowPlaying();
    beginOpeningTrack({QUuid::createUuid(), track.sourcePath.localPath(), track.title,
                          found.has_value(), fadeIn, 0},
        found);
}

void PlaybackCoordinator::play(const QString& path, const std::optional<QString>& title)
{
    stopForNewRequest();
    currentTrack_.reset();
    updateNowPlaying();
    assignWaveform({});
    loadWaveform({std::nullopt, path}, ++waveformToken_);
    beginOpeningTrack({QUuid::createUuid(), path, title, false, std::nullopt}, std::nullopt);
}

void PlaybackCoordinator::stopForNewRequest()
{
    // Settled before the request asks the database or the disk anything: the audio goes on
    // meanwhile, and a track that still waits for its lead would be heard once the lead has
    // passed, so what is not heard yet stops. What is heard plays on while the new track opens,
    // so that the new one follows it without a hole (handOver), but it no longer ends, and so
    // never moves the queue on. The render thread takes all of it at once.
    AudioGraph::Batch batch(graph_);
    settleForNewTrack();
    // What a hand-over still lets sound waits for the newest track.
    steps_.cancel(handOverWatch_);
    handOverWatch_ = {};
    forEachEngine(*this, [](PlaybackEngine& engine) { engine.supersede(); });
}

void PlaybackCoordinator::handOver(PlaybackEngine& starting)
{
    // The engine that starts replaces its own old sound on its voice; the others fade theirs out
    // once it is heard. A start is heard late when its audio is slow to decode (a busy machine) or
    // its stems' lead has to pass, and a fade timed from the press would leave a hole before it.
    steps_.cancel(handOverWatch_);
    handOverWatch_ = {};
    bool othersSuperseded = false;
    forEachEngine(*this, [&](const PlaybackEngine& engine) {
        othersSuperseded = othersSuperseded || (&engine != &starting && engine.isSuperseded());
    });
    // Where the start replaces the old sound on its own voice, that sound is heard until the
    // new one begins there.
    if (!othersSuperseded && !shownOnceHeard_)
        return;
    const double giveUpAt = steps_.now() + kHandOverPatience;
    const auto fadeOthers = [this, starting = &starting, giveUpAt] {
        if (!starting->isHeard() && steps_.now() < giveUpAt)
            return;
        steps_.cancel(handOverWatch_);
        handOverWatch_ = {};
        showRequestedTrack();
        forEachEngine(*this, [starting](PlaybackEngine& engine) {
            if (&engine != starting)
                engine.fadeOutSuperseded(kHandOverFade);
        });
    };
    handOverWatch_ = steps_.every(kHandOverLook, fadeOthers);
}

bool PlaybackCoordinator::somethingFromBeforeSounds()
{
    bool sounds = false;
    forEachEngine(
        *this, [&](const PlaybackEngine& engine) { sounds = sounds || engine.isSuperseded(); });
    return sounds;
}

void PlaybackCoordinator::showTitleOnceHeard(std::optional<QString> title)
{
    // A track that still sounds from before is what the teacher hears until the new one comes:
    // a busy machine can take half a second to open and start four stems, and a title that
    // switched at the press would name the wrong music all that while.
    if (!somethingFromBeforeSounds() || !hasTrack_) {
        assignCurrentTitle(std::move(title));
        setPosition(0);
        return;
    }
    shownOnceHeard_ = ShownOnceHeard{std::move(title), currentPosition_, steps_.now(),
        isPlaying_ ? static_cast<double>(engineRate(playbackSpeed_)) : 0.0};
}

void PlaybackCoordinator::showRequestedTrack()
{
    if (!shownOnceHeard_)
        return;
    std::optional<QString> title = std::move(shownOnceHeard_->title);
    assignCurrentTitle(std::move(title));
    if (const phase::OpeningTrack* opening = phaseAs<phase::OpeningTrack>())
        setPosition(opening->startFraction * duration_);
    else
        setPosition(cappedToDuration(activeEngine().currentTime()));
}

void PlaybackCoordinator::startWaveform(const Track& track)
{
    assignWaveform({});
    loadWaveform({track.id, track.sourcePath.localPath()}, ++waveformToken_);
}

void PlaybackCoordinator::requestStemsIfNeeded(const Track& track, bool hasStems)
{
    if (track.drmProtected || track.isCloud)
        return;
    if (!hasStems && onWantStems)
        onWantStems(track);
}

std::optional<Stems> PlaybackCoordinator::stems(const Track& track) const
{
    // Asked on every press and at every arming of a transition: it must wait for neither the
    // database nor the disk. Stem files that went from the disk show when they are opened.
    if (unopenedStems_.contains(track.id))
        return std::nullopt;
    try {
        if (storedStems)
            return storedStems(track.id);
        // Without the library (the offline render tool) there is no memory to ask.
        return repository_ ? repository_->stems(track.id) : std::nullopt;
    } catch (const std::exception& error) {
        logLine(u"Velvora: Stems von »"_s + track.title + u"« nicht abrufbar – "_s
            + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

std::optional<Stems> PlaybackCoordinator::stemsOnDisk(const Track& track) const
{
    std::optional<Stems> found = stems(track);
    if (found && !coordinator::stemFilesExist(*found))
        return std::nullopt;
    return found;
}

void PlaybackCoordinator::markStemsUnopened(const QUuid& trackId)
{
    // Tried once: each later press, transition or hold of the track takes its file at once.
    unopenedStems_.insert(trackId);
    refreshQueueHeadStems();
}

// --- The opening track ---

void PlaybackCoordinator::beginOpeningTrack(
    phase::OpeningTrack opening, const std::optional<Stems>& stems)
{
    // A failure stays reported while other tracks start: a run goes on past a track that cannot
    // be played, and an emptied report would close its alert unread. The alert clears it.
    enterPhase(opening);

    showTitleOnceHeard(opening.title ? *opening.title : QFileInfo(opening.path).completeBaseName());
    // The stored length until the file tells its own.
    assignDuration(currentTrack_ ? std::max(currentTrack_->duration, 0.0) : 0.0);
    assignHasTrack(true);
    assignIsPlaying(true);

    if (!stems) {
        openTrackFile(opening);
        return;
    }
    openStems(*stems, [this, token = opening.token](StemOpening& opened) {
        const phase::OpeningTrack* waiting = phaseWithToken<phase::OpeningTrack>(token);
        if (!waiting)
            return;
        const std::optional<QString> failure
            = opened.loadWith([this](StemPlayer::OpenedStems&& stems) {
                  // A player still sounding from before fades out under the new stems rather
                  // than stop on its voice where they begin (stems begin with their encoder's
                  // silence).
                  if (host_.active().isSuperseded() && !host_.standby().isSuperseded())
                      host_.swap();
                  host_.active().load(std::move(stems));
              });
        if (!failure) {
            startStems(*waiting);
            return;
        }
        logLine(u"Velvora: Stems laden fehlgeschlagen – "_s + *failure);
        // Only a track opens with stems, and the request that began this opening set it.
        markStemsUnopened(currentTrack_->id);
        // Files that are gone are made anew; files that are there but unreadable are left alone.
        if (opened.filesGone)
            requestStemsIfNeeded(*currentTrack_, false);
        phase::OpeningTrack file = *waiting;
        file.stems = false;
        enterPhase(file);
        openTrackFile(file);
    });
}

void PlaybackCoordinator::openTrackFile(const phase::OpeningTrack& opening)
{
    openFile(opening.path, [this, token = opening.token](FileOpening& opened) {
        const phase::OpeningTrack* waiting = phaseWithToken<phase::OpeningTrack>(token);
        if (!waiting)
            return;
        // As with stems: the engine still sounding from before fades out under the new file.
        if (singleEngine_->isSuperseded() && !secondaryEngine_->isSuperseded())
            std::swap(singleEngine_, secondaryEngine_);
        if (const std::optional<AudioEngine::EngineError> error = opened.loadInto(*singleEngine_)) {
            failTrackOpening(*waiting, *error);
            return;
        }
        // The request that began this opening set the current track (none for a bare file).
        noteEngineFile(*singleEngine_,
            {currentTrack_ ? std::optional<QUuid>(currentTrack_->id) : std::nullopt,
                waiting->path});
        startFile(*waiting);
    });
}

void PlaybackCoordinator::startStems(phase::OpeningTrack opening)
{
    enterPhase(phase::None{});
    trackEnd_ = {};
    assignUsingStems(true);
    reapplyStemMix();

    StemPlayer& active = host_.active();
    AudioGraph::Batch batch(graph_);
    handOver(active);
    // A fade left running on this player (a hand-off's fade-out, a move into the ambient mix)
    // would carry on into the new track and silence it.
    automation_.cancelObject(&active);
    active.setCrossfadeGain(1.0f);
    active.setRate(engineRate(playbackSpeed_));
    // Stems decode to a little more than their song; they end where the song does.
    if (currentTrack_)
        active.setSongDuration(lastScan_ && lastScan_->path == opening.path
                ? lastScan_->seconds
                : currentTrack_->duration);
    assignDuration(active.duration());
    startLoaded(active, opening);
    prepareController();
    updateNextTitle();

    if (currentTrack_) {
        if (const std::optional<Stems> found = stems(*currentTrack_)) {
            lastAmbientStems_ = found;
            lastAmbientRegion_ = ambientRegion();
        }
    }
}

void PlaybackCoordinator::startFile(phase::OpeningTrack opening)
{
    enterPhase(phase::None{});
    trackEnd_ = {};
    assignUsingStems(false);
    AudioGraph::Batch batch(graph_);
    handOver(*singleEngine_);
    automation_.cancelObject(singleEngine_.get()); // see startStems
    singleEngine_->setCrossfadeGain(1.0f);
    singleEngine_->setRate(engineRate(playbackSpeed_));
    assignDuration(singleEngine_->duration());
    controller_.disarm(); // a file track arms no ambient cue
    startLoaded(*singleEngine_, opening);
    updateNextTitle();
}

void PlaybackCoordinator::startLoaded(PlaybackEngine& engine, const phase::OpeningTrack& opening)
{
    AudioGraph::Batch batch(graph_);
    engine.play();
    // While the track before is still heard, its position stays shown (showRequestedTrack).
    const bool shown = !shownOnceHeard_;
    if (shown)
        setPosition(0);
    if (opening.startFraction > 0) {
        const double t = opening.startFraction * engine.duration();
        engine.seek(t);
        if (shown)
            setPosition(t);
    }
    // Paused while it opened: it waits at its start for play.
    if (!isPlaying_)
        pauseEngines();
    if (opening.fadeIn) {
        engine.setCrossfadeGain(0.0f);
        engine.fade(1.0f, *opening.fadeIn);
    }
}

void PlaybackCoordinator::failTrackOpening(
    phase::OpeningTrack opening, const AudioEngine::EngineError& error)
{
    enterPhase(phase::None{});
    // What played before the request stops with it.
    {
        AudioGraph::Batch batch(graph_);
        forEachEngine(*this, [](PlaybackEngine& engine) { engine.stop(); });
    }
    showPlaybackError(coordinator::playbackFailure(
        opening.title ? *opening.title : QFileInfo(opening.path).fileName(), error));
    // A run passes over a track that cannot be played: the next queued one takes its place.
    if (profile_.queueMode && !queue_.isEmpty())
        advanceQueue();
}

void PlaybackCoordinator::pauseEngines()
{
    forEachEngine(*this, [](auto& engine) { pausePlayer(engine); });
}

void PlaybackCoordinator::showPlaybackError(const QString& error)
{
    assignHasTrack(false);
    assignIsPlaying(false);
    assignCurrentTitle(std::nullopt);
    assignDuration(0);
    // Without a track the tick no longer moves the position: the one of the track before would
    // stand beside "no track" for good.
    setPosition(0);
    assignWaveform({});
    setPlaybackError(error);
}

void PlaybackCoordinator::updateNowPlaying()
{
    currentTrackID_ = currentTrack_ ? std::optional<QUuid>(currentTrack_->id) : std::nullopt;
    emit currentTrackIDChanged();
    currentArtwork_ = currentTrack_ ? currentTrack_->artworkPath : std::nullopt;
    emit currentArtworkChanged();
    currentBPM_ = currentTrack_ ? currentTrack_->bpm : std::nullopt;
    emit currentBPMChanged();
    if (!suppressTempoRecompute_)
        recomputeTempo();
}

// --- Files opened away from the main thread ---

template <typename Outcome>
void PlaybackCoordinator::openOnWorker(
    std::function<Outcome()> open, std::function<void(Outcome&)> then)
{
    fileOpenRunner_(
        [open = std::move(open), then = std::move(then), inbox = inbox_, runner = fileOpenRunner_] {
            auto outcome = std::make_shared<Outcome>(open());
            inbox->post([then, runner, outcome]() mutable {
                then(*outcome);
                // Files nobody took (a request overtook this one) are closed on the worker: closing
                // can wait on the disk as long as opening.
                if (outcome->holdsFiles())
                    runner([left = std::move(outcome)] {});
            });
        });
}

void PlaybackCoordinator::openStems(const Stems& stems, std::function<void(StemOpening&)> then)
{
    openOnWorker<StemOpening>(
        [stems, rate = graph_.sampleRate(), opener = stemOpener_] {
            StemOpening opened;
            try {
                opened.stems = opener(stems, rate);
            } catch (const std::exception& error) {
                opened.error = QString::fromUtf8(error.what());
            } catch (...) {
                opened.error = u"unbekannter Fehler"_s;
            }
            if (!opened.stems)
                opened.filesGone = !coordinator::stemFilesExist(stems);
            return opened;
        },
        std::move(then));
}

void PlaybackCoordinator::openFile(const QString& path, std::function<void(FileOpening&)> then)
{
    openOnWorker<FileOpening>(
        [path, rate = graph_.sampleRate(), opener = fileOpener_] {
            FileOpening opened;
            try {
                opened.file = opener(path, rate);
            } catch (const AudioEngine::EngineError& error) {
                opened.error = error;
            } catch (const std::exception& error) {
                opened.error = AudioEngine::EngineError::fileLoadFailed(error.what());
            } catch (...) {
                opened.error = AudioEngine::EngineError::fileLoadFailed("unbekannter Fehler");
            }
            return opened;
        },
        std::move(then));
}

// --- The waveform and the decoded lengths ---

void PlaybackCoordinator::loadWaveform(const DecodedFile& file, std::int64_t token)
{
    backgroundRunner_([file, token, inbox = inbox_, cancelled = scansCancelled_, this] {
        double decodedSeconds = -1; // stays negative when the scan learnt no length
        std::vector<float> peaks
            = loadSamples(file.path, waveformBuckets, cancelled.get(), &decodedSeconds);
        inbox->post([this, file, token, decodedSeconds, peaks = std::move(peaks)]() mutable {
            // The length is the file's, so it is told even when another track has started since:
            // a short track may have ended, and the queue moved on, before its scan was done.
            if (decodedSeconds >= 0) {
                reportDecodedDuration(file, decodedSeconds);
                takeScannedDuration(file.path, decodedSeconds);
            }
            if (token == waveformToken_)
                assignWaveform(std::move(peaks));
        });
    });
}

void PlaybackCoordinator::handleEngineDurationChanged(PlaybackEngine& engine)
{
    // While a track opens, the engines still hold what played before it.
    if (!hasTrack_ || &engine != &activeEngine() || inPhase<phase::OpeningTrack>())
        return;
    assignDuration(engine.duration());
}

void PlaybackCoordinator::handleFileDurationChanged(AudioEngine& engine)
{
    // A stem's length is not quite the file's; only the file itself tells that.
    if (const auto held = engineFiles_.constFind(&engine); held != engineFiles_.cend())
        reportDecodedDuration(*held, engine.duration());
    handleEngineDurationChanged(engine);
}

void PlaybackCoordinator::takeScannedDuration(const QString& path, double seconds)
{
    // Nothing decoded is no length an engine that opened the file could go by.
    if (!(seconds > 0) || path.isEmpty())
        return;
    lastScan_ = ScannedLength{path, seconds};
    for (AudioEngine* engine : {singleEngine_.get(), secondaryEngine_.get()}) {
        const auto held = engineFiles_.constFind(engine);
        if (held == engineFiles_.cend() || held->path != path)
            continue;
        engine->setDecodedDuration(seconds);
        handleEngineDurationChanged(*engine);
    }
    // The stems of the song end where its decode does (an opening takes lastScan_ itself).
    if (usingStems_ && currentTrack_ && currentTrack_->sourcePath.localPath() == path
        && !inPhase<phase::OpeningTrack>())
        host_.active().setSongDuration(seconds);
}

void PlaybackCoordinator::noteEngineFile(AudioEngine& engine, DecodedFile file)
{
    if (lastScan_ && lastScan_->path == file.path)
        engine.setDecodedDuration(lastScan_->seconds);
    engineFiles_.insert(&engine, std::move(file));
}

void PlaybackCoordinator::reportDecodedDuration(const DecodedFile& file, double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0 || file.path.isEmpty())
        return;
    if (file.trackID) {
        if (onDurationDecoded)
            onDurationDecoded(*file.trackID, seconds);
    } else if (onFileDurationDecoded) {
        onFileDurationDecoded(file.path, seconds);
    }
}

} // namespace velvora
