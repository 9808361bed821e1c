/*
 * Keeps the library screen's rows, order and marks in step with the coordinator. Its constructor
 * ties the coordinator's signals to slots that mark the section and the rows outdated, and a
 * change of section also resets the manual order. The section is read lazily. Rows are then either
 * copied in the playlist's stored order or placed by the sort keys' sorted positions, up to a
 * limit. Marks are a set of ids apart from the rows, and only rowsAmong ties them back to visible
 * rows.
 */
#include "ui/library/LibraryScreenState.h"

#include <algorithm>

namespace velvora {

LibraryScreenState::LibraryScreenState(const LibraryCoordinator& library, QObject* parent)
    : QObject(parent)
    , library_(library)
    , shownSection_(library.selection())
{
    // Kept sort keys belong to the tracks as they were; they go at once, before anything sorts.
    for (const auto signal :
        {&LibraryCoordinator::tracksChanged, &LibraryCoordinator::appleMusicTracksChanged})
        connect(&library, signal, this, [this] { sortKeys_.libraryChanged(); });
    // These connections come after the sort-key ones above, so for a shared signal Qt calls the
    // key reset first and rows are only outdated once stale keys are gone.
    for (const auto signal :
        {&LibraryCoordinator::tracksChanged, &LibraryCoordinator::searchTextChanged,
            &LibraryCoordinator::playlistsChanged, &LibraryCoordinator::smartPlaylistsChanged,
            &LibraryCoordinator::appleMusicTracksChanged, &LibraryCoordinator::modelChanged})
        connect(&library, signal, this, &LibraryScreenState::libraryRowsChanged);
    connect(&library, &LibraryCoordinator::selectionChanged, this,
        &LibraryScreenState::librarySelectionChanged);
}

LibraryScreenState::Content LibraryScreenState::content() const
{
    using Kind = LibraryCoordinator::State::Kind;
    // Only tracks() decides: a loading or failed read still shows the table while the library
    // holds any track, and Apple Music tracks alone do not count.
    if (!library_.tracks().isEmpty())
        return Content::table;
    switch (library_.state().kind) {
    case Kind::loading:
        return Content::loading;
    case Kind::failed:
        return Content::failed;
    case Kind::idle:
    case Kind::loaded:
        break;
    }
    // Idle and loaded without a track both end here.
    return Content::noTracks;
}

// --- Rows ---

QList<Track> LibraryScreenState::sortedTracks() const
{
    // Limit -1 orders the whole current filteredRows, not the cached section_, so it never waits
    // for an update.
    return ordered(library_.filteredRows(), -1);
}

bool LibraryScreenState::readsLargeSection() const
{
    // Counts both lists, e.g. 2000 own plus 48 Apple Music tracks reach 2048; false once the
    // section has been read.
    return sectionOutdated_
        && library_.tracks().size() + library_.appleMusicTracks().size() >= manyTracks;
}

void LibraryScreenState::updateSection()
{
    // The exchange clears the flag and yields its old value, so the library is read once per
    // change however often this is called.
    if (std::exchange(sectionOutdated_, false))
        section_ = library_.filteredRows();
}

void LibraryScreenState::updateRows()
{
    rowsOutdated_ = false;
    updateSection();
    // Capped: a section of 1000 tracks gives 250 rows while sectionSize() stays 1000.
    rows_ = ordered(section_, rowCap);
}

bool LibraryScreenState::waitsForSortKeys()
{
    // Stored order copies the section as is and needs no keys.
    if (showsPlaylist() && playlistManualOrder_)
        return false;
    if (!sortKeys_.makesManyKeys(sortOrder_.column, library_.tracks(), library_.appleMusicTracks()))
        return false;
    sortKeys_.prepare(sortOrder_.column, library_.tracks(), library_.appleMusicTracks(), this,
        [this] { emit sortKeysReady(); });
    return true;
}

void LibraryScreenState::libraryRowsChanged()
{
    // Both flags, since a library change can alter which tracks the section holds as well as their
    // order.
    sectionOutdated_ = rowsOutdated_ = true;
    emit rowsOutdatedByLibrary();
}

void LibraryScreenState::librarySelectionChanged()
{
    // Every change of section, also from one playlist to another, starts in manual order.
    if (library_.selection() != shownSection_) {
        // Reselecting the same section keeps the order flag but still outdates the rows below.
        shownSection_ = library_.selection();
        playlistManualOrder_ = true;
        emit manualOrderChanged();
    }
    libraryRowsChanged();
}

QList<Track> LibraryScreenState::ordered(const QList<const Track*>& section, qsizetype limit) const
{
    QList<Track> rows;
    if (showsPlaylist() && playlistManualOrder_) {
        // Limit -1 takes everything; with limit 250 and a section of 40 tracks, count is 40.
        const qsizetype count = limit >= 0 ? std::min(limit, section.size()) : section.size();
        rows.reserve(count);
        for (qsizetype i = 0; i < count; ++i)
            rows.append(*section.at(i));
        return rows;
    }
    // The positions index into `section`, which is what the loop reads from.
    const std::vector<qsizetype> positions = sortKeys_.sortedPositions(
        section, library_.tracks(), library_.appleMusicTracks(), sortOrder_, limit);
    rows.reserve(static_cast<qsizetype>(positions.size()));
    for (const qsizetype position : positions)
        rows.append(*section.at(position));
    return rows;
}

bool LibraryScreenState::showsPlaylist() const
{
    return library_.selection().kind == LibraryCoordinator::Selection::Kind::playlist;
}

// --- Order ---

void LibraryScreenState::setPlaylistManualOrder(bool manual)
{
    // No signals when nothing changes.
    if (playlistManualOrder_ == manual)
        return;
    playlistManualOrder_ = manual;
    // Only the rows go stale; the section stays valid because its contents do not depend on order.
    rowsOutdated_ = true;
    emit orderChanged();
    emit manualOrderChanged();
}

void LibraryScreenState::sortBy(TrackSortOrder order)
{
    sortOrder_ = order;
    // A click on a header sorts a playlist instead of showing its stored order.
    if (showsPlaylist())
        playlistManualOrder_ = false;
    // Outside a playlist the flag is untouched, yet manualOrderChanged is still emitted below.
    rowsOutdated_ = true;
    emit orderChanged();
    emit manualOrderChanged();
}

// --- Marks ---

QList<Track> LibraryScreenState::rowsAmong(const QSet<QUuid>& ids) const
{
    QList<Track> found;
    // Searches only the capped rows, so marked ids beyond the cap or hidden by a search yield
    // nothing.
    for (const Track& track : rows_) {
        if (ids.contains(track.id))
            found.append(track);
    }
    return found;
}

std::optional<Track> LibraryScreenState::rowAt(int row) const
{
    if (row < 0 || row >= rows_.size())
        return std::nullopt;
    return rows_.at(row);
}

QSet<QUuid> LibraryScreenState::contextMenuIDs(int row) const
{
    const std::optional<Track> track = rowAt(row);
    if (!track)
        return {};
    // A marked row brings the whole mark set, including ids that no row shows.
    if (selection_.contains(track->id))
        return selection_;
    return {track->id};
}

void LibraryScreenState::setMarks(QSet<QUuid> ids)
{
    selection_ = std::move(ids);
    emit marksChanged();
}

void LibraryScreenState::changeMarks(const QList<QUuid>& unmarked, const QList<QUuid>& marked)
{
    for (const QUuid& id : unmarked)
        selection_.remove(id);
    // Inserts run after removals, so an id in both lists ends marked; the signal is emitted even
    // if nothing changed.
    for (const QUuid& id : marked)
        selection_.insert(id);
    emit marksChanged();
}

} // namespace velvora
