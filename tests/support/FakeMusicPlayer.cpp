/*
 * Keeps a queue of entries, a current index, a status and a time, which change only through the
 * interface calls or the test controls, and logs each interface call in calls_. Calls that take a
 * completion first ask failureOf whether the test made that kind fail. When it did not, they post
 * the queue or status change on steps_. They then hand the result to finish, which passes it to
 * deliverLater with the scheduler. Neither the change nor the completion runs until the test runs
 * the clock. Entry ids count up over the fake's life (E1, E2, …) and are not reused after
 * setQueue.
 */
#include "FakeMusicPlayer.h"

#include "platform/musicservice/MusicDelivery.h"

namespace velvora::test {

FakeMusicPlayer::FakeMusicPlayer(Scheduler& scheduler)
    : steps_(scheduler)
{
}

void FakeMusicPlayer::setPlaybackTime(double seconds)
{
    // The seek is logged here, while setTime, the test control, changes the time without logging;
    // 12.5 seconds is logged as "seek:12.5".
    calls_ << QStringLiteral("seek:%1").arg(seconds);
    setTime(seconds);
}

std::optional<MusicPlayer::Entry> FakeMusicPlayer::currentEntry() const
{
    // With no current entry, or an index the queue no longer holds, the result is nullopt rather
    // than a read past the vector.
    if (!current_ || *current_ < 0 || *current_ >= qsizetype(entries_.size()))
        return std::nullopt;
    return entries_[size_t(*current_)];
}

MusicPlayer::Entry FakeMusicPlayer::entryFor(const MusicSong& song)
{
    return Entry{QStringLiteral("E%1").arg(++lastEntryNumber_), song.title, song.artistName,
        song.artwork, song};
}

void FakeMusicPlayer::setQueue(const std::vector<MusicSong>& songs)
{
    QStringList ids;
    entries_.clear();
    for (const MusicSong& song : songs) {
        ids << song.id;
        entries_.push_back(entryFor(song));
    }
    calls_ << QStringLiteral("setQueue:") + ids.join(u',');
    // Replacing the queue makes its first song current, or none for an empty list, and puts
    // playback back to stopped at time zero.
    current_ = entries_.empty() ? std::nullopt : std::optional<qsizetype>(0);
    status_ = PlaybackStatus::stopped;
    time_ = 0;
    emit queueChanged();
    emit stateChanged();
}

void FakeMusicPlayer::insertAtTail(const MusicSong& song, QObject* context, Done done)
{
    calls_ << QStringLiteral("insert:") + song.id;
    const auto error = failureOf(Call::insertAtTail);
    if (!error) {
        // The real queue takes the song only when the request completes.
        steps_.post([this, song] {
            entries_.push_back(entryFor(song));
            // When nothing is current, index 0 becomes current, which is the new song only if the
            // queue was empty.
            if (!current_)
                current_ = 0;
            emit queueChanged();
        });
    }
    finish(context, std::move(done), error);
}

void FakeMusicPlayer::removeEntry(qsizetype index)
{
    calls_ << QStringLiteral("remove:%1").arg(index);
    // An index outside the queue is still logged, but it changes nothing and emits no signal.
    if (index < 0 || index >= qsizetype(entries_.size()))
        return;
    entries_.erase(entries_.begin() + index);
    // Removing an entry before the current one shifts the index down so that it still names the
    // same entry. Removing the current entry leaves the index on its successor, or clears it when
    // it was last. For example, with three entries and current 2, remove:2 leaves two entries and
    // no current one.
    if (current_ && *current_ > index)
        --*current_;
    else if (current_ && *current_ == index && *current_ >= qsizetype(entries_.size()))
        current_.reset();
    emit queueChanged();
}

void FakeMusicPlayer::play(QObject* context, Done done)
{
    calls_ << QStringLiteral("play");
    const auto error = failureOf(Call::play);
    if (!error)
        steps_.post([this] { setStatus(PlaybackStatus::playing); });
    finish(context, std::move(done), error);
}

void FakeMusicPlayer::pause()
{
    calls_ << QStringLiteral("pause");
    setStatus(PlaybackStatus::paused);
}

void FakeMusicPlayer::skipToNext(QObject* context, Done done)
{
    calls_ << QStringLiteral("skipNext");
    auto error = failureOf(Call::skipToNext);
    // The posted step reads current_ when it runs, not now. With no current entry or at the last
    // entry, the call fails with its own error, unless a set failure already took its place.
    if (!error && current_ && *current_ + 1 < qsizetype(entries_.size()))
        steps_.post([this] { setCurrentIndex(*current_ + 1); });
    else if (!error)
        error = MusicError{QStringLiteral("Kein weiterer Titel in der Warteschlange.")};
    finish(context, std::move(done), error);
}

void FakeMusicPlayer::skipToPrevious(QObject* context, Done done)
{
    calls_ << QStringLiteral("skipPrevious");
    auto error = failureOf(Call::skipToPrevious);
    // This mirrors skipToNext: at index 0 or with nothing current, the call fails instead.
    if (!error && current_ && *current_ > 0)
        steps_.post([this] { setCurrentIndex(*current_ - 1); });
    else if (!error)
        error = MusicError{QStringLiteral("Kein vorheriger Titel in der Warteschlange.")};
    finish(context, std::move(done), error);
}

void FakeMusicPlayer::setStatus(PlaybackStatus status)
{
    status_ = status;
    emit stateChanged();
}

void FakeMusicPlayer::setTime(double seconds)
{
    time_ = seconds;
    emit stateChanged();
}

void FakeMusicPlayer::setCurrentIndex(std::optional<qsizetype> index)
{
    current_ = index;
    // Moving to another entry restarts the time at zero and leaves the status as it was.
    time_ = 0;
    emit queueChanged();
}

void FakeMusicPlayer::appendNonSongEntry(const QString& title)
{
    entries_.push_back(Entry{QStringLiteral("E%1").arg(++lastEntryNumber_), title, std::nullopt,
        std::nullopt, std::nullopt});
    emit queueChanged();
}

void FakeMusicPlayer::setFailure(Call call, std::optional<QString> message)
{
    if (message)
        failures_[call] = *message;
    else
        failures_.erase(call);
}

std::optional<MusicError> FakeMusicPlayer::failureOf(Call call) const
{
    const auto it = failures_.find(call);
    if (it == failures_.end())
        return std::nullopt;
    return MusicError{it->second};
}

void FakeMusicPlayer::finish(QObject* context, Done done, std::optional<MusicError> error)
{
    // Each completion, success or failure, is handed to deliverLater with the scheduler and
    // context rather than called here.
    deliverLater(steps_.scheduler(), context,
        [done = std::move(done), error = std::move(error)] { done(error); });
}

} // namespace velvora::test
