#include "library/ContentIndex.h"

#include "platform/sched/ReleaseOnWorker.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>

namespace velvora {

namespace {

// The first place is kept: a later track with the same content is found after it.
void note(QHash<QString, qsizetype>& positions, const QString& hash, qsizetype position)
{
    if (!hash.isEmpty() && !positions.contains(hash))
        positions.insert(hash, position);
}

} // namespace

ContentIndex::~ContentIndex()
{
    drop();
}

void ContentIndex::drop() const
{
    // A large table takes its while to free; a worker may still be making the next one.
    ready_ = false;
    preparing_ = false;
    releaseOnWorker(std::exchange(positions_, {}), std::exchange(prepared_, {}));
}

void ContentIndex::invalidate()
{
    if (ready_ || preparing_)
        drop();
}

void ContentIndex::append(const Track& track)
{
    // One being made learns of the tracks appended meanwhile when it is taken.
    if (!ready_)
        return;
    note(positions_, track.fileHash, size_);
    ++size_;
}

void ContentIndex::addContent(const QString& hash, qsizetype position)
{
    if (preparing_) {
        drop(); // made from the hashes before
        return;
    }
    if (!ready_ || hash.isEmpty())
        return;
    const auto found = positions_.find(hash);
    if (found == positions_.end())
        positions_.insert(hash, position);
    else if (position < *found)
        *found = position;
}

void ContentIndex::takePrepared(const TrackList& tracks) const
{
    if (!preparing_ || !prepared_.isFinished())
        return;
    preparing_ = false;
    if (prepared_.resultCount() == 0 || tracks.size() < preparedSize_) {
        drop();
        return;
    }
    positions_ = prepared_.takeResult();
    prepared_ = {};
    for (qsizetype i = preparedSize_; i < tracks.size(); ++i)
        note(positions_, tracks.at(i).fileHash, i);
    size_ = tracks.size();
    ready_ = true;
}

void ContentIndex::prepare(const TrackList& tracks) const
{
    if (ready_ || preparing_)
        return;
    preparedSize_ = tracks.size();
    preparing_ = true;
    prepared_ = QtConcurrent::run(&workPool(), [copy = tracks] {
        Positions positions;
        positions.reserve(copy.size());
        for (qsizetype i = 0; i < copy.size(); ++i)
            note(positions, copy.at(i).fileHash, i);
        return positions;
    });
}

bool ContentIndex::ready(const TrackList& tracks) const
{
    takePrepared(tracks);
    return ready_ && size_ == tracks.size();
}

qsizetype ContentIndex::firstWithContent(const TrackList& tracks, const QString& hash) const
{
    if (hash.isEmpty())
        return -1;
    if (ready(tracks)) {
        const qsizetype at = positions_.value(hash, -1);
        if (at < 0 || tracks.at(at).fileHash == hash)
            return at;
    }
    if (ready_)
        drop(); // told wrong: a change went untold
    prepare(tracks);
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (tracks.at(i).fileHash == hash)
            return i;
    }
    return -1;
}

} // namespace velvora
