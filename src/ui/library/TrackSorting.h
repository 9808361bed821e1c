#pragma once

#include "core/TrackList.h"
#include "ui/library/TrackColumns.h"

#include <QCollator>
#include <QList>
#include <QObject>
#include <QString>
#include <Qt>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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
    // library, they are made on several threads, each with a collator of its own; the caller
    // takes a share and never waits for another thread's.
    [[nodiscard]] std::vector<const QCollatorSortKey*> keys(const std::vector<QString>& texts);
    [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }
    // Texts of tracks that changed or went keep their keys until the owner, which knows the
    // size of the library, lets the store start afresh.
    void forgetIfAbove(std::size_t count);

    // The collator of the table's order; one per thread.
    [[nodiscard]] static QCollator makeCollator();

private:
    struct Hash {
        std::size_t operator()(const QString& text) const noexcept { return qHash(text); }
    };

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
//
// The keys of a large library are better made on workers than while the window waits: a screen
// asks makesManyKeys() before it sorts, and prepare() makes them off the main thread.
class LibrarySortKeys final {
public:
    LibrarySortKeys() = default;
    LibrarySortKeys(const LibrarySortKeys&) = delete;
    LibrarySortKeys& operator=(const LibrarySortKeys&) = delete;
    ~LibrarySortKeys();

    // From this many tracks on, a column's keys are made on workers.
    static constexpr qsizetype manyTracks = 2048;

    // Drops the kept keys of the tracks; to be called at every change of the library's lists,
    // before the next sort.
    void libraryChanged();

    // Whether sorting these lists by the column would first make the keys of a large library.
    [[nodiscard]] bool makesManyKeys(
        TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks) const;
    // Makes the column's keys for these lists on workers, unless they are being made already;
    // `ready` runs on the owner's thread once they are in place, or once the library changed
    // first and they were dropped. Nothing runs when the owner is gone.
    void prepare(TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks,
        QObject* owner, std::function<void()> ready);

    // As sortedPositions() above, for a section whose rows point into `tracks` and
    // `appleMusicTracks`.
    [[nodiscard]] std::vector<qsizetype> sortedPositions(const QList<const Track*>& section,
        const TrackList& tracks, const TrackList& appleMusicTracks, TrackSortOrder order,
        qsizetype limit);

private:
    [[nodiscard]] const std::vector<const QCollatorSortKey*>& column(
        TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks);

    // The keys of one column made on a worker, and where each track's key is among them.
    struct MadeColumn {
        std::vector<QCollatorSortKey> keys;
        std::vector<const QCollatorSortKey*> ofTrack;
    };
    [[nodiscard]] static MadeColumn makeColumn(
        TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks);

    TextSortKeys texts_;
    std::array<std::vector<const QCollatorSortKey*>, trackColumnCount> columns_;
    // What the columns made on workers point into.
    std::array<std::unique_ptr<MadeColumn>, trackColumnCount> made_;
    std::array<bool, trackColumnCount> preparing_{};
    // Counts the library's changes, so that keys made for an older library are dropped.
    std::uint64_t generation_ = 0;
};

[[nodiscard]] QList<Track> sortedTracks(
    const QList<Track>& tracks, TrackSortOrder order, qsizetype limit = -1);

} // namespace velvora
