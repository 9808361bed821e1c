/*
 * Simulates a player by arithmetic on the scheduler's clock. The time is offset_ plus how long the
 * clock has run since startedAt_, and it only runs while playing. Every change of position or
 * status goes through restartClockAt, which rebases that clock; through armEnd it keeps at most
 * one pending end step, and only for a playing entry with a known duration. The asynchronous calls
 * check their preconditions at once, post the change as a step and report through finish, so an
 * error never changes the queue.
 */
#include "platform/musicservice/SimulatedMusicPlayer.h"

#include "platform/musicservice/MusicDelivery.h"

#include <algorithm>

namespace velvora {

SimulatedMusicPlayer::SimulatedMusicPlayer(Scheduler& scheduler, QObject* parent)
    : MusicPlayer(parent)
    , steps_(scheduler)
{
}

SimulatedMusicPlayer::~SimulatedMusicPlayer() = default;

// While not playing, the clock is frozen at offset_. Example: offset 10 s, clock restarted at
// scheduler time 100 and now at 130 gives 40 s; for a 35 s song it reads 35.
double SimulatedMusicPlayer::playbackTime() const
{
    if (status_ != PlaybackStatus::playing)
        return offset_;
    double seconds = offset_ + (steps_.now() - startedAt_);
    if (const auto duration = currentDuration())
        seconds = std::min(seconds, *duration);
    return seconds;
}

// The time is clamped to 0 up to the known duration. The status stays as it was, and if playing,
// the end is re-armed for the time that is left.
void SimulatedMusicPlayer::setPlaybackTime(double seconds)
{
    if (!current_)
        return;
    seconds = std::max(0.0, seconds);
    if (const auto duration = currentDuration())
        seconds = std::min(seconds, *duration);
    restartClockAt(seconds);
    emit stateChanged();
}

std::optional<MusicPlayer::Entry> SimulatedMusicPlayer::currentEntry() const
{
    if (!current_)
        return std::nullopt;
    return entries_[size_t(*current_)];
}

// The counter is never reset, not even by setQueue, so two places of the same song get different
// ids.
MusicPlayer::Entry SimulatedMusicPlayer::entryFor(const MusicSong& song)
{
    return Entry{QStringLiteral("sim-entry-%1").arg(++lastEntryNumber_), song.title,
        song.artistName, song.artwork, song};
}

std::optional<double> SimulatedMusicPlayer::currentDuration() const
{
    const auto entry = currentEntry();
    // Written as !(d > 0) so that NaN, zero and negative durations all count as unknown; such an
    // entry plays until it is paused or skipped.
    if (!entry || !entry->song || !entry->song->duration || !(*entry->song->duration > 0))
        return std::nullopt;
    return entry->song->duration;
}

void SimulatedMusicPlayer::setQueue(const std::vector<MusicSong>& songs)
{
    entries_.clear();
    for (const MusicSong& song : songs)
        entries_.push_back(entryFor(song));
    current_ = entries_.empty() ? std::nullopt : std::optional<qsizetype>(0);
    // Stopped before restartClockAt, so that armEnd cancels any pending end and arms none.
    status_ = PlaybackStatus::stopped;
    restartClockAt(0);
    emit queueChanged();
    emit stateChanged();
}

void SimulatedMusicPlayer::insertAtTail(const MusicSong& song, QObject* context, Done done)
{
    // The entry is appended in a later step. When the queue has no current entry, the new one
    // becomes current from its start.
    steps_.post([this, song] {
        entries_.push_back(entryFor(song));
        if (!current_) {
            current_ = qsizetype(entries_.size()) - 1;
            restartClockAt(0);
        }
        emit queueChanged();
    });
    finish(context, std::move(done), std::nullopt);
}

void SimulatedMusicPlayer::removeEntry(qsizetype index)
{
    if (index < 0 || index >= qsizetype(entries_.size()))
        return;
    entries_.erase(entries_.begin() + index);
    if (current_ && *current_ > index) {
        --*current_;
    } else if (current_ && *current_ == index) {
        // The entry after the removed one takes its place, from its start.
        if (index < qsizetype(entries_.size())) {
            restartClockAt(0);
        } else {
            // The removed entry was the last one. Earlier entries remain, but none is current and
            // the player stops; for example, removing position 2 of 3 leaves 2 entries and no
            // current entry.
            current_.reset();
            status_ = PlaybackStatus::stopped;
            restartClockAt(0);
            emit stateChanged();
        }
    }
    emit queueChanged();
}

void SimulatedMusicPlayer::play(QObject* context, Done done)
{
    if (!current_) {
        finish(context, std::move(done),
            MusicError{QStringLiteral("Die Apple-Music-Warteschlange ist leer.")});
        return;
    }
    // Each play takes a fresh request number. The step gives up if a later play or pause raised
    // that number, if no entry is current, or if it is already playing. Reading playbackTime
    // before switching to playing captures the frozen offset, and the clock runs on from there.
    steps_.post([this, request = ++playRequest_] {
        if (request != playRequest_ || !current_ || status_ == PlaybackStatus::playing)
            return;
        const double at = playbackTime();
        status_ = PlaybackStatus::playing;
        restartClockAt(at);
        emit stateChanged();
    });
    finish(context, std::move(done), std::nullopt);
}

void SimulatedMusicPlayer::pause()
{
    // Raised even when not playing, so that a play still waiting for its step is cancelled.
    ++playRequest_;
    if (status_ != PlaybackStatus::playing)
        return;
    const double at = playbackTime();
    status_ = PlaybackStatus::paused;
    restartClockAt(at);
    emit stateChanged();
}

void SimulatedMusicPlayer::skipToNext(QObject* context, Done done)
{
    // These checks decide the completion. The step checks again because the queue may have changed
    // before it runs.
    if (!current_ || *current_ + 1 >= qsizetype(entries_.size())) {
        finish(context, std::move(done), MusicError{QStringLiteral("Kein weiterer Titel.")});
        return;
    }
    steps_.post([this] {
        if (current_ && *current_ + 1 < qsizetype(entries_.size()))
            moveTo(*current_ + 1);
    });
    finish(context, std::move(done), std::nullopt);
}

void SimulatedMusicPlayer::skipToPrevious(QObject* context, Done done)
{
    if (!current_ || *current_ == 0) {
        finish(context, std::move(done), MusicError{QStringLiteral("Kein vorheriger Titel.")});
        return;
    }
    steps_.post([this] {
        if (current_ && *current_ > 0)
            moveTo(*current_ - 1);
    });
    finish(context, std::move(done), std::nullopt);
}

void SimulatedMusicPlayer::moveTo(qsizetype index)
{
    current_ = index;
    restartClockAt(0);
    emit queueChanged();
    emit stateChanged();
}

void SimulatedMusicPlayer::restartClockAt(double seconds)
{
    offset_ = seconds;
    startedAt_ = steps_.now();
    armEnd();
}

void SimulatedMusicPlayer::armEnd()
{
    if (endStep_)
        steps_.cancel(*endStep_);
    endStep_.reset();
    const auto duration = currentDuration();
    if (status_ != PlaybackStatus::playing || !duration)
        return;
    // The delay is the time left: a 200 s song restarted at 150 s ends 50 s later. The step clears
    // endStep_ before onEntryEnded, so the armEnd inside it does not cancel the running step.
    endStep_ = steps_.after(*duration - offset_, [this] {
        endStep_.reset();
        onEntryEnded();
    });
}

void SimulatedMusicPlayer::onEntryEnded()
{
    if (current_ && *current_ + 1 < qsizetype(entries_.size())) {
        moveTo(*current_ + 1);
        return;
    }
    // The end of the queue: the last entry stays current, rewound and stopped.
    status_ = PlaybackStatus::stopped;
    restartClockAt(0);
    emit stateChanged();
}

void SimulatedMusicPlayer::finish(QObject* context, Done done, std::optional<MusicError> error)
{
    // Successes and errors alike go through deliverLater, so done never runs inside the call.
    deliverLater(steps_.scheduler(), context,
        [done = std::move(done), error = std::move(error)] { done(error); });
}

} // namespace velvora
