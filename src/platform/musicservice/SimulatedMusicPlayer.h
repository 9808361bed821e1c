#pragma once

#include "platform/musicservice/MusicPlayer.h"
#include "platform/sched/ScopedSteps.h"

#include <cstdint>

namespace velvora {

// A silent player driven by the clock, for demos and screenshots: time runs while it plays,
// each entry ends after its song's duration and the next one follows; after the last entry the
// player stops. Entries without a known duration play until paused or skipped.
class SimulatedMusicPlayer final : public MusicPlayer {
public:
    explicit SimulatedMusicPlayer(Scheduler& scheduler, QObject* parent = nullptr);
    ~SimulatedMusicPlayer() override;

    [[nodiscard]] PlaybackStatus playbackStatus() const override { return status_; }
    [[nodiscard]] double playbackTime() const override;
    void setPlaybackTime(double seconds) override;
    [[nodiscard]] std::vector<Entry> entries() const override { return entries_; }
    [[nodiscard]] std::optional<Entry> currentEntry() const override;
    void setQueue(const std::vector<MusicSong>& songs) override;
    void insertAtTail(const MusicSong& song, QObject* context, Done done) override;
    void removeEntry(qsizetype index) override;
    void play(QObject* context, Done done) override;
    void pause() override;
    void skipToNext(QObject* context, Done done) override;
    void skipToPrevious(QObject* context, Done done) override;

private:
    [[nodiscard]] Entry entryFor(const MusicSong& song);
    [[nodiscard]] std::optional<double> currentDuration() const;
    // Moves to the entry at `index` from its start, keeping the status.
    void moveTo(qsizetype index);
    // Sets the time within the current entry and re-arms the end of the entry.
    void restartClockAt(double seconds);
    void armEnd();
    void onEntryEnded();
    void finish(QObject* context, Done done, std::optional<MusicError> error);

    ScopedSteps steps_;
    PlaybackStatus status_ = PlaybackStatus::stopped;
    std::vector<Entry> entries_;
    std::optional<qsizetype> current_;
    double offset_ = 0; // seconds into the entry when the clock was last (re)started
    double startedAt_ = 0; // scheduler time of that moment
    std::optional<TaskId> endStep_;
    int lastEntryNumber_ = 0;
    // Raised by every play() and pause(); a start whose request is no longer the latest is
    // dropped, so a pause that follows play() before it took effect wins.
    std::uint64_t playRequest_ = 0;
};

} // namespace velvora
