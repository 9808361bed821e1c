#pragma once

#include "platform/musicservice/MusicPlayer.h"
#include "platform/sched/ScopedSteps.h"

#include <QStringList>
#include <map>

namespace velvora::test {

// A music player whose time stands still unless the test moves it. Every call is written to
// `calls()` ("play", "pause", "setQueue:A,B", "insert:A", "remove:1", "skipNext", "skipPrevious",
// "seek:12.5"); completions arrive through the scheduler, so a test sees them only after
// running the clock. Replacing the queue stops playback; a successful play() sets the status to
// playing when its completion arrives.
class FakeMusicPlayer final : public MusicPlayer {
public:
    enum class Call { play, insertAtTail, skipToNext, skipToPrevious };

    explicit FakeMusicPlayer(Scheduler& scheduler);

    [[nodiscard]] PlaybackStatus playbackStatus() const override { return status_; }
    [[nodiscard]] double playbackTime() const override { return time_; }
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

    // Test controls; each announces the change as the real player would.
    void setStatus(PlaybackStatus status);
    void setTime(double seconds);
    // Makes the entry at this position current; none clears the current entry.
    void setCurrentIndex(std::optional<qsizetype> index);
    // Appends an entry whose item is not a song.
    void appendNonSongEntry(const QString& title);
    // Every later call of this kind fails with the message; none makes it succeed again.
    void setFailure(Call call, std::optional<QString> message);

    [[nodiscard]] const QStringList& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    [[nodiscard]] std::optional<qsizetype> currentIndex() const { return current_; }

private:
    [[nodiscard]] Entry entryFor(const MusicSong& song);
    [[nodiscard]] std::optional<MusicError> failureOf(Call call) const;
    void finish(QObject* context, Done done, std::optional<MusicError> error);

    ScopedSteps steps_;
    PlaybackStatus status_ = PlaybackStatus::stopped;
    double time_ = 0;
    std::vector<Entry> entries_;
    std::optional<qsizetype> current_;
    int lastEntryNumber_ = 0;
    std::map<Call, QString> failures_;
    QStringList calls_;
};

} // namespace velvora::test
