/*
 * Keeps tracks in a list of chunks of at most chunkSize tracks, with starts_ holding each chunk's
 * first position, so an index maps to a chunk and an offset. Appends fill the last chunk and open
 * a new one when it is full. Removals go through reindex(), which drops empty chunks and rebuilds
 * starts_, size_ and uniform_. Reads and edit() both go through locate(), and positions() builds
 * an address index over the chunks as they stand at that moment.
 */
#include "core/TrackList.h"

#include <algorithm>
#include <functional>

namespace velvora {

TrackList::TrackList(std::initializer_list<Track> tracks)
{
    for (const Track& track : tracks)
        append(track);
}

TrackList::TrackList(const QList<Track>& tracks)
{
    append(tracks);
}

std::pair<qsizetype, qsizetype> TrackList::locate(qsizetype i) const
{
    Q_ASSERT(i >= 0 && i < size_);
    // With every chunk but the last full, division is enough: i = 600 gives chunk 2, offset 88.
    if (uniform_)
        return {i / chunkSize, i % chunkSize};
    // Otherwise the first start above i marks the chunk after it: with starts_ {0, 256, 400}, i =
    // 300 finds 400 at index 2, so chunk 1 and offset 44.
    const auto after = std::upper_bound(starts_.cbegin(), starts_.cend(), i);
    const auto chunk = static_cast<qsizetype>(after - starts_.cbegin()) - 1;
    return {chunk, i - starts_[static_cast<std::size_t>(chunk)]};
}

Track& TrackList::edit(qsizetype i)
{
    const auto [chunk, offset] = locate(i);
    // The non-const indexing detaches the outer list, which copies only chunk handles, and then
    // the one chunk, so other lists keep sharing every other chunk.
    return chunks_[chunk][offset];
}

void TrackList::append(const Track& track)
{
    // A new chunk is opened for the first track and whenever the last chunk holds chunkSize
    // tracks; reserving keeps its growth from reallocating.
    if (chunks_.isEmpty() || chunks_.last().size() >= chunkSize) {
        starts_.push_back(size_);
        chunks_.append(QList<Track>());
        chunks_.last().reserve(chunkSize);
    }
    chunks_.last().append(track);
    ++size_;
}

void TrackList::append(const QList<Track>& tracks)
{
    for (const Track& track : tracks)
        append(track);
}

// Tracks are copied one by one, so the chunks of `tracks` are not shared with this list.
void TrackList::append(const TrackList& tracks)
{
    for (const Track& track : tracks)
        append(track);
}

void TrackList::removeAt(qsizetype i)
{
    const auto [chunk, offset] = locate(i);
    // Removing leaves the chunk short or empty, so reindex() must follow: locate() and the
    // iterator rely on starts_ and on no chunk being empty.
    chunks_[chunk].removeAt(offset);
    reindex();
}

void TrackList::reindex()
{
    // Empty chunks are dropped because the iterator moves on only when its offset reaches a
    // chunk's size, and it would read an empty chunk at offset 0.
    chunks_.removeIf([](const QList<Track>& chunk) { return chunk.isEmpty(); });
    starts_.clear();
    size_ = 0;
    uniform_ = true;
    for (qsizetype c = 0; c < chunks_.size(); ++c) {
        starts_.push_back(size_);
        size_ += chunks_.at(c).size();
        // The last chunk may be short; any short chunk before it makes uniform_ false, and
        // locate() then searches starts_.
        uniform_ = uniform_ && (c + 1 == chunks_.size() || chunks_.at(c).size() == chunkSize);
    }
}

void TrackList::clear()
{
    chunks_.clear();
    starts_.clear();
    size_ = 0;
    uniform_ = true;
}

QList<Track> TrackList::toList() const
{
    QList<Track> tracks;
    tracks.reserve(size_);
    for (const QList<Track>& chunk : chunks_)
        tracks.append(chunk);
    return tracks;
}

bool TrackList::isSameCopy(const TrackList& other) const noexcept
{
    // Each chunk must share its data with the chunk at the same place in the other list and hold
    // as many tracks.
    if (chunks_.size() != other.chunks_.size())
        return false;
    for (qsizetype c = 0; c < chunks_.size(); ++c) {
        if (!chunks_.at(c).isSharedWith(other.chunks_.at(c))
            || chunks_.at(c).size() != other.chunks_.at(c).size())
            return false;
    }
    return true;
}

TrackList::Positions TrackList::positions() const
{
    Positions found;
    found.spans_.reserve(static_cast<std::size_t>(chunks_.size()));
    for (qsizetype c = 0; c < chunks_.size(); ++c) {
        const QList<Track>& chunk = chunks_.at(c);
        found.spans_.push_back(
            {chunk.constData(), chunk.constData() + chunk.size(), starts_[std::size_t(c)]});
    }
    // std::less gives a total order over pointers into different chunks, which the built-in < does
    // not promise.
    const std::less<const Track*> before;
    std::sort(found.spans_.begin(), found.spans_.end(),
        [&](const Positions::Span& a, const Positions::Span& b) {
            return before(a.begin, b.begin);
        });
    return found;
}

qsizetype TrackList::Positions::of(const Track* track) const
{
    const std::less<const Track*> before;
    // The last span that begins at or before the address.
    const auto after = std::upper_bound(spans_.cbegin(), spans_.cend(), track,
        [&](const Track* address, const Span& span) { return before(address, span.begin); });
    if (after == spans_.cbegin())
        return -1;
    const Span& span = *(after - 1);
    // An address at or past the end of the nearest span below it lies between chunks or after
    // them.
    if (!before(track, span.end))
        return -1;
    // Example: an address three tracks past the begin of a span starting at position 512 gives
    // 515.
    return span.start + (track - span.begin);
}

bool operator==(const TrackList& a, const TrackList& b)
{
    // Sizes are compared first, so the three-iterator std::equal never reads past b's end.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace velvora
