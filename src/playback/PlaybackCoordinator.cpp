#include "playback/PlaybackCoordinator.h"

#include "core/TempoMatch.h"
#include "core/TrackRepository.h"
#include "platform/system/SystemVolume.h"
#include "playback/ParameterAutomation.h"
#include "playback/WaveformLoader.h"

#include <QDebug>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

namespace velvora {

using namespace Qt::StringLiterals;

namespace {

// The nearest single-precision values, as the settings store them.
constexpr float kLowerRate = 0.85f;
constexpr float kUpperRate = 1.15f;

// The time-pitch units accept 0.5 ... 1.5; the engines clamp as well, but the coordinator passes
// the clamped value so every engine gets the same number.
float engineRate(float speed)
{
    return std::clamp(speed, 0.5f, 1.5f);
}

double roundHalfAway(double value)
{
    return std::round(value);
}

void logLine(const QString& line)
{
    qWarning().noquote() << line;
}

void logFailedScan(const char* reason) noexcept
{
    try {
        logLine(u"Velvora: Wellenform-Analyse fehlgeschlagen – "_s + QString::fromUtf8(reason));
    } catch (...) {
        // Out of memory even for the message: the empty waveform is all that shows.
    }
}

void runOnWorkerPool(std::function<void()> job)
{
    QThreadPool::globalInstance()->start([job = std::move(job)] {
        // The scan is background work: it must not compete with the audio or the interface.
        QThread* thread = QThread::currentThread();
        // A pool thread that was never given a priority reports InheritPriority, which Qt
        // refuses to set again: it goes back to normal.
        const QThread::Priority previous = thread->priority() == QThread::InheritPriority
            ? QThread::NormalPriority
            : thread->priority();
        thread->setPriority(QThread::LowPriority);
        // The pool rethrows what escapes a job, which ends the program; a failed scan only
        // leaves the waveform empty.
        try {
            job();
        } catch (const std::exception& error) {
            logFailedScan(error.what());
        } catch (...) {
            logFailedScan("unbekannter Fehler");
        }
        thread->setPriority(previous);
    });
}

} // namespace

struct PlaybackCoordinator::Inbox {
    std::mutex mutex;
    ScopedSteps* steps = nullptr; // null once the coordinator is going

    void post(std::function<void()> task)
    {
        std::lock_guard lock(mutex);
        if (steps)
            steps->post(std::move(task));
    }
};

PlaybackCoordinator::PlaybackCoordinator(AudioGraph& graph, Scheduler& scheduler,
    ParameterAutomation& automation, SystemVolume& systemVolume, TrackRepository* repository,
    QObject* parent)
    : QObject(parent)
    , graph_(graph)
    , automation_(automation)
    , systemVolume_(systemVolume)
    , repository_(repository)
    , steps_(scheduler)
    , singleEngine_(
          std::make_unique<AudioEngine>(graph, AudioGraph::VoiceId::single, scheduler, automation))
    , secondaryEngine_(std::make_unique<AudioEngine>(
          graph, AudioGraph::VoiceId::secondary, scheduler, automation))
    , host_(graph, scheduler, automation)
    , bedPlayer_(graph, AudioGraph::VoiceId::bed, scheduler, automation)
    , controller_(CrossfadeProfile{})
    , inbox_(std::make_shared<Inbox>())
    , scansCancelled_(std::make_shared<std::atomic<bool>>(false))
    , backgroundRunner_(runOnWorkerPool)
    , fileOpenPool_(std::make_unique<QThreadPool>())
    , stemOpener_(&StemPlayer::open)
    , fileOpener_(&AudioEngine::open)
{
    inbox_->steps = &steps_;
    // A pool of its own: a start or a transition waits for these, and must not queue behind
    // library work and waveform scans on the shared pool.
    fileOpenPool_->setMaxThreadCount(2);
    fileOpenRunner_
        = [pool = fileOpenPool_.get()](std::function<void()> job) { pool->start(std::move(job)); };

    std::optional<TrackRepository::PlaybackSettings> settings;
    if (repository_) {
        try {
            settings = repository_->database().dbQueue().read(
                [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
        } catch (const std::exception&) {
            settings.reset(); // the defaults stand in for an unreadable row
        }
    }

    controller_.profile = settings ? settings->profile : CrossfadeProfile{};

    // The engines outlive none of this object's state, so their reports may use `this`.
    singleEngine_->onPlaybackFinished = [this] { handleSingleEngineFinished(); };
    secondaryEngine_->onPlaybackFinished = [this] { handleSingleEngineFinished(); };
    host_.playerA.onPlaybackFinished = [this] { handleStemPlayerFinished(); };
    host_.playerB.onPlaybackFinished = [this] { handleStemPlayerFinished(); };
    for (AudioEngine* engine : {singleEngine_.get(), secondaryEngine_.get()})
        engine->onDurationChanged = [this, engine] { handleFileDurationChanged(*engine); };
    for (StemPlayer* player : {&host_.playerA, &host_.playerB})
        player->onDurationChanged = [this, player] { handleEngineDurationChanged(*player); };
    controller_.callbacks
        = CrossfadeController::Callbacks{[this] { handleBeginAmbient(); }, [] {}, [] {}};

    // Each of these saves the row with the values set so far, as every start does.
    setProfile(settings ? settings->profile : CrossfadeProfile{});
    setTargetBPMEnabled(settings ? settings->targetBPMEnabled : false);
    setTargetBPM(settings ? settings->targetBPM : 0.0);
    setPlaybackSpeed(settings && targetBPMEnabled_
            ? std::clamp(static_cast<float>(settings->defaultSpeed), kLowerRate, kUpperRate)
            : 1.0f);

    // The reading arrives later (the sound server is asked off the main thread); it is shown
    // without being written back.
    systemVolume_.read([inbox = inbox_, this](std::optional<float> volume) {
        inbox->post([this, volume] { applyReadVolume(volume); });
    });

    startPositionTimer();
}

PlaybackCoordinator::~PlaybackCoordinator()
{
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->steps = nullptr;
    }
    scansCancelled_->store(true);
    automation_.cancelObject(this);
}

PlaybackEngine& PlaybackCoordinator::activeEngine() noexcept
{
    if (usingStems_)
        return host_.active();
    return *singleEngine_;
}

// --- Observable fields ---

void PlaybackCoordinator::assignCurrentTitle(std::optional<QString> title)
{
    currentTitle_ = std::move(title);
    emit currentTitleChanged();
}

void PlaybackCoordinator::assignHasTrack(bool value)
{
    hasTrack_ = value;
    emit hasTrackChanged();
}

void PlaybackCoordinator::assignIsPlaying(bool value)
{
    isPlaying_ = value;
    emit isPlayingChanged();
}

void PlaybackCoordinator::assignDuration(double seconds)
{
    duration_ = seconds;
    emit durationChanged();
}

void PlaybackCoordinator::assignUsingStems(bool value)
{
    usingStems_ = value;
    emit usingStemsChanged();
}

void PlaybackCoordinator::assignInAmbientBridge(bool value)
{
    inAmbientBridge_ = value;
    emit inAmbientBridgeChanged();
}

void PlaybackCoordinator::assignHoldingAmbient(bool value)
{
    holdingAmbient_ = value;
    emit holdingAmbientChanged();
}

void PlaybackCoordinator::assignWaveform(std::vector<float> peaks)
{
    waveform_ = std::move(peaks);
    emit waveformChanged();
}

void PlaybackCoordinator::assignPlaybackSpeed(float speed)
{
    playbackSpeed_ = speed;
    emit playbackSpeedChanged();
}

void PlaybackCoordinator::assignAwaitingSingleResume(bool value)
{
    awaitingSingleResume_ = value;
    emit awaitingSingleResumeChanged();
}

void PlaybackCoordinator::setQueue(const QList<Track>& queue)
{
    queue_ = queue;
    refreshQueueHeadStems();
    emit queueChanged();
}

void PlaybackCoordinator::setPlaybackError(const std::optional<QString>& error)
{
    playbackError_ = error;
    emit playbackErrorChanged();
}

void PlaybackCoordinator::setProfile(const CrossfadeProfile& profile)
{
    profile_ = profile;
    emit profileChanged();
    controller_.profile = profile_;
    saveSettings();
}

bool PlaybackCoordinator::systemVolumeAvailable() const noexcept
{
    return systemVolume_.isAvailable();
}

void PlaybackCoordinator::setMasterVolume(float volume)
{
    masterVolume_ = volume;
    emit masterVolumeChanged();
    if (suppressVolumeWrite_)
        return;
    volumeAssigned_ = true;
    systemVolume_.write(systemVolumePercent(masterVolume_));
}

void PlaybackCoordinator::applyReadVolume(std::optional<float> volume)
{
    // A slider movement before the reading arrived has already set the system; the reading is
    // older than that and must not move the slider back.
    if (volumeAssigned_)
        return;
    const QScopedValueRollback noWrite(suppressVolumeWrite_, true);
    setMasterVolume(volume.value_or(1.0f));
}

void PlaybackCoordinator::setPlaybackSpeed(float speed)
{
    assignPlaybackSpeed(speed);
    applySpeed();
    saveSettings();
}

void PlaybackCoordinator::setTargetBPMEnabled(bool enabled)
{
    targetBPMEnabled_ = enabled;
    emit targetBPMEnabledChanged();
    recomputeTempo();
    saveSettings();
}

void PlaybackCoordinator::setTargetBPM(double bpm)
{
    targetBPM_ = bpm;
    emit targetBPMChanged();
    recomputeTempo();
    saveSettings();
}

void PlaybackCoordinator::setStemSwitch(
    bool& field, bool value, StemPlayer::Stem stem, void (PlaybackCoordinator::*changed)())
{
    field = value;
    emit(this->*changed)();
    if (usingStems_)
        host_.active().setStemVolume(stem, value ? 1.0f : 0.0f);
}

void PlaybackCoordinator::setDrumsEnabled(bool enabled)
{
    setStemSwitch(
        drumsEnabled_, enabled, StemPlayer::Stem::drums, &PlaybackCoordinator::drumsEnabledChanged);
}

void PlaybackCoordinator::setBassEnabled(bool enabled)
{
    setStemSwitch(
        bassEnabled_, enabled, StemPlayer::Stem::bass, &PlaybackCoordinator::bassEnabledChanged);
}

void PlaybackCoordinator::setVocalsEnabled(bool enabled)
{
    setStemSwitch(vocalsEnabled_, enabled, StemPlayer::Stem::vocals,
        &PlaybackCoordinator::vocalsEnabledChanged);
}

void PlaybackCoordinator::setAmbient(bool ambient)
{
    isAmbient_ = ambient;
    emit isAmbientChanged();
    applyAmbientMode();
}

// --- Playing ---

void PlaybackCoordinator::play(const Track& track)
{
    playTrack(track, std::nullopt);
}

void PlaybackCoordinator::playTrack(const Track& track, std::optional<double> fadeIn)
{
    stopForNewRequest();
    startWaveform(track);
    requestStemsIfNeeded(track);
    currentTrack_ = track;
    updateNowPlaying();
    const std::optional<Stems> found = stems(track);
    beginOpeningTrack(
        {QUuid::createUuid(), track.sourcePath.localPath(), track.title, found.has_value(), fadeIn},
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
    // Whatever sounded stops before the request asks the database or the disk anything: the
    // audio goes on meanwhile, and a track that still waits for its lead would be heard once the
    // lead has passed. The newest request wins, and the old track must not go on (or end, and move
    // the queue on) while the new one opens. The render thread takes all of it at once.
    AudioGraph::Batch batch(graph_);
    settleTransition(Interruption::replace);
    singleEngine_->stop();
    secondaryEngine_->stop();
    host_.playerA.stop();
    host_.playerB.stop();
}

void PlaybackCoordinator::startWaveform(const Track& track)
{
    assignWaveform({});
    loadWaveform({track.id, track.sourcePath.localPath()}, ++waveformToken_);
}

void PlaybackCoordinator::requestStemsIfNeeded(const Track& track)
{
    if (track.drmProtected || track.isCloud)
        return;
    if (!stems(track) && onWantStems)
        onWantStems(track);
}

std::optional<Stems> PlaybackCoordinator::stems(const Track& track) const
{
    if (!repository_)
        return std::nullopt;
    std::optional<Stems> found;
    try {
        found = repository_->stems(track.id);
    } catch (const std::exception&) {
        return std::nullopt; // a failed lookup counts as none
    }
    if (!found)
        return std::nullopt;
    for (const Location* file :
        {&found->drumsURL, &found->bassURL, &found->vocalsURL, &found->otherURL}) {
        if (!file->isLocalFile() || !QFileInfo::exists(file->localPath()))
            return std::nullopt;
    }
    return found;
}

void PlaybackCoordinator::beginOpeningTrack(
    phase::OpeningTrack opening, const std::optional<Stems>& stems)
{
    setPlaybackError(std::nullopt);
    enterPhase(opening);

    assignCurrentTitle(opening.title ? *opening.title : QFileInfo(opening.path).completeBaseName());
    // The stored length until the file tells its own.
    assignDuration(currentTrack_ ? std::max(currentTrack_->duration, 0.0) : 0.0);
    setPosition(0);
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
        const std::optional<QString> failure = opened.loadWith(
            [this](StemPlayer::OpenedStems&& stems) { host_.active().load(std::move(stems)); });
        if (!failure) {
            startStems(*waiting);
            return;
        }
        logLine(u"Velvora: Stems laden fehlgeschlagen – "_s + *failure);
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
        if (const std::optional<AudioEngine::EngineError> error = opened.loadInto(*singleEngine_)) {
            failTrackOpening(*waiting, *error);
            return;
        }
        // The request that began this opening set the current track (none for a bare file).
        engineFiles_.insert(singleEngine_.get(),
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
    // A fade left running on this player (a hand-off's fade-out, a move into the ambient mix)
    // would carry on into the new track and silence it.
    automation_.cancelObject(&active);
    active.setCrossfadeGain(1.0f);
    active.setRate(engineRate(playbackSpeed_));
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
    automation_.cancelObject(singleEngine_.get()); // see startStems
    singleEngine_->setCrossfadeGain(1.0f);
    singleEngine_->setRate(engineRate(playbackSpeed_));
    assignDuration(singleEngine_->duration());
    controller_.hasNext = false; // a file track arms no ambient cue
    startLoaded(*singleEngine_, opening);
    updateNextTitle();
}

void PlaybackCoordinator::startLoaded(PlaybackEngine& engine, const phase::OpeningTrack& opening)
{
    AudioGraph::Batch batch(graph_);
    engine.play();
    setPosition(0);
    if (opening.startFraction > 0) {
        const double t = opening.startFraction * engine.duration();
        engine.seek(t);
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
    const QString name = opening.title ? *opening.title : QFileInfo(opening.path).fileName();
    if (error.kind() == AudioEngine::EngineError::Kind::drmProtected) {
        showPlaybackError(name,
            u"ist DRM-geschützt (iTunes-Store-Kauf oder Apple-Music-Titel) und lässt sich in "
            u"keiner Dritt-App abspielen. Wähle einen MP3-/M4A-/WAV-Titel oder importiere "
            u"eine eigene Datei."_s);
    } else {
        const QString description = QString::fromUtf8(error.underlying());
        logLine(u"Velvora: Laden fehlgeschlagen – "_s + description);
        showPlaybackError(name,
            u"kann nicht abgespielt werden – das Format wird nicht unterstützt. ("_s + description
                + u')');
    }
    // A run passes over a track that cannot be played: the next queued one takes its place.
    if (profile_.queueMode && !queue_.isEmpty())
        advanceQueue();
}

void PlaybackCoordinator::pauseEngines()
{
    singleEngine_->player().pause();
    secondaryEngine_->player().pause();
    host_.playerA.pause();
    host_.playerB.pause();
}

void PlaybackCoordinator::showPlaybackError(const QString& name, const QString& message)
{
    assignHasTrack(false);
    assignIsPlaying(false);
    assignCurrentTitle(std::nullopt);
    assignDuration(0);
    assignWaveform({});
    setPlaybackError(u"»"_s + name + u"« "_s + message);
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

void PlaybackCoordinator::loadWaveform(const DecodedFile& file, std::int64_t token)
{
    backgroundRunner_([file, token, inbox = inbox_, cancelled = scansCancelled_, this] {
        double decodedSeconds = -1; // stays negative when the scan learnt no length
        std::vector<float> peaks
            = loadSamples(file.path, waveformBuckets, cancelled.get(), &decodedSeconds);
        inbox->post([this, file, token, decodedSeconds, peaks = std::move(peaks)]() mutable {
            // The length is the file's, so it is told even when another track has started since:
            // a short track may have ended, and the queue moved on, before its scan was done.
            if (decodedSeconds >= 0)
                reportDecodedDuration(file, decodedSeconds);
            if (token == waveformToken_)
                assignWaveform(std::move(peaks));
        });
    });
}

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

bool PlaybackCoordinator::StemOpening::holdsFiles() const noexcept
{
    return stems
        && std::any_of(stems->decoders.begin(), stems->decoders.end(),
            [](const std::unique_ptr<AudioDecoder>& decoder) { return decoder != nullptr; });
}

std::optional<AudioEngine::EngineError> PlaybackCoordinator::FileOpening::loadInto(
    AudioEngine& engine)
{
    if (!file)
        return error;
    try {
        engine.load(std::move(*file));
    } catch (const AudioEngine::EngineError& failure) {
        return failure;
    }
    return std::nullopt;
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

void PlaybackCoordinator::togglePlayPause()
{
    if (!hasTrack_)
        return;
    if (isPlaying_) {
        settleTransition(Interruption::halt);
        pauseEngines();
        assignIsPlaying(false);
        return;
    }
    if (inPhase<phase::OpeningTrack>()) {
        assignIsPlaying(true); // it starts once its files are open
        return;
    }
    if (inPhase<phase::SinglePause>()) {
        continueAfterSinglePause(); // play acts as "Weiter"
        return;
    }
    if (inPhase<phase::ParkedAtEnd>()) {
        continueFromParked();
        return;
    }
    // An engine that played to its end starts its file again; that new pass ends once more, or
    // the once-per-track end would keep a replayed track from ever finishing its run.
    if (trackEnd_.handled && duration_ > 0 && currentPosition_ >= duration_ - 0.05)
        trackEnd_ = trackEnd_.rewound();
    activeEngine().resume();
    assignIsPlaying(true);
}

void PlaybackCoordinator::stop()
{
    settleTransition(Interruption::halt);
    pauseEngines();
    assignIsPlaying(false);
}

void PlaybackCoordinator::seek(double fraction)
{
    if (!hasTrack_ || !(duration_ > 0) || std::isnan(fraction))
        return;
    // A loop sounds in place of the track, or one track crossfades into another: the track's own
    // timeline is not what is heard.
    if (inPhase<phase::HoldCrossfade>() || inPhase<phase::Holding>()
        || inPhase<phase::OpeningIncoming>() || inPhase<phase::LoopCrossfade>()
        || inPhase<phase::BridgeAlone>())
        return;
    if (phase::OpeningTrack* opening = phaseAs<phase::OpeningTrack>()) {
        // The track has no timeline of its own yet: it starts there once it is open.
        opening->startFraction = std::clamp(fraction, 0.0, 1.0);
        setPosition(opening->startFraction * duration_);
        assignIsPlaying(true);
        return;
    }
    undoTrackEndMove();
    if (inPhase<phase::SinglePause>())
        leaveSinglePause();
    else if (inPhase<phase::ParkedAtEnd>())
        enterPhase(phase::None{}); // the ended track is the active player again
    const double f = std::max(std::min(fraction, 1.0), 0.0);
    const double t = f * duration_;
    activeEngine().seek(t);
    setPosition(t);
    trackEnd_ = trackEnd_.rewound();
    assignInAmbientBridge(false);
    if (usingStems_)
        prepareController();
    assignIsPlaying(true);
}

void PlaybackCoordinator::reloadCurrentTrack(const QUuid& trackId)
{
    if (!currentTrack_ || currentTrack_->id != trackId || !repository_)
        return;
    std::optional<Track> fresh;
    try {
        fresh = repository_->track(trackId);
    } catch (const std::exception&) {
        return;
    }
    if (!fresh)
        return;
    const QScopedValueRollback keepTempo(suppressTempoRecompute_, true);
    currentTrack_ = std::move(fresh);
    updateNowPlaying();
}

void PlaybackCoordinator::stopTransitions()
{
    settleTransition(Interruption::halt);
}

// --- Tempo and settings ---

void PlaybackCoordinator::recomputeTempo()
{
    if (targetBPMEnabled_ && currentBPM_ && *currentBPM_ > 0) {
        const double bpm = *currentBPM_;
        if (targetBPM_ > 0) {
            assignPlaybackSpeed(matchTempo(bpm, targetBPM_, kLowerRate, kUpperRate).rate);
            applySpeed();
            saveSettings();
            return;
        }
        // The first known tempo becomes the target. A tempo that rounds to 0 would mean "no
        // target" again and recurse forever; it counts as no tempo instead.
        const double rounded = roundHalfAway(bpm);
        if (rounded > 0) {
            targetBPM_ = rounded;
            emit targetBPMChanged();
            recomputeTempo();
            saveSettings();
            return;
        }
    }
    if (playbackSpeed_ == 1.0f)
        return;
    assignPlaybackSpeed(1.0f);
    applySpeed();
    saveSettings();
}

void PlaybackCoordinator::applySpeed()
{
    // The bed keeps its own rate: it replays a loop at the tempo it was taken at.
    const float rate = engineRate(playbackSpeed_);
    singleEngine_->setRate(rate);
    secondaryEngine_->setRate(rate);
    host_.playerA.setRate(rate);
    host_.playerB.setRate(rate);
}

void PlaybackCoordinator::nudgeTargetBPM(float step)
{
    if (!targetBPMEnabled_ || !currentBPM_ || !(*currentBPM_ > 0))
        return;
    const double bpm = *currentBPM_;
    const double current = targetBPM_ > 0 ? targetBPM_ : bpm;
    const double octaves = current == bpm ? 0.0 : roundHalfAway(std::log2(current / bpm));
    const double folded = bpm * std::exp2(octaves);
    const double lo = roundHalfAway(folded * static_cast<double>(kLowerRate));
    const double hi = roundHalfAway(folded * static_cast<double>(kUpperRate));
    double next = current + (step < 0 ? -1.0 : 1.0);
    if (next <= lo)
        next = lo;
    if (hi < next)
        next = hi;
    targetBPM_ = next;
    emit targetBPMChanged();
    recomputeTempo();
    saveSettings();
}

void PlaybackCoordinator::saveSettings()
{
    if (!repository_)
        return;
    try {
        repository_->database().dbQueue().write([this](DatabaseConnection& db) {
            TrackRepository::savePlaybackSettings(
                db, profile_, static_cast<double>(playbackSpeed_), targetBPM_, targetBPMEnabled_);
        });
    } catch (const std::exception&) {
        // The values stay in memory; the next change tries again.
    }
}

// --- Tick, end and queue ---

void PlaybackCoordinator::startPositionTimer()
{
    if (positionTimer_ != TaskId{})
        steps_.cancel(positionTimer_);
    positionTimer_ = steps_.every(tickInterval, [this] { tick(); });
}

void PlaybackCoordinator::setPosition(double seconds)
{
    currentPosition_ = seconds;
    playhead_.setPosition(seconds);
}

void PlaybackCoordinator::tick()
{
    if (!hasTrack_ || inPhase<phase::OpeningTrack>())
        return;
    const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>();
    if (inPhase<phase::BridgeAlone>() || inPhase<phase::ParkedAtEnd>()
        || (opening && !opening->hold)) {
        setPosition(duration_);
        return;
    }
    const double t = activeEngine().currentTime();
    setPosition(duration_ > 0 ? std::min(duration_, t) : t);

    // A loop sounds in place of the track: the position stays within the loop.
    const phase::Holding* holding = phaseAs<phase::Holding>();
    const phase::HeldLoop* hold
        = holding ? &holding->hold : (opening && opening->hold ? &*opening->hold : nullptr);
    if (hold && isPlaying_ && duration_ > 0) {
        if (hold->atEnd) {
            setPosition(duration_);
        } else if (hold->loopLength > 0) {
            double r = std::fmod(t - hold->loopStart, hold->loopLength);
            if (r < 0)
                r += hold->loopLength;
            setPosition(hold->loopStart + r);
        }
        return;
    }

    if (transitioning() || volumeCrossfading() || !isPlaying_ || !(duration_ > 0))
        return;

    // The header claimed too little: nothing ends or fades at its claim, and once the real end
    // is known the total follows and all of this goes by it.
    if (activeEngine().playsPastDuration())
        return;

    if (profile_.danceSchoolMode) {
        danceSchoolTick(t);
        return;
    }

    // What a transition starts now sounds after what is already rendered: it goes by that.
    const double rendered = std::min(duration_, activeEngine().renderedTime());
    if (usingStems_)
        controller_.update(rendered);

    if (!volumeCrossfading() && !controller_.isArmed()
        && nextTransitionKind() == TransitionKind::volume) {
        const double lead = volumeCrossfadeLead(profile_);
        if (rendered >= duration_ - lead)
            startVolumeCrossfade(std::min(lead, std::max(0.5, duration_ - rendered)));
    }

    if (queue_.isEmpty() && !controller_.isArmed() && !volumeCrossfading()
        && !trackEnd_.approachingEndFired && currentPosition_ >= duration_ - 5.0) {
        trackEnd_.approachingEndFired = true;
        if (onApproachingEnd)
            onApproachingEnd();
    }

    if (controller_.isArmed() || volumeCrossfading() || trackEnd_.handled)
        return;
    if (currentPosition_ >= duration_ - 0.05) {
        trackEnd_.handled = true;
        trackEnded();
    }
}

void PlaybackCoordinator::handleSingleEngineFinished()
{
    if (volumeCrossfading() || inPhase<phase::SinglePause>())
        return;
    if (profile_.danceSchoolMode) {
        // The tick can miss the last 50 ms of a file; the file's own end is then the pause point,
        // or the lesson would hang in silence with the track still marked as playing.
        if (!usingStems_ && hasTrack_)
            pauseAtSingleEnd();
        return;
    }
    // The tick may have ended the track a moment before the file's own report arrives; one end
    // per track, or the run would finish twice.
    if (trackEnd_.handled)
        return;
    trackEnd_.handled = true;
    trackEnded();
}

void PlaybackCoordinator::handleStemPlayerFinished()
{
    if (!usingStems_)
        return;
    // Only plain playback, the end fade of dance-school mode and a bridge under the track let
    // a player's end through; the other phases own the players.
    if (inPhase<phase::BridgeUnderTrack>()) {
        mainEndedInBridge();
        return;
    }
    // The track ended before the files of its bridge or crossfade were open: it ends as it
    // would without them.
    if (inPhase<phase::OpeningBridgeBed>() || inPhase<phase::OpeningVolumeIncoming>())
        enterPhase(phase::None{});
    if (!inPhase<phase::None>() && !inPhase<phase::DanceSchoolFade>())
        return;
    if (profile_.danceSchoolMode) {
        // No bridge or hold took this end over (it could not start), so the lesson pauses here
        // and waits for "Weiter" instead of standing silent with nothing to press.
        if (hasTrack_)
            pauseAtSingleEnd();
        return;
    }
    if (trackEnd_.handled)
        return;
    trackEnd_.handled = true;
    trackEnded();
}

void PlaybackCoordinator::trackEnded()
{
    if (profile_.queueMode && !queue_.isEmpty()) {
        advanceQueue();
        return;
    }
    assignIsPlaying(false);
    setPosition(duration_);
    if (onRunFinished)
        onRunFinished();
}

void PlaybackCoordinator::advanceQueue()
{
    settleTransition(Interruption::replace);
    if (queue_.isEmpty())
        return;
    const Track next = queue_.takeFirst();
    refreshQueueHeadStems();
    emit queueChanged();
    updateNextTitle();
    play(next);
}

void PlaybackCoordinator::updateNextTitle()
{
    nextTitle_ = queue_.isEmpty() ? std::nullopt : std::optional<QString>(queue_.first().title);
    emit nextTitleChanged();
}

void PlaybackCoordinator::prepareController()
{
    controller_.duration = duration_;
    controller_.hasNext = nextTransitionKind() == TransitionKind::ambient;
    controller_.firedAmbient = false;
    controller_.firedPreload = false;
    controller_.firedComplete = false;
}

void PlaybackCoordinator::rearmTransition()
{
    // Called after a change of the queue or of a track's stems: the next track may have gained or
    // lost its stems.
    refreshQueueHeadStems();
    if (!usingStems_ || !hasTrack_)
        return;
    if (!inPhase<phase::None>() && !inPhase<phase::DanceSchoolFade>()
        && !inPhase<phase::SinglePause>())
        return;
    prepareController();
}

void PlaybackCoordinator::refreshQueueHeadStems()
{
    queueHeadHasStems_ = !queue_.isEmpty() && stems(queue_.first()).has_value();
}

std::optional<TransitionKind> PlaybackCoordinator::nextTransitionKind() const
{
    if (!profile_.queueMode || profile_.danceSchoolMode || queue_.isEmpty())
        return std::nullopt;
    const bool bothStems = usingStems_ && queueHeadHasStems_;
    return profile_.firstEnabledTransition(bothStems
            ? QList<TransitionKind>{TransitionKind::ambient, TransitionKind::volume,
                TransitionKind::sequential}
            : QList<TransitionKind>{TransitionKind::volume, TransitionKind::sequential});
}

} // namespace velvora
