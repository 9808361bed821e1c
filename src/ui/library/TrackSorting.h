#pragma once

#include "core/Track.h"
#include "ui/library/TrackColumns.h"

#include <QList>
#include <Qt>
#include <vector>

namespace velvora {

// The table's sort order: the column whose header was clicked last, and its direction.
struct TrackSortOrder {
    TrackColumn column = TrackColumn::title;
    Qt::SortOrder order = Qt::AscendingOrder;

    friend bool operator==(const TrackSortOrder&, const TrackSortOrder&) = default;
};

// Positions into `tracks` in display order: by the column's sort value (never the text a cell
// shows), tracks with equal values in the order of `tracks`, in both directions. Texts compare
// by their UTF-16 code units, without locale rules, so capitals come before small letters.
// With a limit, only the first `limit` positions, at a fraction of a full sort's cost. The
// controls column sorts nothing: the positions come in order.
[[nodiscard]] std::vector<qsizetype> sortedPositions(
    const QList<Track>& tracks, TrackSortOrder order, qsizetype limit = -1);

[[nodiscard]] QList<Track> sortedTracks(
    const QList<Track>& tracks, TrackSortOrder order, qsizetype limit = -1);

} // namespace velvora
