#include "ui/library/TrackSorting.h"

#include <QHash>
#include <QString>
#include <algorithm>
#include <numeric>

namespace velvora {

namespace {

bool sortsByNumber(TrackColumn column)
{
    switch (column) {
    case TrackColumn::bpm:
    case TrackColumn::duration:
    case TrackColumn::energy:
    case TrackColumn::year:
    case TrackColumn::lastPlayed:
    case TrackColumn::playCount:
        return true;
    default:
        return false;
    }
}

double numberKey(const Track& track, TrackColumn column)
{
    switch (column) {
    case TrackColumn::bpm:
        return track.bpmSortKey();
    case TrackColumn::duration:
        return track.duration;
    case TrackColumn::energy:
        return static_cast<double>(track.energySortKey());
    case TrackColumn::year:
        return static_cast<double>(track.yearSortKey());
    case TrackColumn::lastPlayed:
        return track.lastPlayedSortKey();
    case TrackColumn::playCount:
        return static_cast<double>(track.playCount);
    default:
        return 0;
    }
}

QString textKey(const Track& track, TrackColumn column)
{
    switch (column) {
    case TrackColumn::title:
        return track.title;
    case TrackColumn::artist:
        return track.artistSortKey();
    case TrackColumn::album:
        return track.albumSortKey();
    case TrackColumn::source:
        return track.sourceLabel();
    case TrackColumn::dance:
        return track.danceStyleLabel();
    case TrackColumn::key:
        return track.camelotSortKey();
    case TrackColumn::description:
        return track.characterSortKey();
    case TrackColumn::comment:
        return track.commentSortKey();
    case TrackColumn::tags:
        return track.tagsText();
    case TrackColumn::status:
        return track.statusText();
    default:
        return {};
    }
}

int compareKeys(double a, double b) noexcept
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareKeys(const QString& a, const QString& b) noexcept
{
    return QString::compare(a, b, Qt::CaseSensitive);
}

template <typename Key>
std::vector<qsizetype> order(const std::vector<Key>& keys, bool descending, qsizetype limit)
{
    std::vector<qsizetype> positions(keys.size());
    std::iota(positions.begin(), positions.end(), qsizetype(0));
    // The position as the last key makes the order total, so an unstable (partial) sort gives
    // exactly what a stable sort would.
    const auto before = [&](qsizetype a, qsizetype b) {
        const int c
            = compareKeys(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
        if (c != 0)
            return descending ? c > 0 : c < 0;
        return a < b;
    };
    const auto count = static_cast<qsizetype>(positions.size());
    if (limit >= 0 && limit < count) {
        std::partial_sort(positions.begin(), positions.begin() + limit, positions.end(), before);
        positions.resize(static_cast<std::size_t>(limit));
    } else {
        std::sort(positions.begin(), positions.end(), before);
    }
    return positions;
}

} // namespace

std::vector<qsizetype> sortedPositions(
    const QList<Track>& tracks, TrackSortOrder sortOrder, qsizetype limit)
{
    const bool descending = sortOrder.order == Qt::DescendingOrder;
    if (!columnSpec(sortOrder.column).sortable()) {
        const qsizetype count = limit >= 0 ? std::min(limit, tracks.size()) : tracks.size();
        std::vector<qsizetype> positions(static_cast<std::size_t>(count));
        std::iota(positions.begin(), positions.end(), qsizetype(0));
        return positions;
    }
    if (sortsByNumber(sortOrder.column)) {
        std::vector<double> keys;
        keys.reserve(static_cast<std::size_t>(tracks.size()));
        for (const Track& track : tracks)
            keys.push_back(numberKey(track, sortOrder.column));
        return order(keys, descending, limit);
    }
    std::vector<QString> keys;
    keys.reserve(static_cast<std::size_t>(tracks.size()));
    if (sortOrder.column == TrackColumn::description) {
        // The description is one of a few words made from three fields; building it for every
        // track would cost more than the sort itself.
        QHash<int, QString> summaries;
        for (const Track& track : tracks) {
            const int instrumental = track.instrumental ? 1 + int(*track.instrumental) : 0;
            const int voice = track.voice ? 1 + int(*track.voice) : 0;
            const int mood = track.mood ? 1 + int(*track.mood) : 0;
            const int fields = instrumental + 3 * (voice + 64 * mood);
            auto summary = summaries.find(fields);
            if (summary == summaries.end())
                summary = summaries.insert(fields, track.characterSortKey());
            keys.push_back(*summary);
        }
        return order(keys, descending, limit);
    }
    for (const Track& track : tracks)
        keys.push_back(textKey(track, sortOrder.column));
    return order(keys, descending, limit);
}

QList<Track> sortedTracks(const QList<Track>& tracks, TrackSortOrder sortOrder, qsizetype limit)
{
    QList<Track> result;
    const std::vector<qsizetype> positions = sortedPositions(tracks, sortOrder, limit);
    result.reserve(static_cast<qsizetype>(positions.size()));
    for (const qsizetype position : positions)
        result.append(tracks.at(position));
    return result;
}

} // namespace velvora
