#pragma once

#include "core/CrossfadeProfile.h"
#include "core/Stems.h"
#include "core/Track.h"
#include "core/TrackRepository.h"
#include "platform/audio/AudioGraph.h"
#include "platform/sched/ScopedSteps.h"
#include "playback/AudioEngine.h"
#include "playback/CrossfadeController.h"
#include "playback/DualPlayerHost.h"
#include "playback/OpenedFiles.h"
#include "playback/Playhead.h"
#include "playback/StemPlayer.h"
#include "playback/TransitionPhase.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class QThreadPool;

namespace velvora {

class ParameterAutomation;
class SystemVolume;

// The one owner of local playback: it decides for every track whether it plays as four stems or
// as its file, applies the tempo rule, follows the position ten times a second, ends tracks and
// moves through the queue. It publishes what the player views show; each observable field has a
// change signal that is sent on every assignment, also one that changes nothing (the play list
// and the play counting rely on that). The position is published only through playhead(), so the
// ten updates a second do not wake every view. Main thread only.
class PlaybackCoordinator final : public QObject {
    Q_OBJECT

public:
    // A loop region of the track's own timeline, seconds.
    struct Region {
        double start = 0;
        double length = 0;
        friend bool operator==(const Region&, const Region&) = default;
    };

    // Runs a job away from the main thread (the waveform scan, the opening of audio files).
    using BackgroundRunner = std::function<void(std::function<void()>)>;
    // Opens a track's four stem files for a player at the given rate; runs on a worker.
    using StemOpener = std::function<StemPlayer::OpenedStems(const Stems&, int engineRate)>;
    // Opens one audio file for an engine at the given rate; runs on a worker.
    using FileOpener = std::function<AudioEngine::OpenedFile(const QString& path, int engineRate)>;

    static constexpr int waveformBuckets = 220;
    static constexpr double tickInterval = 0.1; // seconds

    // Without a repository nothing is loaded or saved and no stems are ever found. The graph,
    // scheduler, automation, system volume and repository must outlive the coordinator.
    // This one reads the stored settings itself, waiting for the database's queue.
    PlaybackCoordinator(AudioGraph& graph, Scheduler& scheduler, ParameterAutomation& automation,
        SystemVolume& systemVolume, TrackRepository* repository, QObject* parent = nullptr);
    // Starts with settings read before (readStoredSettings, on a worker): a start on the main
    // thread must not wait for a queue that is busy reading the library. Without them (no row
    // could be read) the defaults stand in.
    PlaybackCoordinator(AudioGraph& graph, Scheduler& scheduler, ParameterAutomation& automation,
        SystemVolume& systemVolume, TrackRepository* repository,
        std::optional<TrackRepository::PlaybackSettings> stored, QObject* parent = nullptr);
    // Waits for the database's queue; nothing when the row cannot be read.
    [[nodiscard]] static std::optional<TrackRepository::PlaybackSettings> readStoredSettings(
        Database& database);
    ~PlaybackCoordinator() override;

    // --- Operations ---

    // The track is current at once; it sounds once its files (its stems, else its file) are open,
    // which a worker does (see TransitionPhase.h, OpeningTrack).
    void play(const Track& track);
    // Starts the track silent and brings it up over `fadeIn` seconds (at once for 0 or less).
    void play(const Track& track, double fadeIn);
    // A bare file; without a title the file name without its extension is shown.
    void play(const QString& path, const std::optional<QString>& title = std::nullopt);
    void togglePlayPause();
    // Pauses everything; a later togglePlayPause resumes where it stood.
    void stop();
    void seek(double fraction);
    // After the library changed a track (an analysis, say): refreshes it when it is the current
    // one, without recomputing the tempo. The row is read on the database's thread and shown
    // once read, unless another track has started meanwhile.
    void reloadCurrentTrack(const QUuid& trackId);
    // Where the track's stems are, as the library keeps it in memory; none once they failed to
    // open in this run (until the track is processed again).
    [[nodiscard]] std::optional<Stems> stems(const Track& track) const;
    [[nodiscard]] bool hasStems(const Track& track) const { return stems(track).has_value(); }
    void stopTransitions();
    // Fades the playing track to silence over at least 0.1 s; it plays on silently to its end.
    void fadeOut(double seconds);

    // A quiet loop of the latest stem track under what follows, released after `releaseAfter`
    // seconds; stopAmbientBed fades it out now.
    void startAmbientBed(double releaseAfter);
    void stopAmbientBed();

    // The ambient hold and the dance-school lesson ("Ambient halten", "Nächster Titel",
    // "Weiter im Titel", "Weiter").
    void holdAmbientNow();
    void continueFromHold();
    void continueInTrack();
    void continueAfterSinglePause();
    // The level of the other stem in the ambient mix, 0 ... 1.
    void setAmbientVolume(float level);
    // One BPM faster (step ≥ 0) or slower (step < 0); only the sign counts.
    void nudgeTargetBPM(float step);
    // The play list calls these after it changed the queue.
    void updateNextTitle();
    void rearmTransition();

    // --- Observable fields ---

    [[nodiscard]] const std::optional<QString>& currentTitle() const noexcept
    {
        return currentTitle_;
    }
    [[nodiscard]] const std::optional<QUuid>& currentTrackID() const noexcept
    {
        return currentTrackID_;
    }
    [[nodiscard]] const std::optional<Location>& currentArtwork() const noexcept
    {
        return currentArtwork_;
    }
    [[nodiscard]] std::optional<double> currentBPM() const noexcept { return currentBPM_; }
    [[nodiscard]] bool hasTrack() const noexcept { return hasTrack_; }
    [[nodiscard]] bool isPlaying() const noexcept { return isPlaying_; }
    [[nodiscard]] double duration() const noexcept { return duration_; }
    [[nodiscard]] bool usingStems() const noexcept { return usingStems_; }
    [[nodiscard]] const QList<Track>& queue() const noexcept { return queue_; }
    void setQueue(const QList<Track>& queue);
    [[nodiscard]] const std::optional<QString>& nextTitle() const noexcept { return nextTitle_; }
    [[nodiscard]] bool inAmbientBridge() const noexcept { return inAmbientBridge_; }
    // A crossfade or an ambient transition is moving from one track to the next.
    [[nodiscard]] bool transitioning() const noexcept
    {
        return std::holds_alternative<phase::OpeningHoldBed>(transition_)
            || std::holds_alternative<phase::HoldCrossfade>(transition_)
            || std::holds_alternative<phase::OpeningIncoming>(transition_)
            || std::holds_alternative<phase::LoopCrossfade>(transition_);
    }
    [[nodiscard]] bool volumeCrossfading() const noexcept
    {
        return std::holds_alternative<phase::VolumeCrossfade>(transition_);
    }
    [[nodiscard]] bool holdingAmbient() const noexcept { return holdingAmbient_; }
    [[nodiscard]] const std::vector<float>& waveform() const noexcept { return waveform_; }
    [[nodiscard]] const std::optional<QString>& playbackError() const noexcept
    {
        return playbackError_;
    }
    // The main window clears it when its alert closes.
    void setPlaybackError(const std::optional<QString>& error);
    [[nodiscard]] const CrossfadeProfile& profile() const noexcept { return profile_; }
    // Hands the profile to the cue timer and saves the settings.
    void setProfile(const CrossfadeProfile& profile);
    [[nodiscard]] float masterVolume() const noexcept { return masterVolume_; }
    // Sets the computer's output volume too.
    void setMasterVolume(float volume);
    // False when the computer's output volume cannot be reached at all.
    [[nodiscard]] bool systemVolumeAvailable() const noexcept;
    [[nodiscard]] float playbackSpeed() const noexcept { return playbackSpeed_; }
    void setPlaybackSpeed(float speed);
    [[nodiscard]] bool targetBPMEnabled() const noexcept { return targetBPMEnabled_; }
    void setTargetBPMEnabled(bool enabled);
    [[nodiscard]] double targetBPM() const noexcept { return targetBPM_; }
    void setTargetBPM(double bpm);
    [[nodiscard]] bool drumsEnabled() const noexcept { return drumsEnabled_; }
    void setDrumsEnabled(bool enabled);
    [[nodiscard]] bool bassEnabled() const noexcept { return bassEnabled_; }
    void setBassEnabled(bool enabled);
    [[nodiscard]] bool vocalsEnabled() const noexcept { return vocalsEnabled_; }
    void setVocalsEnabled(bool enabled);
    [[nodiscard]] bool isAmbient() const noexcept { return isAmbient_; }
    void setAmbient(bool ambient);
    [[nodiscard]] bool awaitingSingleResume() const noexcept { return awaitingSingleResume_; }
    // The track has played to its end and the player stands stopped there, waiting for nothing:
    // not a hold or a dance-school pause, where the teacher's "Weiter" goes on from the end.
    [[nodiscard]] bool stoppedAtEnd() const noexcept
    {
        return hasTrack_ && !isPlaying_ && duration_ > 0 && currentPosition_ >= duration_
            && !holdingAmbient_ && !awaitingSingleResume_;
    }

    // --- Plain state ---

    [[nodiscard]] Playhead& playhead() noexcept { return playhead_; }
    [[nodiscard]] double currentPosition() const noexcept { return currentPosition_; }
    [[nodiscard]] const std::optional<Track>& currentTrack() const noexcept
    {
        return currentTrack_;
    }
    [[nodiscard]] AudioEngine& singleEngine() noexcept { return *singleEngine_; }
    [[nodiscard]] AudioEngine& secondaryEngine() noexcept { return *secondaryEngine_; }
    [[nodiscard]] DualPlayerHost& host() noexcept { return host_; }
    [[nodiscard]] StemPlayer& bedPlayer() noexcept { return bedPlayer_; }
    [[nodiscard]] const CrossfadeController& controller() const noexcept { return controller_; }
    // The active player of the host while stems play, else the single engine.
    [[nodiscard]] PlaybackEngine& activeEngine() noexcept;

    // Set once by the composition root and the play list.
    std::function<void(const Track&)> onWantStems;
    // Where a track's stems are stored, from what the library keeps in memory: a press then waits
    // for no database. Without it (no library, as in the render tool) the repository is asked.
    std::function<std::optional<Stems>(const QUuid& trackID)> storedStems;
    std::function<void()> onApproachingEnd;
    std::function<bool()> onHoldResumeExternal;
    std::function<void()> onRunFinished;
    // The file of a track has been decoded whole (the waveform scan, or playback that met the
    // decoded end): its real length in seconds, which the stored duration may not know yet; 0
    // for a file that decodes to nothing or that the decoder refuses. It is told for the track
    // whose file was decoded, whatever plays by the time the decode is done.
    std::function<void(const QUuid&, double)> onDurationDecoded;
    // The same for a file played as it is, not as a library track (the importer's first file).
    std::function<void(const QString& path, double)> onFileDurationDecoded;

    // Replaces the worker pool of the waveform scan (tests run the jobs themselves).
    void setBackgroundRunner(BackgroundRunner runner) { backgroundRunner_ = std::move(runner); }
    // Replaces the worker that opens audio files (a track's file or its stems) and looks whether
    // the next track's stem files are there, and how files are opened (tests run the jobs when
    // they choose, and watch or hold back the opening).
    void setFileOpenRunner(BackgroundRunner runner) { fileOpenRunner_ = std::move(runner); }
    void setStemOpener(StemOpener opener) { stemOpener_ = std::move(opener); }
    void setFileOpener(FileOpener opener) { fileOpener_ = std::move(opener); }

signals:
    void currentTitleChanged();
    void currentTrackIDChanged();
    void currentArtworkChanged();
    void currentBPMChanged();
    void hasTrackChanged();
    void isPlayingChanged();
    void durationChanged();
    void usingStemsChanged();
    void queueChanged();
    void nextTitleChanged();
    void inAmbientBridgeChanged();
    void holdingAmbientChanged();
    void waveformChanged();
    void playbackErrorChanged();
    void profileChanged();
    void masterVolumeChanged();
    void playbackSpeedChanged();
    void targetBPMEnabledChanged();
    void targetBPMChanged();
    void drumsEnabledChanged();
    void bassEnabledChanged();
    void vocalsEnabledChanged();
    void isAmbientChanged();
    void awaitingSingleResumeChanged();
    // The database refused the settings for good; `text` says so and why (German). The fields
    // go back to what is stored.
    void settingsNotStored(const QString& text);

private:
    friend class PlaybackCoordinatorTest;

    // --- Playing (PlaybackCoordinatorOpening.cpp) ---
    // A request shows the track (its title once it is heard, see ShownOnceHeard) and opens its
    // files on a worker; the track starts once they are open, unless a later request overtook it.
    void playTrack(const Track& track, std::optional<double> fadeIn);
    // Ends the running transition and stops every engine, first thing in a new request.
    void stopForNewRequest();
    // The new track starts on `starting`: what the other engines still play from before fades out
    // over kHandOverFade once the new track is heard.
    void handOver(PlaybackEngine& starting);
    // How long an old track takes to fade out once the new one has begun, seconds.
    static constexpr double kHandOverFade = 0.1;
    // How often a hand-over looks whether the new track is heard, and how long it waits for it at
    // most (a start held in a pause is never heard), seconds.
    static constexpr double kHandOverLook = 0.01;
    static constexpr double kHandOverPatience = 2.0;
    TaskId handOverWatch_{};
    // The title a request shows once its track is heard. While what played before still sounds
    // (the new track's files open, its start is not heard yet), the player goes on showing that
    // track, running on from where it was heard at the press.
    struct ShownOnceHeard {
        std::optional<QString> title;
        double position; // of the track still heard, at `askedAt`
        double askedAt;
        double rate; // at which it is heard
    };
    std::optional<ShownOnceHeard> shownOnceHeard_;
    // A superseded engine still sounds what played before the request.
    bool somethingFromBeforeSounds();
    void showTitleOnceHeard(std::optional<QString> title);
    // The request's title and position are shown now (its track is heard, or nothing from before
    // is any longer).
    void showRequestedTrack();
    // On the tick: while the track before is what is heard, the position runs on as its own and
    // true; once nothing from before sounds, the request's track is shown and false.
    bool showsTrackStillHeard();
    void beginOpeningTrack(phase::OpeningTrack opening, const std::optional<Stems>& stems);
    void openTrackFile(const phase::OpeningTrack& opening);
    // The opened files are loaded; the track starts (paused, when a pause came meanwhile). These
    // leave the opening phase, so they take it by value.
    void startStems(phase::OpeningTrack opening);
    void startFile(phase::OpeningTrack opening);
    void startLoaded(PlaybackEngine& engine, const phase::OpeningTrack& opening);
    void failTrackOpening(phase::OpeningTrack opening, const AudioEngine::EngineError& error);
    void pauseEngines();
    void requestStemsIfNeeded(const Track& track, bool hasStems);
    // stems(), and all four files on the disk: four look-ups on the main thread. Only the
    // bridge's loop asks it, when the tick reaches the bridge's cue (no press): a track whose file
    // has gone ends without a bridge at once. A press never asks the disk for stems: a play and
    // "Ambient halten" find gone files when a worker opens them, and the next track's files are
    // looked for on a worker (refreshQueueHeadStems).
    [[nodiscard]] std::optional<Stems> stemsOnDisk(const Track& track) const;
    void markStemsUnopened(const QUuid& trackId);
    void updateNowPlaying();
    // The track is no longer shown, and the alert says why.
    void showPlaybackError(const QString& error);
    // Opening audio files away from the main thread; `then` runs on the main thread.
    void openStems(const Stems& stems, std::function<void(StemOpening&)> then);
    void openFile(const QString& path, std::function<void(FileOpening&)> then);
    template <typename Outcome>
    void openOnWorker(std::function<Outcome()> open, std::function<void(Outcome&)> then);
    // Whose length a decode of a file tells: a library track's, or that of a file played as it
    // is (no track id).
    struct DecodedFile {
        std::optional<QUuid> trackID;
        QString path;
    };
    void loadWaveform(const DecodedFile& file, std::int64_t token);
    void startWaveform(const Track& track);
    // An engine learnt its decoded length: the total shown follows when it is the one heard.
    void handleEngineDurationChanged(PlaybackEngine& engine);
    // A file engine's length also belongs to the file it holds, which it tells to the library.
    void handleFileDurationChanged(AudioEngine& engine);
    void reportDecodedDuration(const DecodedFile& file, double seconds);
    // A scan decoded the file whole: the file engines that hold it go by its length from now on,
    // and so does one that loads it later.
    void takeScannedDuration(const QString& path, double seconds);
    // What a file engine holds from its load on.
    void noteEngineFile(AudioEngine& engine, DecodedFile file);

    // --- Tempo and settings (PlaybackCoordinator.cpp) ---
    void recomputeTempo();
    // The speed the tempo rule gives a track of that tempo (what recomputeTempo would give it).
    [[nodiscard]] float speedFor(std::optional<double> bpm) const;
    void applySpeed();
    // Hands the settings to the database's queue, which writes them in order off the main
    // thread and waits out a lock another connection holds: a press never waits for the
    // database. Changes that come while a write waits are written once, as the latest values.
    // A write refused for good is logged, announced by settingsNotStored and followed by
    // restoreStoredSettings(). The write of the start, which the user did not ask for, is the
    // program's own (`usersChange` false): it holds no quit; a change of the user's that comes
    // while it waits gets a write of its own, which does.
    void saveSettings(bool usersChange = true);
    void writeSettingsLater(bool usersChange);
    // Reads the stored settings behind every write handed on before and shows them; dropped
    // when a change came meanwhile, whose own write decides.
    void restoreStoredSettings();

    // --- Tick and end (PlaybackCoordinatorTick.cpp) ---
    void startPositionTimer();
    void tick();
    void handleSingleEngineFinished();
    void handleStemPlayerFinished();
    // The track's end, taken once per pass through it.
    void endPassOnce();
    void setPosition(double seconds);
    [[nodiscard]] double cappedToDuration(double seconds) const noexcept;
    // What is shown instead of the active engine's own time, as a position of the track: its
    // loop or its end; absent while the track itself is what is heard.
    [[nodiscard]] std::optional<double> positionInPlaceOfTrack();
    [[nodiscard]] double heldLoopPosition(
        const StemPlayer& loop, const phase::HeldLoop& hold) const;

    // --- The phase and its interruptions (PlaybackCoordinatorInterruptions.cpp) ---
    // Moves to another phase and publishes the flags that follow from it: the one way into a
    // phase, and the one writer of inAmbientBridge, holdingAmbient and awaitingSingleResume.
    void enterPhase(TransitionPhase next);
    template <typename Phase> [[nodiscard]] Phase* phaseAs() noexcept
    {
        return std::get_if<Phase>(&transition_);
    }
    template <typename Phase> [[nodiscard]] bool inPhase() const noexcept
    {
        return std::holds_alternative<Phase>(transition_);
    }
    // The phase, while it is still the one that the token was handed out for.
    template <typename Phase> [[nodiscard]] Phase* phaseWithToken(const QUuid& token) noexcept
    {
        Phase* now = phaseAs<Phase>();
        return now && now->token == token ? now : nullptr;
    }
    // The columns of the interruption table in TransitionPhase.h, one function each: what the
    // interruption does to the running phase before the operation itself goes on.
    // A pause, a stop or stopTransitions.
    void settleForHalt();
    // A seek: it is ignored, sets where an opening track starts, or moves the track.
    enum class SeekEffect { none, startsWhenOpen, seeks };
    [[nodiscard]] SeekEffect settleForSeek();
    // The start of another track (a play request, the queue moving on).
    void settleForNewTrack();
    // "Ambient halten": true when the hold is to begin from the track now playing plainly.
    [[nodiscard]] bool settleForHold();
    // Every interruption forgets the hold's auto-resume and a next track that failed to open.
    void forgetInterruptedState();
    // The one writer of autoResumeID_.
    void forgetAutoResume();
    // Every running fade ends; the standby player and the second file engine stop, and all
    // engines are back at full level.
    void cancelTransitionFades();

    // --- The queue, and how its next track follows (PlaybackCoordinatorQueueFollow.cpp) ---
    // The pass is at its end: where a queued track follows in queue mode that is kQueueFollowLead
    // before the end heard, and the next track is asked for (what is left plays out); else at the
    // end, and the run finishes.
    void trackEnding();
    // The queue's next track plays at once.
    void advanceQueue();
    // A track that follows in the queue without a transition is asked for this long before the
    // end heard, seconds: its files open and its stems get ready meanwhile, and it begins where
    // the track before it ends. Once placed there it starts on the render thread, whatever the
    // main thread does; a busy machine leaves the main thread without a core for a second or
    // more now and then (the heard-latency benchmark under load saw half a second to four), and
    // a placing that such a stall holds up past the end leaves a hole before the next track.
    static constexpr double kQueueFollowLead = 2.0;
    // The track that came in becomes current; it leaves the queue only while it is still first.
    void takeIncomingTrack(const Track& track);
    // The one place that arms the crossfade controller's cues: for a new pass through the playing
    // track, with the bridge's cue only when the coming transition is the ambient bridge.
    void prepareController();
    [[nodiscard]] std::optional<TransitionKind> nextTransitionKind() const;
    // Looks up whether the first queued track has stems; called when the queue or the stems
    // change, so that the tick never reads the database or the disk. The answer comes from
    // memory at once; a worker then looks for the four files, and files gone since their
    // separation turn the answer to no (the next transition a volume crossfade, not a bridge).
    void refreshQueueHeadStems();
    // Arms the cues anew for the coming transition, where the running phase lets it.
    void rearmController();
    // The queue follow, where no transition takes the end over: the first queued track is opened
    // to follow the playing one where it ends.
    void beginQueueFollow();
    void openQueueFollow(
        const phase::OpeningQueueFollow& opening, const std::optional<Stems>& stems);
    void startQueueFollow(const phase::OpeningQueueFollow& opening, PlaybackEngine& incoming);
    // Its files failed: it is passed over, and the track after it follows in its place.
    void failQueueFollow(const phase::OpeningQueueFollow& opening, const QString& error);
    // The next track is heard: it becomes the current one.
    void completeQueueFollow(const QUuid& token);
    [[nodiscard]] bool queueFollowing() const noexcept
    {
        return inPhase<phase::OpeningQueueFollow>() || inPhase<phase::QueueFollow>();
    }
    // An interruption ends the follow: a next track already heard takes over (true), one not
    // heard yet stops, and the playing track's end is ahead again (false).
    bool leaveQueueFollow();
    // How often a follow looks whether the next track is heard, seconds.
    static constexpr double kQueueFollowLook = 0.01;
    // Device frames the playing track's end may move before the next track is placed again.
    static constexpr int64_t kQueueFollowDrift = 48;
    TaskId queueFollowWatch_{};

    // --- The volume crossfade (PlaybackCoordinatorCrossfade.cpp) ---
    void startVolumeCrossfade(double fadeLength);
    // The next track's files are open (`loaded`) or failed: the crossfade runs, or it is dropped.
    void beginVolumeCrossfade(bool loaded);
    void runVolumeCrossfade(
        PlaybackEngine& incoming, bool incomingIsStems, const Track& next, double fadeLength);
    void completeVolumeCrossfade(const QUuid& token);
    void undoVolumeCrossfade();

    // --- The ambient bed (PlaybackCoordinatorBed.cpp) ---
    void beginAmbientBed(const Region& region, double releaseAfter, StemOpening& opened);

    // --- The ambient bridge (PlaybackCoordinatorBridge.cpp) ---
    [[nodiscard]] Region ambientRegion() const;
    void handleBeginAmbient();
    // Starts opening the bed's stems; false when no bridge can start.
    bool startAmbientBridge();
    void beginAmbientBridge(const Stems& stems, const Region& region, StemOpening& opened);
    void mainEndedInBridge();
    void bridgeToNext();
    void cancelAmbientBridge();
    // The bridged track ended and its loop stops: the ended track is the active player again,
    // stopped at its end.
    void stopLoopAtTrackEnd();
    void parkAtEnd();
    void continueFromParked();

    // --- Out of a loop into a track (PlaybackCoordinatorLoopCrossfade.cpp) ---
    void transitionFromAmbient(Track track, bool fromQueue, double startTime);
    // The loop stops and the track starts plainly (no stems, or they would not open).
    void startWithoutCrossfade(const Track& track, bool fromQueue);
    void beginLoopCrossfade(phase::OpeningIncoming opening, StemOpening& opened);
    void completeAmbientTransition(const QUuid& token);
    // A pause during the crossfade: the track coming in takes over at once.
    void completeLoopCrossfadeAtOnce(const QUuid& token);
    // A new track while the next one's stems were opened out of a bridge's loop.
    void stopBridgeLoopForNewTrack();

    // --- The ambient hold (PlaybackCoordinatorHold.cpp) ---
    void beginHoldCrossfade(const phase::HeldLoop& hold, StemOpening& opened);
    void completeHoldCrossfade(const QUuid& token);
    void holdOnTrackItself(const phase::HeldLoop& hold);
    void holdAtTrackEnd();
    void undoHoldCrossfade();

    // --- Dance-school mode (PlaybackCoordinatorDanceSchool.cpp) ---
    void danceSchoolTick(double time);
    void pauseAtSingleEnd();
    // Out of the end fade or the single pause, back to plain playback at full level.
    void leaveDanceSchoolEnd();
    // The object whose ramps fade the active engine.
    [[nodiscard]] const void* activeFadeKey() noexcept;

    // --- The stem mix and the ambient mode (PlaybackCoordinator.cpp) ---
    void reapplyStemMix();
    void applyAmbientMode();

    // Setters of observable fields that only store and notify; each assignment is announced,
    // also one that changes nothing (see above).
    template <typename Field, typename Value>
    void assign(Field& field, Value&& value, void (PlaybackCoordinator::*changed)())
    {
        field = std::forward<Value>(value);
        emit(this->*changed)();
    }
    void assignCurrentTitle(std::optional<QString> title)
    {
        shownOnceHeard_.reset(); // whatever shows a title now is newer than a request's
        assign(currentTitle_, std::move(title), &PlaybackCoordinator::currentTitleChanged);
    }
    void assignHasTrack(bool value)
    {
        assign(hasTrack_, value, &PlaybackCoordinator::hasTrackChanged);
    }
    void assignIsPlaying(bool value)
    {
        assign(isPlaying_, value, &PlaybackCoordinator::isPlayingChanged);
    }
    void assignDuration(double seconds)
    {
        assign(duration_, seconds, &PlaybackCoordinator::durationChanged);
    }
    void assignUsingStems(bool value)
    {
        assign(usingStems_, value, &PlaybackCoordinator::usingStemsChanged);
    }
    void assignInAmbientBridge(bool value)
    {
        assign(inAmbientBridge_, value, &PlaybackCoordinator::inAmbientBridgeChanged);
    }
    void assignHoldingAmbient(bool value)
    {
        assign(holdingAmbient_, value, &PlaybackCoordinator::holdingAmbientChanged);
    }
    void assignWaveform(std::vector<float> peaks)
    {
        assign(waveform_, std::move(peaks), &PlaybackCoordinator::waveformChanged);
    }
    void assignPlaybackSpeed(float speed)
    {
        assign(playbackSpeed_, speed, &PlaybackCoordinator::playbackSpeedChanged);
    }
    void assignAwaitingSingleResume(bool value)
    {
        assign(awaitingSingleResume_, value, &PlaybackCoordinator::awaitingSingleResumeChanged);
    }
    // Only the flag: where the player is in the mix it names already, or its mix does not matter.
    void assignAmbient(bool ambient)
    {
        assign(isAmbient_, ambient, &PlaybackCoordinator::isAmbientChanged);
    }
    void setStemSwitch(
        bool& field, bool value, StemPlayer::Stem stem, void (PlaybackCoordinator::*changed)());

    void applyReadVolume(std::optional<float> volume);

    // Collaborators.
    AudioGraph& graph_;
    ParameterAutomation& automation_;
    SystemVolume& systemVolume_;
    TrackRepository* const repository_;

    // Observable.
    std::optional<QString> currentTitle_;
    std::optional<QUuid> currentTrackID_;
    std::optional<Location> currentArtwork_;
    std::optional<double> currentBPM_;
    bool hasTrack_ = false;
    bool isPlaying_ = false;
    double duration_ = 0;
    bool usingStems_ = false;
    QList<Track> queue_;
    std::optional<QString> nextTitle_;
    bool inAmbientBridge_ = false;
    bool holdingAmbient_ = false;
    std::vector<float> waveform_;
    std::optional<QString> playbackError_;
    CrossfadeProfile profile_;
    float masterVolume_ = 1.0f;
    float playbackSpeed_ = 1.0f;
    bool targetBPMEnabled_ = false;
    double targetBPM_ = 0;
    bool drumsEnabled_ = true;
    bool bassEnabled_ = true;
    bool vocalsEnabled_ = true;
    bool isAmbient_ = false;
    bool awaitingSingleResume_ = false;

    // Plain.
    double currentPosition_ = 0;
    Playhead playhead_;
    std::optional<Track> currentTrack_;
    bool suppressTempoRecompute_ = false;
    std::int64_t waveformToken_ = 0;
    // The first queued track has stems (as last looked up by refreshQueueHeadStems).
    bool queueHeadHasStems_ = false;
    // Counts the look-ups of refreshQueueHeadStems: a worker's answer about the files counts
    // only for the latest.
    std::uint64_t queueHeadLookup_ = 0;
    bool suppressVolumeWrite_ = false;
    bool volumeAssigned_ = false; // the slider moved before the start-up reading arrived

    // The transition in progress; inAmbientBridge, holdingAmbient and awaitingSingleResume follow
    // from it. Beside it the parallel state that TransitionPhase.h describes.
    TransitionPhase transition_;
    TrackEnd trackEnd_;
    VolumeCrossfadeArming crossfadeArming_;
    AmbientBed bed_;
    // What the bed loops: the latest stem track that started or bridged, and its loop.
    std::optional<Stems> lastAmbientStems_;
    // Tracks whose stems the library knows but that failed to open in this run.
    QSet<QUuid> unopenedStems_;
    std::optional<Region> lastAmbientRegion_;
    // The hold's automatic resume; no operation gives it a value yet, every interruption and both
    // resume buttons forget it (forgetAutoResume).
    std::optional<QUuid> autoResumeID_;

    // Engines. The two file engines swap roles after a volume crossfade.
    ScopedSteps steps_;
    std::unique_ptr<AudioEngine> singleEngine_;
    std::unique_ptr<AudioEngine> secondaryEngine_;
    DualPlayerHost host_;
    StemPlayer bedPlayer_;
    CrossfadeController controller_;
    TaskId positionTimer_{};

    // Results from other threads come back through this; it forgets the coordinator when it
    // goes, so a late result is dropped.
    struct Inbox;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<std::atomic<bool>> scansCancelled_;
    BackgroundRunner backgroundRunner_;
    std::unique_ptr<QThreadPool> fileOpenPool_;
    BackgroundRunner fileOpenRunner_;
    // The settings not yet written, shared with the database's thread that writes them.
    struct SettingsSaves;
    std::shared_ptr<SettingsSaves> settingsSaves_;
    // While the constructor applies the loaded settings: they are written once, at its end.
    bool savesDeferred_ = true;
    // While the stored settings are shown again: nothing to write.
    bool showingStoredSettings_ = false;
    // Counts the changes of the settings, so that a read of the stored ones knows whether a
    // change came after it.
    std::uint64_t settingsGeneration_ = 0;
    StemOpener stemOpener_;
    FileOpener fileOpener_;
    // What each file engine holds, from the moment it was loaded: an engine may learn its length
    // once another track is being opened or plays elsewhere.
    QHash<const AudioEngine*, DecodedFile> engineFiles_;
    // The latest file that a scan decoded whole, and its length in seconds: a scan may end before
    // the file it was started with has opened.
    struct ScannedLength {
        QString path;
        double seconds = 0;
    };
    std::optional<ScannedLength> lastScan_;
};

} // namespace velvora
