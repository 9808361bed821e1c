#pragma once

#include "core/CrossfadeProfile.h"
#include "core/Track.h"
#include "platform/sched/ScopedSteps.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velvora {

class AppleMusicController;
class PlaybackCoordinator;

// One play list in which the teacher's own files and Apple Music songs stand mixed. It plays
// maximal runs of same-source entries, a local run on the playback coordinator (current track
// plus its queue) and an Apple Music run on the Apple Music controller, and passes playback from
// one player to the other at the border of two runs, with a 5 s overlap when the profile allows
// it. A 0.25 s tick reports each entry once when 60 % of it has been played and follows the
// Apple Music player through its run. Main thread only.
//
// `entries` and `currentIndex` notify on every assignment, also one that changes nothing.
class MixSequencer final : public QObject {
    Q_OBJECT

public:
    // What the sequencer needs of the local player: the playback coordinator, or in tests a
    // scripted stand-in.
    class LocalPlayer {
    public:
        // The coordinator's callbacks and its current-track notifications, as the sequencer
        // answers them. The current track is passed as it stood when it was assigned.
        struct Hooks {
            std::function<void(std::optional<QUuid>)> currentTrackIDAssigned;
            std::function<void()> approachingEnd;
            std::function<void()> runFinished;
            std::function<bool()> holdResumeExternal;
        };

        virtual ~LocalPlayer() = default;

        virtual void setHooks(Hooks hooks) = 0;

        virtual void play(const Track& track) = 0;
        // Plays the track with its gain rising from 0 to 1 over `fadeIn` seconds.
        virtual void play(const Track& track, double fadeIn) = 0;
        virtual void stop() = 0;
        virtual void fadeOut(double seconds) = 0;
        virtual void startAmbientBed(double releaseSeconds) = 0;
        virtual void stopAmbientBed() = 0;
        virtual void rearmTransition() = 0;
        virtual void updateNextTitle() = 0;
        [[nodiscard]] virtual bool hasStems(const Track& track) const = 0;
        [[nodiscard]] virtual QList<Track> queue() const = 0;
        virtual void setQueue(const QList<Track>& queue) = 0;
        // The coordinator's onWantStems, when set.
        virtual void wantStems(const Track& track) = 0;

        [[nodiscard]] virtual bool hasTrack() const = 0;
        [[nodiscard]] virtual bool usingStems() const = 0;
        [[nodiscard]] virtual std::optional<QUuid> currentTrackID() const = 0;
        [[nodiscard]] virtual CrossfadeProfile profile() const = 0;
        // A volume crossfade, a transition or an ambient bridge is under way.
        [[nodiscard]] virtual bool inTransition() const = 0;
        [[nodiscard]] virtual double duration() const = 0;
        // The playhead's position, seconds.
        [[nodiscard]] virtual double position() const = 0;
        // The position of the coordinator's last tick, seconds.
        [[nodiscard]] virtual double currentPosition() const = 0;
        // The current track has played to its end and nothing waits there (the coordinator's
        // stoppedAtEnd).
        [[nodiscard]] virtual bool stoppedAtEnd() const = 0;
    };

    // The kind of the coming transition and, when it is not the preferred one, why.
    using UpcomingTransition = std::pair<TransitionKind, std::optional<QString>>;

    static constexpr double tickInterval = 0.25;
    static constexpr double playThreshold = 0.6;
    static constexpr double appleHandoffLead = 5.0;
    static constexpr double localFadeIn = 5.0;
    static constexpr double minLocalFadeOut = 0.5;
    static constexpr double maxLocalFadeOut = 5.0;
    static constexpr double bedRelease = 5.0;
    static constexpr double appleStopGrace = 0.4;

    // The coordinator, the controller and the scheduler must outlive the sequencer.
    MixSequencer(PlaybackCoordinator& coordinator, AppleMusicController& apple,
        Scheduler& scheduler, QObject* parent = nullptr);
    MixSequencer(std::unique_ptr<LocalPlayer> local, AppleMusicController& apple,
        Scheduler& scheduler, QObject* parent = nullptr);
    ~MixSequencer() override;

    // Called with the current entry when 60 % of it has been played; set by the composition root.
    std::function<void(const Track&)> onTrackPlayed;

    [[nodiscard]] const QList<Track>& entries() const noexcept { return entries_; }
    [[nodiscard]] std::optional<qsizetype> currentIndex() const noexcept { return currentIndex_; }

    void playAll(const QList<Track>& tracks);
    void playNow(const Track& track);
    void enqueue(const Track& track);
    void next();
    void start(qsizetype index);
    // Nothing is current afterwards, so every entry left counts as upcoming; an entry that has
    // played to its end leaves the list with those before it, so that what was upcoming stays so.
    void stop();
    void remove(const QUuid& trackID);
    // The entry at this offset among the upcoming ones (counted as moveUpcoming counts them), so
    // that of a track queued twice exactly the chosen copy goes.
    void removeUpcoming(qsizetype offset);
    void clearUpcoming();
    void shuffleUpcoming();
    // Offsets and destination count from the first entry after the current one (from the first
    // entry when nothing is current); the destination is the index before which the moved
    // entries land, counted before the move.
    void moveUpcoming(const std::set<qsizetype>& offsets, qsizetype destination);

    [[nodiscard]] QList<Track> upcomingEntries() const;
    [[nodiscard]] std::optional<Track> currentEntry() const;
    [[nodiscard]] bool isCurrentTrack(const QUuid& trackID) const;
    [[nodiscard]] std::optional<UpcomingTransition> upcomingTransition() const;

    // Tells everything that shows the play list to draw it anew (a track in it was refreshed
    // elsewhere, say by a finished processing job).
    void notifyObservers() { emit changed(); }

signals:
    void entriesChanged();
    void currentIndexChanged();
    void changed();

private:
    enum class ActiveEngine { none, local, apple };

    [[nodiscard]] static bool isApple(const Track& track) { return track.appleMusicID.has_value(); }
    [[nodiscard]] qsizetype runEndFrom(qsizetype index) const;
    [[nodiscard]] std::vector<Track> slice(qsizetype from, qsizetype to) const;
    [[nodiscard]] bool inList(qsizetype index) const
    {
        return index >= 0 && index < entries_.size();
    }

    void setEntries(QList<Track> entries);
    void setCurrentIndex(std::optional<qsizetype> index);
    // The current entry announced again without a new start: observers hear it, the play count
    // keeps its state.
    void keepCurrentIndex();
    // The current entry is the local track that has played to its end, and nothing waits there.
    [[nodiscard]] bool currentEntryEnded() const;
    void refreshRunEnd();
    void rebuildLocalQueue();
    void fillQueue(qsizetype from, qsizetype to);
    void playLocal(qsizetype index, std::optional<double> fadeIn);
    void currentTrackIDAssigned(std::optional<QUuid> id);
    // `movedOn`: the coordinator had taken the track from its queue when it announced it.
    void syncIndex(
        const std::optional<QUuid>& id, std::optional<qsizetype> playedIndex, bool movedOn);
    // Keeps the upcoming entries after the current one in the given order.
    void replaceUpcoming(QList<Track> upcoming);

    void tick();
    void countPlayIfNeeded();
    // The opening both hand-offs share: the run from `index` on becomes `to`'s, with that entry
    // current. False, and nothing changes, while a hand-off is under way: what one starts can call
    // back into the sequencer. The hand-off clears handingOff_ once it is done.
    [[nodiscard]] bool beginHandoff(qsizetype index, ActiveEngine to);
    void handoffToLocal(qsizetype index);
    void handoffToApple(qsizetype index);
    void stopAppleAfterHandoff(const QUuid& token);
    void handleApproachingEnd();
    [[nodiscard]] bool resumeFromHoldExternally();
    void handleRunFinished();
    [[nodiscard]] bool applePlayerHasNothingAfterCurrent() const;
    void logLater(const QString& line);

    QList<Track> entries_;
    std::optional<qsizetype> currentIndex_;
    bool playCountedForCurrent_ = false;
    std::unique_ptr<LocalPlayer> local_;
    AppleMusicController& apple_;
    ActiveEngine activeEngine_ = ActiveEngine::none;
    qsizetype runStart_ = 0;
    qsizetype runEnd_ = 0;
    bool handingOff_ = false;
    std::optional<QUuid> appleStopID_;
    bool appleWasPlaying_ = false;
    // Queue edits that arrived while the coordinator was in a transition; handed over after it.
    bool localQueueDirty_ = false;
    // The entry whose track the sequencer is handing to the coordinator right now; its
    // current-track notification belongs to that entry, wherever else the track stands.
    std::optional<qsizetype> playingIndex_;
    ScopedSteps steps_;
    TaskId tickTimer_{};
};

} // namespace velvora
