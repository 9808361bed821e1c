#pragma once

#include "core/Track.h"
#include "ui/library/TrackColumns.h"

#include <QCollator>
#include <QList>
#include <QString>
#include <Qt>
#include <array>
#include <unordered_map>
#include <vector>

namespace velvora {

// The table's sort order: the column whose header was clicked last, and its direction.
struct TrackSortOrder {
    TrackColumn column = TrackColumn::title;
    Qt::SortOrder order = Qt::AscendingOrder;

    friend bool operator==(const TrackSortOrder&, const TrackSortOrder&) = default;
};

// How the table compares texts: as a German reader orders them (letter case ignored, "Ä" beside
// "A", numbers by their value, so "Song 9" before "Song 10"). Collating a pair costs far more
// than comparing two keys, so each text's key is made once, on the first sort that needs it, and
// kept for later sorts. For the main thread only.
class TextSortKeys final {
public:
    TextSortKeys();
    TextSortKeys(const TextSortKeys&) = delete;
    TextSortKeys& operator=(const TextSortKeys&) = delete;

    // The key stays valid until forgetIfAbove() lets the store start afresh, or the end of this
    // object.
    [[nodiscard]] const QCollatorSortKey& key(const QString& text);
    // The keys of `texts`, in their order. When many are new, as on the first sort of a large
    // library, they are made on several threads, each with a collator of its own.
    [[nodiscard]] std::vector<const QCollatorSortKey*> keys(const std::vector<QString>& texts);
    [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }
    // Texts of tracks that changed or went keep their keys until the owner, which knows the
    // size of the library, lets the store start afresh.
    void forgetIfAbove(std::size_t count);

private:
    struct Hash {
        std::size_t operator()(const QString& text) const noexcept { return qHash(text); }
    };

    [[nodiscard]] static QCollator makeCollator();

    QCollator collator_;
    std::unordered_map<QString, QCollatorSortKey, Hash> keys_;
};

// Positions into `tracks` in display order: by the column's sort value (never the text a cell
// shows), tracks with equal values in the order of `tracks`, in both directions. Texts compare
// through `keys`. With a limit, only the first `limit` positions, at a fraction of a full sort's
// cost. The controls column sorts nothing: the positions come in order.
[[nodiscard]] std::vector<qsizetype> sortedPositions(
    const QList<const Track*>& tracks, TrackSortOrder order, qsizetype limit, TextSortKeys& keys);

// The sort keys of a library's tracks (its list of tracks followed by its Apple Music songs),
// per text column, gathered on the first sort by that column and kept until the library
// changes: a search or a section then reads a row's key by its place in the library instead of
// looking its text up.
class LibrarySortKeys final {
public:
    // Drops the kept keys of the tracks; to be called at every change of the library's lists,
    // before the next sort.
    void libraryChanged();

    // As sortedPositions() above, for a section whose rows point into `tracks` and
    // `appleMusicTracks`.
    [[nodiscard]] std::vector<qsizetype> sortedPositions(const QList<const Track*>& section,
        const QList<Track>& tracks, const QList<Track>& appleMusicTracks, TrackSortOrder order,
        qsizetype limit);

private:
    [[nodiscard]] const std::vector<const QCollatorSortKey*>& column(
        TrackColumn column, const QList<Track>& tracks, const QList<Track>& appleMusicTracks);

    TextSortKeys texts_;
    std::array<std::vector<const QCollatorSortKey*>, trackColumnCount> columns_;
};

[[nodiscard]] QList<Track> sortedTracks(
    const QList<Track>& tracks, TrackSortOrder order, qsizetype limit = -1);

} // namespace velvora
