/*
 * Holds the queue's rows as an optional current track followed by the upcoming tracks. Row 0 is
 * the now-playing row only when a current track exists, and every upcoming row sits at its offset
 * plus firstUpcomingRow. setRows compares incoming data with what is held and resets only when
 * something a row shows differs; when only the bridge flag moved, it emits one dataChanged
 * instead. data serves the delegate's roles from the track a row maps to. moveRows reorders
 * upcoming_ itself inside beginMoveRows/endMoveRows and then reports the offsets and destination
 * through onMove, so the list shows the new order before the owner applies it.
 */
#include "ui/player/QueueModel.h"

#include <algorithm>

namespace velvora {

namespace {

// What a row shows; two entries of one track are the same row.
bool sameRow(const Track& a, const Track& b)
{
    // Only the id and the fields a row displays are compared, so changes to any other track field
    // never reset the model.
    return a.id == b.id && a.title == b.title && a.artist == b.artist
        && a.appleMusicID == b.appleMusicID;
}

bool sameRows(const QList<Track>& a, const QList<Track>& b)
{
    // The four-iterator std::equal also returns false when the lengths differ.
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(), sameRow);
}

} // namespace

void QueueModel::setRows(std::optional<Track> current, QList<Track> upcoming, bool inAmbientBridge)
{
    const bool sameCurrent
        = current.has_value() == current_.has_value() && (!current || sameRow(*current, *current_));
    if (sameCurrent && sameRows(upcoming, upcoming_)) {
        // When only the bridge state changed, row 0 gets a data change instead of a reset, so
        // selection and scroll position survive. Row 0 is the now-playing row only when current_
        // is set.
        if (inAmbientBridge != inAmbientBridge_) {
            inAmbientBridge_ = inAmbientBridge;
            if (current_)
                emit dataChanged(index(0), index(0), {bridgeRole});
        }
        return;
    }
    // Any other difference resets the whole model, which drops the view's selection.
    beginResetModel();
    current_ = std::move(current);
    upcoming_ = std::move(upcoming);
    inAmbientBridge_ = inAmbientBridge;
    endResetModel();
}

std::optional<qsizetype> QueueModel::upcomingOffset(int row) const
{
    // With a current track, row 3 maps to offset 2 and row 0 to -1, which yields none; without
    // one, row 0 is offset 0.
    const qsizetype offset = row - firstUpcomingRow();
    if (offset < 0 || offset >= upcoming_.size())
        return std::nullopt;
    return offset;
}

int QueueModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return static_cast<int>(upcoming_.size()) + firstUpcomingRow();
}

QVariant QueueModel::data(const QModelIndex& index, int role) const
{
    // Rejects invalid indexes and any index with a parent, since the list is flat.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const std::optional<qsizetype> offset = upcomingOffset(index.row());
    // No offset for a valid row can only mean row 0 with current_ set, because rowCount counts
    // that row only when it exists.
    const Track& track = offset ? upcoming_.at(*offset) : *current_;
    switch (role) {
    case Qt::DisplayRole:
        return track.title;
    case artistRole:
        return track.artist.value_or(QString());
    case appleMusicRole:
        return track.appleMusicID.has_value();
    case nowPlayingRole:
        return !offset.has_value();
    case positionRole:
        return offset ? static_cast<int>(*offset + 1) : 0;
    case bridgeRole:
        return !offset && inAmbientBridge_;
    default:
        return {};
    }
}

Qt::ItemFlags QueueModel::flags(const QModelIndex& index) const
{
    // The empty area below the rows accepts drops, so a row can be dropped past the last one.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (upcomingOffset(index.row()))
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

Qt::DropActions QueueModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

bool QueueModel::moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
    const QModelIndex& destinationParent, int destinationChild)
{
    if (sourceParent.isValid() || destinationParent.isValid() || count <= 0)
        return false;
    const std::optional<qsizetype> first = upcomingOffset(sourceRow);
    const std::optional<qsizetype> last = upcomingOffset(sourceRow + count - 1);
    if (!first || !last)
        return false;
    // A drop above the now-playing row lands at the top of the upcoming rows.
    const int destinationRow = std::clamp(destinationChild, firstUpcomingRow(), rowCount());
    // Destinations inside the moved block or directly after it would leave the order unchanged and
    // are refused. For example, one row at 2 dropped at 2 or 3 is refused.
    if (destinationRow >= sourceRow && destinationRow <= sourceRow + count)
        return false;
    // The destination is an offset among the upcoming rows, counted before the moved rows are
    // taken out.
    const qsizetype destination = destinationRow - firstUpcomingRow();
    if (!beginMoveRows({}, sourceRow, sourceRow + count - 1, {}, destinationRow))
        return false;
    std::set<qsizetype> offsets;
    QList<Track> taken;
    for (qsizetype o = *first; o <= *last; ++o) {
        offsets.insert(o);
        taken << upcoming_.at(o);
    }
    // The list's own move: the rows land before the row that stood at the destination.
    QList<Track> kept;
    // Each taken offset before the destination shifts the slot left by one. Example: A B C D with
    // B (offset 1) moved to destination 3 gives insertAt 2, so A C D becomes A C B D.
    qsizetype insertAt = destination;
    for (qsizetype o = 0; o < upcoming_.size(); ++o) {
        if (offsets.contains(o)) {
            if (o < destination)
                --insertAt;
            continue;
        }
        kept << upcoming_.at(o);
    }
    for (qsizetype i = 0; i < taken.size(); ++i)
        kept.insert(insertAt + i, taken.at(i));
    upcoming_ = std::move(kept);
    endMoveRows();
    // onMove may be unset and gets the pre-removal destination, the same convention
    // destinationChild uses.
    if (onMove)
        onMove(offsets, destination);
    return true;
}

} // namespace velvora
