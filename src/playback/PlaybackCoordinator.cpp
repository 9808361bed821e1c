// The coordinator's construction, its published fields and settings, and the tempo rule. The rest
// of the class lives beside it, one file per concern: PlaybackCoordinatorOpening.cpp (a play
// request and the files opened for it), PlaybackCoordinatorTick.cpp (the position and a track's
// end), PlaybackCoordinatorQueueFollow.cpp (the queue, and how its next track follows the playing
// one), PlaybackCoordinatorInterruptions.cpp (the phase and what a pause, a seek, a new
// track or "Ambient halten" does in each), and one file per transition: ...Crossfade.cpp (the
// volume crossfade), ...Bed.cpp, ...Bridge.cpp, ...LoopCrossfade.cpp (out of a bridge or a hold),
// ...Hold.cpp and ...DanceSchool.cpp.

#include "playback/PlaybackCoordinator.h"

#include "core/DebugLog.h"
#include "core/TempoMatch.h"
#include "core/TrackRepository.h"
#include "platform/db/RefusedWrite.h"
#include "platform/sched/FutureSteps.h"
#include "platform/sched/ThreadPriority.h"
#include "platform/sched/ThreadStart.h"
#include "platform/sched/WorkPool.h"
#include "platform/system/SystemVolume.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <QScopedValueRollback>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::forEachEngine;
using coordinator::logLine;

namespace {

// How a settings write is named to the user while it waits and when it is refused.
const QString settingsAction = QStringLiteral("Wiedergabe-Einstellungen");

// The nearest single-precision values, as the settings store them.
constexpr float kLowerRate = 0.85f;
constexpr float kUpperRate = 1.15f;
// How long the playing stem track takes into and out of its ambient mix.
constexpr double kAmbientMixSeconds = 6.0;

double roundHalfAway(double value)
{
    return std::round(value);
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
    // The scan is background work: the program's pool runs it below the audio and the interface.
    workPool().start([job = std::move(job)] {
        // The pool rethrows what escapes a job, which ends the program; a failed scan only
        // leaves the waveform empty.
        try {
            job();
        } catch (const std::exception& error) {
            logFailedScan(error.what());
        } catch (...) {
            logFailedScan("unbekannter Fehler");
        }
    });
}

} // namespace

// What the coordinator shares with the database's thread that writes its settings. However many
// changes come while a write waits for the database (a worker of the library, or another
// program, may hold it), one more write follows with the latest values: the row ends as the
// coordinator's fields stand.
struct PlaybackCoordinator::SettingsSaves {
    std::mutex mutex;
    std::optional<TrackRepository::PlaybackSettings> pending; // not yet written
    bool handedOut = false; // a write is queued that has not taken the pending values yet
    bool handedOutForUser = false; // and it is one of the user's

    // On the database's thread: the values the write takes; none when a write before it took
    // them already.
    std::optional<TrackRepository::PlaybackSettings> take()
    {
        std::lock_guard lock(mutex);
        handedOut = false;
        handedOutForUser = false;
        return std::exchange(pending, std::nullopt);
    }
};

PlaybackCoordinator::PlaybackCoordinator(AudioGraph& graph, Scheduler& scheduler,
    ParameterAutomation& automation, SystemVolume& systemVolume, TrackRepository* repository,
    QObject* parent)
    : PlaybackCoordinator(graph, scheduler, automation, systemVolume, repository,
        repository ? readStoredSettings(repository->database()) : std::nullopt, parent)
{
}

std::optional<TrackRepository::PlaybackSettings> PlaybackCoordinator::readStoredSettings(
    Database& database)
{
    try {
        return database.dbQueue().read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    } catch (const std::exception&) {
        return std::nullopt; // the defaults stand in for an unreadable row
    }
}

PlaybackCoordinator::PlaybackCoordinator(AudioGraph& graph, Scheduler& scheduler,
    ParameterAutomation& automation, SystemVolume& systemVolume, TrackRepository* repository,
    std::optional<TrackRepository::PlaybackSettings> settings, QObject* parent)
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
    , fileOpenPool_(makeKeptPool(2, QStringLiteral("das Öffnen von Titeln"), raiseFileOpenThread))
    , settingsSaves_(std::make_shared<SettingsSaves>())
    , stemOpener_(&StemPlayer::open)
    , fileOpener_(&AudioEngine::open)
{
    inbox_->steps = &steps_;
    // A pool of its own: a start or a transition waits for these, and must not queue behind
    // library work and waveform scans on the program's pool.
    // A press waits for its files: on a busy machine a thread at normal priority shares the cores
    // with every busy process and opened four stems in a quarter of the time it is given, so
    // these threads go at the decoding burst threads' priority, asked once per thread as it
    // starts. The threads stay, so that no later press meets a new thread that has not been
    // raised yet (makeKeptPool).
    fileOpenRunner_
        = [pool = fileOpenPool_.get()](std::function<void()> job) { pool->start(std::move(job)); };

    controller_.setProfile(settings ? settings->profile : CrossfadeProfile{});

    // The engines outlive none of this object's state, so their reports may use `this`.
    singleEngine_->onPlaybackFinished = [this] { handleSingleEngineFinished(); };
    secondaryEngine_->onPlaybackFinished = [this] { handleSingleEngineFinished(); };
    host_.playerA.onPlaybackFinished = [this] { handleStemPlayerFinished(); };
    host_.playerB.onPlaybackFinished = [this] { handleStemPlayerFinished(); };
    for (AudioEngine* engine : {singleEngine_.get(), secondaryEngine_.get()})
        engine->onDurationChanged = [this, engine] { handleFileDurationChanged(*engine); };
    for (StemPlayer* player : {&host_.playerA, &host_.playerB})
        player->onDurationChanged = [this, player] { handleEngineDurationChanged(*player); };
    controller_.setCallbacks(
        CrossfadeController::Callbacks{[this] { handleBeginAmbient(); }, [] {}, [] {}});

    // Each of these saves the row with the values set so far, as every start does. The start
    // (no press) has the row as read before and writes it back, once, with the values as they
    // end: whoever reads the row after the start finds them.
    setProfile(settings ? settings->profile : CrossfadeProfile{});
    setTargetBPMEnabled(settings ? settings->targetBPMEnabled : false);
    setTargetBPM(settings ? settings->targetBPM : 0.0);
    setPlaybackSpeed(settings && targetBPMEnabled_
            ? std::clamp(static_cast<float>(settings->defaultSpeed), kLowerRate, kUpperRate)
            : 1.0f);
    savesDeferred_ = false;
    saveSettings(false);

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
    // At the quit the settings are kept as far as the library file lets them be: every change
    // has a write queued (writeSettingsLater), which the database's queue runs before it closes.
    // While another program holds the file, the window waits for the writes before it closes
    // (SavingBeforeQuit) unless the user quits at once, told that they are lost; a write still
    // waiting when the queue closes gets one last try within DatabaseQueue::closingGrace and is
    // otherwise dropped unstored, its future refused (~DatabaseQueue).
}

PlaybackEngine& PlaybackCoordinator::activeEngine() noexcept
{
    if (usingStems_)
        return host_.active();
    return *singleEngine_;
}

// --- Observable fields ---

void PlaybackCoordinator::setQueue(const QList<Track>& queue)
{
    queue_ = queue;
    refreshQueueHeadStems();
    emit queueChanged();
    // What follows the playing track is the first queued one, whatever came first before.
    const Track* following = nullptr;
    if (const phase::OpeningQueueFollow* opening = phaseAs<phase::OpeningQueueFollow>())
        following = &opening->next;
    else if (const phase::QueueFollow* follow = phaseAs<phase::QueueFollow>())
        following = &follow->next;
    if (following && (queue_.isEmpty() || queue_.first().id != following->id))
        leaveQueueFollow();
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
    controller_.setProfile(profile_);
    // The next track is placed well before the end; out of queue mode the run ends there instead.
    if (!profile_.queueMode && queueFollowing())
        leaveQueueFollow();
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

// --- The stem mix and the ambient mode ---

void PlaybackCoordinator::reapplyStemMix()
{
    setDrumsEnabled(true);
    setBassEnabled(true);
    setVocalsEnabled(true);
    assignAmbient(false); // the player that starts is in its plain mix already
}

void PlaybackCoordinator::setAmbient(bool ambient)
{
    assignAmbient(ambient);
    applyAmbientMode();
}

void PlaybackCoordinator::applyAmbientMode()
{
    if (!usingStems_ || inAmbientBridge_)
        return;
    if (isAmbient_)
        host_.active().enterAmbient(profile_, kAmbientMixSeconds);
    else
        host_.active().exitAmbient(kAmbientMixSeconds);
}

void PlaybackCoordinator::setAmbientVolume(float level)
{
    const float v = std::clamp(level, 0.0f, 1.0f);
    CrossfadeProfile changed = profile_;
    changed.ambientVolumePct = v;
    setProfile(changed);
    if (!usingStems_ || !(isAmbient_ || holdingAmbient_ || inAmbientBridge_))
        return;
    // A bridge's loop that is still being opened takes the profile's level when it starts.
    if (inPhase<phase::OpeningBridgeBed>())
        return;
    // While the loop still sounds under the track (a bridge before the track's end, or the
    // crossfade into a hold) it is the standby player; the track keeps its own mix.
    const bool loopUnderTrack
        = inPhase<phase::BridgeUnderTrack>() || inPhase<phase::HoldCrossfade>();
    StemPlayer& ambient = loopUnderTrack ? host_.standby() : host_.active();
    ambient.setStemVolume(StemPlayer::Stem::other, v);
}

// --- Tempo and settings ---

void PlaybackCoordinator::recomputeTempo()
{
    if (targetBPMEnabled_ && currentBPM_ && *currentBPM_ > 0) {
        const double bpm = *currentBPM_;
        if (targetBPM_ > 0) {
            assignPlaybackSpeed(speedFor(bpm));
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

float PlaybackCoordinator::speedFor(std::optional<double> bpm) const
{
    if (!targetBPMEnabled_ || !bpm || !(*bpm > 0))
        return 1.0f;
    // Without a target the first known tempo becomes it (recomputeTempo).
    const double target = targetBPM_ > 0 ? targetBPM_ : roundHalfAway(*bpm);
    if (!(target > 0))
        return 1.0f;
    return matchTempo(*bpm, target, kLowerRate, kUpperRate).rate;
}

void PlaybackCoordinator::applySpeed()
{
    AudioGraph::Batch batch(graph_);
    // The bed keeps its own rate: it replays a loop at the tempo it was taken at.
    const float rate = engineRate(playbackSpeed_);
    const phase::QueueFollow* follow = phaseAs<phase::QueueFollow>();
    PlaybackEngine* waiting = follow && !follow->incoming->isHeard() ? follow->incoming : nullptr;
    forEachEngine(*this, [rate, waiting](PlaybackEngine& engine) {
        if (&engine != waiting)
            engine.setRate(rate);
    });
    // A track that waits to follow keeps its own tempo; its start moves with the playing one's
    // end (the queue follow's watch).
    if (waiting)
        waiting->setRate(engineRate(speedFor(follow->next.bpm)));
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

void PlaybackCoordinator::reloadCurrentTrack(const QUuid& trackId)
{
    // Told for every processed track: stems that could not be opened may have been made anew.
    unopenedStems_.remove(trackId);
    if (!currentTrack_ || currentTrack_->id != trackId || !repository_)
        return;
    auto fresh = std::make_shared<std::optional<Track>>();
    const QFuture<void> read = repository_->database().dbQueue().readLater(
        [fresh, trackId](DatabaseConnection& db) { *fresh = TrackRepository::track(db, trackId); });
    velvora::whenFinished(this, read, [this, fresh, trackId](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (const std::exception& error) {
            logLine(u"Velvora: Titel nicht neu lesbar – "_s + QString::fromUtf8(error.what()));
            return;
        } catch (...) {
            logLine(u"Velvora: Titel nicht neu lesbar – unbekannter Fehler"_s);
            return;
        }
        if (!*fresh || !currentTrack_ || currentTrack_->id != trackId)
            return;
        const QScopedValueRollback keepTempo(suppressTempoRecompute_, true);
        currentTrack_ = std::move(*fresh);
        updateNowPlaying();
    });
}

void PlaybackCoordinator::saveSettings(bool usersChange)
{
    if (!repository_ || showingStoredSettings_)
        return;
    ++settingsGeneration_;
    bool handOut = false;
    {
        std::lock_guard lock(settingsSaves_->mutex);
        settingsSaves_->pending = TrackRepository::PlaybackSettings{
            profile_, static_cast<double>(playbackSpeed_), targetBPM_, targetBPMEnabled_};
        // A write that is queued takes these values with it, unless it is the program's own
        // and these are the user's.
        SettingsSaves& saves = *settingsSaves_;
        if (!savesDeferred_ && (!saves.handedOut || (usersChange && !saves.handedOutForUser))) {
            handOut = true;
            saves.handedOut = true;
            saves.handedOutForUser = usersChange;
        }
    }
    if (handOut)
        writeSettingsLater(usersChange);
}

void PlaybackCoordinator::writeSettingsLater(bool usersChange)
{
    // A write that met a busy database runs again, with the values it took the first time.
    auto taken = std::make_shared<std::optional<TrackRepository::PlaybackSettings>>();
    const QFuture<void> written = repository_->database().dbQueue().writeLater(
        [saves = settingsSaves_, taken](DatabaseConnection& db) {
            if (!*taken)
                *taken = saves->take();
            if (const auto& values = *taken) {
                TrackRepository::savePlaybackSettings(db, values->profile, values->defaultSpeed,
                    values->targetBPM, values->targetBPMEnabled);
            }
        },
        usersChange ? settingsAction : QString());
    velvora::whenFinished(this, written, [this](QFuture<void> done) {
        try {
            done.waitForFinished();
            return;
        } catch (...) {
            const RefusedWrite refused = refusedWrite(settingsAction, std::current_exception());
            DebugLog::shared().log(refused.logLine);
            emit settingsNotStored(refused.notice);
        }
        restoreStoredSettings();
    });
}

void PlaybackCoordinator::restoreStoredSettings()
{
    const std::uint64_t generation = settingsGeneration_;
    auto stored = std::make_shared<TrackRepository::PlaybackSettings>();
    const QFuture<void> read = repository_->database().dbQueue().readLater(
        [stored](DatabaseConnection& db) { *stored = TrackRepository::loadPlaybackSettings(db); });
    velvora::whenFinished(this, read, [this, generation, stored](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            DebugLog::shared().log(
                QStringLiteral("⚠️ Gespeicherte Wiedergabe-Einstellungen nicht "
                               "lesbar"));
            return;
        }
        if (generation != settingsGeneration_)
            return;
        // Shown as the start shows them, and not written back.
        const QScopedValueRollback noWrite(showingStoredSettings_, true);
        setProfile(stored->profile);
        setTargetBPMEnabled(stored->targetBPMEnabled);
        setTargetBPM(stored->targetBPM);
        setPlaybackSpeed(targetBPMEnabled_
                ? std::clamp(static_cast<float>(stored->defaultSpeed), kLowerRate, kUpperRate)
                : 1.0f);
    });
}

} // namespace velvora
