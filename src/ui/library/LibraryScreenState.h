#pragma once

#include "core/Track.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/TrackSorting.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <optional>

namespace velvora {

// What the library screen shows and the user chose there, apart from any widget: the marks
// (kept as track ids across every update, also for tracks a search hides), the sort order, the
// playlist's manual order, the table's rows in display order and whether the table shows at
// all. The screen shows it and forwards the user's choices to it; the actions and the header
// bar read it.
//
// It follows the library by itself: a change of the library's lists, its search or its section
// makes the rows outdated, and the screen brings them up to date once per event-loop turn. A
// sort the user chooses outdates them too, and the screen updates them at once.
class LibraryScreenState final : public QObject {
    Q_OBJECT

public:
    // At most this many rows are built, whatever the size of the section.
    static constexpr qsizetype rowCap = 250;
    // From this many tracks on, the section is read in a step before its rows are ordered.
    static constexpr qsizetype manyTracks = 2048;

    // What the screen shows: the table while the library holds a track, else a panel that
    // says why it holds none, after the state of the library's read.
    enum class Content { table, noTracks, loading, failed };

    explicit LibraryScreenState(const LibraryCoordinator& library, QObject* parent = nullptr);

    [[nodiscard]] Content content() const;

    // --- Rows ---
    // The table's rows: the first rowCap of sortedTracks as of the last update.
    [[nodiscard]] const QList<Track>& rows() const noexcept { return rows_; }
    // The track of a row, copied: the rows may change under an action on it. None for no row.
    [[nodiscard]] std::optional<Track> rowAt(int row) const;
    // The size of the section as of the last update, also the tracks beyond the cap.
    [[nodiscard]] qsizetype sectionSize() const noexcept { return section_.size(); }
    // The section's tracks in display order, not capped; sorted afresh on every call.
    [[nodiscard]] QList<Track> sortedTracks() const;
    [[nodiscard]] bool rowsOutdated() const noexcept { return rowsOutdated_; }
    // Whether the library changed the section since it was last read, and the section is read
    // from a library so large that reading it and ordering its rows are steps of their own.
    [[nodiscard]] bool readsLargeSection() const;
    // Reads the section again if the library changed it; the rows stay outdated.
    void updateSection();
    // Orders the rows afresh, and reads the section again if the library changed it.
    void updateRows();
    // Whether ordering the rows would first make the sort keys of a large library; they are
    // then made on workers, and sortKeysReady tells when the rows can be ordered.
    [[nodiscard]] bool waitsForSortKeys();

    // --- Order ---
    [[nodiscard]] TrackSortOrder sortOrder() const noexcept { return sortOrder_; }
    // A playlist shows in its stored order, not sorted by a column.
    [[nodiscard]] bool playlistManualOrder() const noexcept { return playlistManualOrder_; }
    void setPlaylistManualOrder(bool manual);
    // The user sorts by a column; a playlist then leaves its stored order.
    void sortBy(TrackSortOrder order);

    // --- Marks ---
    // The ids of the marked tracks, also of those that a search hides at the moment.
    [[nodiscard]] const QSet<QUuid>& selection() const noexcept { return selection_; }
    // The rows that are marked, in table order.
    [[nodiscard]] QList<Track> selectedTracks() const { return rowsAmong(selection_); }
    // The rows whose ids are among `ids`, in table order.
    [[nodiscard]] QList<Track> rowsAmong(const QSet<QUuid>& ids) const;
    // The ids a right-click on the row applies to: all marked tracks when the row is marked,
    // else the row alone; none for no row.
    [[nodiscard]] QSet<QUuid> contextMenuIDs(int row) const;
    // The marks become these ids and nothing else.
    void setMarks(QSet<QUuid> ids);
    // Drops the first ids from the marks and adds the second; other marks stay.
    void changeMarks(const QList<QUuid>& unmarked, const QList<QUuid>& marked);

signals:
    void marksChanged();
    // The playlist's manual-order flag may have changed.
    void manualOrderChanged();
    // The library changed what the rows show; they wait for updateRows().
    void rowsOutdatedByLibrary();
    // The user chose another order; the rows wait for updateRows().
    void orderChanged();
    // The sort keys that waitsForSortKeys() asked for are made, or were dropped for a newer
    // library: the rows may be ordered now, or waitsForSortKeys() asks again.
    void sortKeysReady();

private:
    void libraryRowsChanged();
    void librarySelectionChanged();
    [[nodiscard]] bool showsPlaylist() const;
    // The first `limit` tracks of the section in display order (all of them for -1), copied.
    [[nodiscard]] QList<Track> ordered(const QList<const Track*>& section, qsizetype limit) const;

    const LibraryCoordinator& library_;
    QSet<QUuid> selection_;
    TrackSortOrder sortOrder_;
    bool playlistManualOrder_ = true;
    LibraryCoordinator::Selection shownSection_;
    QList<Track> rows_;
    // The section's tracks as of the last update: a new sort order needs no new section. They
    // point into the library model's lists and are outdated at every change of those, which the
    // model tells without fail (library/LibraryTracks.h).
    QList<const Track*> section_;
    bool sectionOutdated_ = true;
    bool rowsOutdated_ = true;
    // Sorts reuse the keys of the library's tracks made before.
    mutable LibrarySortKeys sortKeys_;
};

} // namespace velvora
