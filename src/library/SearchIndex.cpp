#include "library/SearchIndex.h"

#include "library/DuplicateFinder.h"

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

void SearchIndex::ensure(const QList<Track>& tracks) const
{
    if (valid_ && entries_.size() == std::size_t(tracks.size()))
        return;
    entries_.clear();
    entries_.reserve(std::size_t(tracks.size()));
    for (const Track& track : tracks)
        entries_.push_back(makeEntry(track));
    valid_ = true;
}

void SearchIndex::update(qsizetype index, const Track& track)
{
    if (valid_ && index >= 0 && std::size_t(index) < entries_.size())
        entries_[std::size_t(index)] = makeEntry(track);
}

void SearchIndex::append(const Track& track)
{
    if (valid_)
        entries_.push_back(makeEntry(track));
}

void SearchIndex::remove(qsizetype index)
{
    if (valid_ && index >= 0 && std::size_t(index) < entries_.size())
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
