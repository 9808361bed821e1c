// The library model's rows: what each section, playlist and smart playlist lists, narrowed by the
// search, and the numbers beside the library's own sections. Rows point into the model's lists
// instead of copying tracks, since a large library is shown and counted through them.

#include "core/TrackCapabilities.h"
#include "library/LibraryCoordinator.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace velvora {

// --- Rows and sections ---

namespace {

using Kind = LibraryCoordinator::Selection::Kind;

// The one rule of the library's own sections, for their rows and their counts alike.
bool sectionLists(Kind section, const Track& track, bool hasStems)
{
    switch (section) {
    case Kind::processable:
        return isListedAsProcessable(track, hasStems);
    case Kind::processed:
        return hasStems;
    case Kind::drm:
        return track.drmProtected;
    case Kind::cloud:
        return track.isCloud;
    default:
        return false;
    }
}

// The positions of a smart playlist's tracks: the rules, then the limit.
QList<qsizetype> smartPositions(const SmartPlaylist& smart, const TrackList& tracks,
    const QSet<QUuid>& stemTrackIDs, const QDateTime& now)
{
    QList<qsizetype> kept;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const Track& track = tracks.at(i);
        if (isPlayable(track) && smart.rules.matches(track, stemTrackIDs.contains(track.id), now))
            kept.append(i);
    }
    // The editor never stores a negative limit; one read from elsewhere shows nothing.
    if (smart.rules.limit && *smart.rules.limit < kept.size())
        kept.resize(std::max<qsizetype>(0, qsizetype(*smart.rules.limit)));
    return kept;
}

LibraryCoordinator::SectionCounts countSections(
    const TrackList& tracks, const QSet<QUuid>& stemTrackIDs)
{
    LibraryCoordinator::SectionCounts counts;
    for (const Track& track : tracks) {
        const bool hasStems = stemTrackIDs.contains(track.id);
        counts.processable += isCountedAsProcessable(track, hasStems);
        counts.processed += sectionLists(Kind::processed, track, hasStems);
        counts.drm += sectionLists(Kind::drm, track, hasStems);
        counts.cloud += sectionLists(Kind::cloud, track, hasStems);
    }
    return counts;
}

} // namespace

bool LibraryCoordinator::trackMatchesSearch(const Track& track, const QString& query)
{
    const QStringList fields = SearchIndex::searchFields(track);
    return std::any_of(fields.cbegin(), fields.cend(),
        [&](const QString& field) { return field.contains(query); });
}

bool LibraryCoordinator::matchesAt(
    const SearchIndex& index, qsizetype i, const Track& track, const QString& query)
{
    if (query.isEmpty())
        return true;
    // The index keeps one field per line; a query that spans lines is checked field by field.
    if (query.contains(u'\n'))
        return trackMatchesSearch(track, query);
    return index.at(i).searchText.contains(query);
}

QList<const Track*> LibraryCoordinator::mergedRows(const QString& query) const
{
    const TrackList& tracks = tracks_.list();
    const SearchIndex& texts = tracks_.searchTexts();
    // Rows are gathered as positions first, so the list of tracks is allocated once: growing a
    // list of tens of thousands of tracks step by step costs more than the search itself.
    QList<qsizetype> local;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const Track& track = tracks.at(i);
        if (isPlayable(track) && matchesAt(texts, i, track, query))
            local.append(i);
    }
    QList<qsizetype> apple;
    if (!appleMusicTracks_.isEmpty()) {
        appleMusicIndex_.ensure(appleMusicTracks_);
        // Only the Apple Music songs that pass the search need the test against the local keys.
        QSet<QString> candidateKeys;
        for (qsizetype i = 0; i < appleMusicTracks_.size(); ++i) {
            if (matchesAt(appleMusicIndex_, i, appleMusicTracks_.at(i), query)) {
                apple.append(i);
                candidateKeys.insert(appleMusicIndex_.at(i).mergeKey);
            }
        }
        if (!apple.isEmpty()) {
            QSet<QString> localKeys;
            for (qsizetype i = 0; i < tracks.size(); ++i) {
                const QString& key = texts.at(i).mergeKey;
                if (isPlayable(tracks.at(i)) && candidateKeys.contains(key))
                    localKeys.insert(key);
            }
            apple.removeIf(
                [&](qsizetype i) { return localKeys.contains(appleMusicIndex_.at(i).mergeKey); });
        }
    }
    QList<const Track*> rows;
    rows.reserve(local.size() + apple.size());
    for (qsizetype i : std::as_const(local))
        rows.append(&tracks.at(i));
    for (qsizetype i : std::as_const(apple))
        rows.append(&appleMusicTracks_.at(i));
    return rows;
}

QList<const Track*> LibraryCoordinator::smartRows(
    const QUuid& smartPlaylistID, const QString& query) const
{
    const auto smart = std::find_if(smartPlaylists_.cbegin(), smartPlaylists_.cend(),
        [&](const SmartPlaylist& s) { return s.id == smartPlaylistID; });
    if (smart == smartPlaylists_.cend())
        return {};
    const TrackList& tracks = tracks_.list();
    QList<qsizetype> kept
        = smartPositions(*smart, tracks, stemTrackIDs_, QDateTime::currentDateTimeUtc());
    const SearchIndex& texts = tracks_.searchTexts();
    kept.removeIf([&](qsizetype i) { return !matchesAt(texts, i, tracks.at(i), query); });
    QList<const Track*> rows;
    rows.reserve(kept.size());
    for (qsizetype i : std::as_const(kept))
        rows.append(&tracks.at(i));
    return rows;
}

QList<const Track*> LibraryCoordinator::rows(const Selection& selection, const QString& query) const
{
    const TrackList& tracks = tracks_.list();
    switch (selection.kind) {
    case Kind::allTracks:
        return mergedRows(query);
    case Kind::smartPlaylist:
        return smartRows(selection.id, query);
    case Kind::appleMusic:
        return {};
    case Kind::playlist: {
        const QList<QUuid> ids = playlistTrackIDs_.value(selection.id);
        // The first track with an id is the one shown.
        const QHash<QUuid, qsizetype> found = tracks_.positionsOf(ids);
        const SearchIndex& texts = tracks_.searchTexts();
        QList<const Track*> result;
        for (const QUuid& id : ids) {
            const qsizetype i = found.value(id, -1);
            if (i >= 0 && matchesAt(texts, i, tracks.at(i), query))
                result.append(&tracks.at(i));
        }
        return result;
    }
    case Kind::processable:
    case Kind::processed:
    case Kind::drm:
    case Kind::cloud:
        break;
    }
    const SearchIndex& texts = tracks_.searchTexts();
    QList<qsizetype> listedAt;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const Track& track = tracks.at(i);
        const bool listed = sectionLists(selection.kind, track, stemTrackIDs_.contains(track.id));
        if (listed && matchesAt(texts, i, track, query))
            listedAt.append(i);
    }
    QList<const Track*> result;
    result.reserve(listedAt.size());
    for (qsizetype i : std::as_const(listedAt))
        result.append(&tracks.at(i));
    return result;
}

QList<Track> LibraryCoordinator::copies(const QList<const Track*>& rows)
{
    QList<Track> tracks;
    tracks.reserve(rows.size());
    for (const Track* track : rows)
        tracks.append(*track);
    return tracks;
}

QList<const Track*> LibraryCoordinator::filteredRows() const
{
    return rows(selection_, searchText_.trimmed().toLower());
}

QList<Track> LibraryCoordinator::filteredTracks() const
{
    return copies(filteredRows());
}

QList<Track> LibraryCoordinator::allTracksMerged() const
{
    return copies(mergedRows(QString()));
}

qsizetype LibraryCoordinator::allTracksMergedCount() const
{
    return mergedRows(QString()).size();
}

QList<Track> LibraryCoordinator::smartPlaylistTracks(const QUuid& smartPlaylistID) const
{
    return copies(smartRows(smartPlaylistID, QString()));
}

qsizetype LibraryCoordinator::smartPlaylistTrackCount(const QUuid& smartPlaylistID) const
{
    return smartRows(smartPlaylistID, QString()).size();
}

LibraryCoordinator::SectionCounts LibraryCoordinator::sectionCounts() const
{
    return countSections(tracks_.list(), stemTrackIDs_);
}

QFuture<LibraryCoordinator::RowCounts> LibraryCoordinator::rowCountsOffMainThread() const
{
    // Shared copies: the worker counts the lists as they are now, whatever the model does next.
    return QtConcurrent::run(&workPool(),
        [tracks = tracks_.list(), apple = appleMusicTracks_, stems = stemTrackIDs_,
            smart = smartPlaylists_] {
            RowCounts counts;
            counts.sections = countSections(tracks, stems);
            // As mergedRows without a search: the playable tracks, then the Apple Music songs that
            // have no playable local namesake.
            QSet<QString> localKeys;
            for (const Track& track : tracks) {
                if (!isPlayable(track))
                    continue;
                ++counts.allTracks;
                if (!apple.isEmpty())
                    localKeys.insert(SearchIndex::mergeKey(track));
            }
            for (const Track& song : apple)
                counts.allTracks += localKeys.contains(SearchIndex::mergeKey(song)) ? 0 : 1;
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const SmartPlaylist& playlist : smart)
                counts.smartPlaylists.insert(
                    playlist.id, smartPositions(playlist, tracks, stems, now).size());
            return counts;
        });
}

} // namespace velvora
