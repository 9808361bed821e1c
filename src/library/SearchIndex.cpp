#include "library/SearchIndex.h"

#include "library/DuplicateFinder.h"
#include "platform/sched/ChunkedWork.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <utility>

namespace velvora {

QStringList SearchIndex::searchFields(const Track& track)
{
    QStringList fields;
    fields.append(track.title.toLower());
    if (track.artist)
        fields.append(track.artist->toLower());
    if (track.album)
        fields.append(track.album->toLower());
    if (track.comment)
        fields.append(track.comment->toLower());
    if (const std::optional<QString> summary = track.characterSummary())
        fields.append(summary->toLower());
    if (track.danceStyle)
        fields.append(displayName(*track.danceStyle).toLower());
    if (!track.tags.isEmpty())
        fields.append(track.tags.join(QStringLiteral(", ")).toLower());
    // Each tag on its own as well, so a query never needs to span the joined text.
    for (const QString& tag : track.tags)
        fields.append(tag.toLower());
    return fields;
}

QString SearchIndex::searchText(const Track& track)
{
    return searchFields(track).join(u'\n');
}

QString SearchIndex::mergeKey(const Track& track)
{
    return track.title.toLower() + u'|' + track.artist.value_or(QString()).toLower();
}

SearchIndex::Entry SearchIndex::makeEntry(const Track& track)
{
    return Entry{searchText(track), mergeKey(track), QString(), false};
}

void SearchIndex::ensure(const TrackList& tracks) const
{
    if (valid_ && tracks_ == &tracks && (!built_ || entries_.size() == std::size_t(tracks.size())))
        return;
    entries_.clear();
    tracks_ = &tracks;
    valid_ = true;
    built_ = false;
    dropPrepared();
}

void SearchIndex::invalidate()
{
    valid_ = false;
    built_ = false;
    dropPrepared();
}

void SearchIndex::dropPrepared() const
{
    // A running worker cannot be stopped; it finishes on its own copy, and its entries go.
    preparing_ = false;
    prepared_ = {};
}

void SearchIndex::prepare(const TrackList& tracks)
{
    ensure(tracks);
    if (built_)
        return;
    // One worker is enough ahead of time; the copy shares the tracks until the list changes.
    prepared_ = QtConcurrent::run(&workPool(), [copy = tracks] {
        std::vector<Entry> entries;
        entries.reserve(std::size_t(copy.size()));
        for (const Track& track : copy)
            entries.push_back(makeEntry(track));
        return entries;
    });
    preparing_ = true;
}

void SearchIndex::build() const
{
    Q_ASSERT(valid_ && tracks_);
    const TrackList& tracks = *tracks_;
    const auto count = std::size_t(tracks.size());
    // Entries made ahead are taken only once they are there: a worker that a busy machine does
    // not run is never waited for.
    const bool prepared = preparing_ && prepared_.isFinished();
    if (prepared)
        entries_ = prepared_.takeResult();
    dropPrepared();
    if (prepared && entries_.size() == count) {
        built_ = true;
        return;
    }
    // Below this, starting threads costs more than it saves.
    constexpr std::size_t manyTracks = 2048;
    if (count < manyTracks) {
        entries_.clear();
        entries_.reserve(count);
        for (const Track& track : tracks)
            entries_.push_back(makeEntry(track));
    } else {
        // The workers read a shared copy of the list, which stays as it is whatever the list does
        // after a worker's late chunk.
        entries_ = makeInChunks<Entry>(count, [copy = tracks](std::size_t from, std::size_t to) {
            std::vector<Entry> entries;
            entries.reserve(to - from);
            for (std::size_t i = from; i < to; ++i)
                entries.push_back(makeEntry(copy.at(qsizetype(i))));
            return entries;
        });
    }
    built_ = true;
}

// Until the entries are made, a change needs no step: they will be made from the changed list,
// and entries prepared from the list before the change are not taken.
void SearchIndex::update(qsizetype index, const Track& track)
{
    dropPrepared();
    if (built_ && index >= 0 && std::size_t(index) < entries_.size())
        entries_[std::size_t(index)] = makeEntry(track);
}

void SearchIndex::append(const Track& track)
{
    dropPrepared();
    if (built_)
        entries_.push_back(makeEntry(track));
}

void SearchIndex::remove(qsizetype index)
{
    dropPrepared();
    if (built_ && index >= 0 && std::size_t(index) < entries_.size())
        entries_.erase(entries_.begin() + index);
}

const QString& SearchIndex::duplicateKey(qsizetype index, const Track& track) const
{
    const Entry& entry = at(index);
    if (!entry.hasDuplicateKey) {
        entry.duplicateKey = DuplicateFinder::duplicateKey(track);
        entry.hasDuplicateKey = true;
    }
    return entry.duplicateKey;
}

} // namespace velvora
