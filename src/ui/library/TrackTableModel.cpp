/*
 * Serves the library table's rows from a list of Track copies. Each cell's text is cached lazily
 * in a flat vector with one slot per row and column. It also keeps, per row, the processing badge
 * and whether the track is being downloaded, plus the ID of the track the sequencer currently
 * plays. setRows() resets the model only when the row IDs change; otherwise it updates the edited
 * rows in place and runs the refresh methods. Each refresh compares with the queue, library or
 * sequencer, stores the difference and emits dataChanged for contiguous runs of rows.
 * spinningChanged tells a view when the set of cells reported by spinningCells() may have changed.
 */
#include "ui/library/TrackTableModel.h"

#include "library/LibraryCoordinator.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"

#include <algorithm>
#include <utility>

namespace velvora {

namespace {

// Row r and column c land at r * trackColumnCount + c, so a row's cells are contiguous, which the
// fill_n in setRows() relies on.
std::size_t slot(int row, TrackColumn column)
{
    return static_cast<std::size_t>(row) * trackColumnCount + static_cast<std::size_t>(column);
}

} // namespace

TrackTableModel::TrackTableModel(LibraryCoordinator& library, ProcessingQueue& processing,
    MixSequencer& sequencer, QObject* parent)
    : QAbstractTableModel(parent)
    , library_(library)
    , processing_(processing)
    , sequencer_(sequencer)
{
}

int TrackTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrackTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : trackColumnCount;
}

QVariant TrackTableModel::data(const QModelIndex& index, int role) const
{
    // Out-of-range indexes give an empty value rather than reaching the per-row vectors.
    if (!index.isValid() || index.row() >= rows_.size() || index.column() >= trackColumnCount)
        return {};
    const int row = index.row();
    const auto column = static_cast<TrackColumn>(index.column());
    const Track& track = rows_.at(row);
    switch (role) {
    // These roles are answered for every column, before any column-specific handling.
    case TrackIDRole:
        return track.id;
    case CurrentRole:
        return currentID_ == track.id;
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::EditRole:
        // The editor gets the raw comment, or an empty string when there is none, not the cell's
        // display text.
        if (column == TrackColumn::comment)
            return track.comment.value_or(QString());
        break;
    default:
        break;
    }
    // The controls column answers only ControlsRole, from the track and its download flag; display
    // and tooltip stay empty.
    if (column == TrackColumn::controls) {
        if (role == ControlsRole)
            return static_cast<int>(controlsKind(track, downloading_.at(std::size_t(row))));
        return {};
    }
    // The status cell reads only the held badge, so a change in the queue shows only after
    // refreshBadges().
    if (column == TrackColumn::status) {
        const ProcessingBadgeState& badge = badges_.at(static_cast<std::size_t>(row));
        switch (role) {
        case BadgeKindRole:
            return static_cast<int>(badge.kind);
        case BadgeProgressRole:
            return badge.progress;
        case Qt::ToolTipRole: {
            const QString help = badgeHelp(badge);
            return help.isEmpty() ? QVariant() : QVariant(help);
        }
        default:
            return {};
        }
    }
    if (role == EnergyRole) {
        if (column != TrackColumn::energy || !track.energy)
            return {};
        // Energy is clamped into 0 to 5 for the delegate: 7 gives 5 and -1 gives 0.
        return static_cast<int>(std::clamp<std::int64_t>(*track.energy, 0, 5));
    }
    // Every other role reads the cached cell, made on first use.
    const CellText text = cell(row, column);
    switch (role) {
    case Qt::DisplayRole:
        return text.text;
    case Qt::ToolTipRole:
        return text.help.isEmpty() ? QVariant() : QVariant(text.help);
    case ToneRole:
        return static_cast<int>(text.tone);
    case SemiboldRole:
        return text.semibold;
    default:
        return {};
    }
}

QVariant TrackTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= trackColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return columnSpec(static_cast<TrackColumn>(section)).titleText();
    // A column clicked for the first time sorts ascending, whatever the style's arrow says.
    if (role == Qt::InitialSortOrderRole)
        return static_cast<int>(Qt::AscendingOrder);
    return {};
}

Qt::ItemFlags TrackTableModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // Only comment cells can be edited; every other cell keeps the default flags.
    if (index.isValid() && index.column() == col(TrackColumn::comment))
        flags |= Qt::ItemIsEditable;
    return flags;
}

std::optional<int> TrackTableModel::rowOf(const QUuid& trackID) const
{
    for (int row = 0; row < rows_.size(); ++row) {
        if (rows_.at(row).id == trackID)
            return row;
    }
    return std::nullopt;
}

ProcessingBadgeState TrackTableModel::badgeAt(int row) const
{
    return badges_.at(static_cast<std::size_t>(row));
}

QList<QPersistentModelIndex> TrackTableModel::spinningCells() const
{
    QList<QPersistentModelIndex> cells;
    for (int row = 0; row < rows_.size(); ++row) {
        // A cell counts only while its badge kind is processing or its track is downloading;
        // persistent indexes keep following those cells across later changes.
        if (badges_.at(std::size_t(row)).kind == ProcessingBadgeState::Kind::processing)
            cells.append(QPersistentModelIndex(index(row, col(TrackColumn::status))));
        if (downloading_.at(std::size_t(row)))
            cells.append(QPersistentModelIndex(index(row, col(TrackColumn::controls))));
    }
    return cells;
}

void TrackTableModel::setRows(QList<Track> rows)
{
    // Rows count as the same when the IDs match in order, even if the tracks' fields differ; only
    // a change of IDs or count resets the model.
    const bool sameRows = rows.size() == rows_.size()
        && std::equal(rows.cbegin(), rows.cend(), rows_.cbegin(),
            [](const Track& a, const Track& b) { return a.id == b.id; });
    if (!sameRows) {
        beginResetModel();
        rows_ = std::move(rows);
        // After a reset every cached cell is empty, and badges and download flags are read fresh
        // for each row.
        cells_.assign(static_cast<std::size_t>(rows_.size()) * trackColumnCount, std::nullopt);
        badges_.clear();
        downloading_.clear();
        for (const Track& track : std::as_const(rows_)) {
            badges_.push_back(badgeFor(track.id));
            downloading_.push_back(library_.downloadingTrackIDs().contains(track.id));
        }
        currentID_ = currentTrackID();
        endResetModel();
        emit spinningChanged();
        return;
    }
    std::vector<bool> edited(static_cast<std::size_t>(rows_.size()), false);
    for (int row = 0; row < rows_.size(); ++row) {
        // A changed row replaces the held copy and drops its cached cells, from the controls slot
        // through one row's worth of slots.
        if (rows.at(row) == rows_.at(row))
            continue;
        rows_[row] = rows.at(row);
        std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(slot(row, TrackColumn::controls)),
            trackColumnCount, std::nullopt);
        edited[std::size_t(row)] = true;
    }
    // Edited rows are reported from the controls column to the status column, in runs of adjacent
    // rows.
    changedRuns(edited, TrackColumn::controls, TrackColumn::status);
    refreshBadges();
    refreshDownloads();
    refreshCurrent();
}

void TrackTableModel::refreshBadges()
{
    std::vector<bool> moved(static_cast<std::size_t>(rows_.size()), false);
    bool spinning = false;
    for (int row = 0; row < rows_.size(); ++row) {
        const ProcessingBadgeState state = badgeFor(rows_.at(row).id);
        ProcessingBadgeState& held = badges_.at(std::size_t(row));
        if (state == held)
            continue;
        const bool wasSpinning = held.kind == ProcessingBadgeState::Kind::processing;
        // spinningChanged is only needed when a row enters or leaves the processing kind. A change
        // of progress within processing updates the cell but not the set of spinning cells.
        spinning
            = spinning || wasSpinning != (state.kind == ProcessingBadgeState::Kind::processing);
        held = state;
        moved[std::size_t(row)] = true;
    }
    changedRuns(moved, TrackColumn::status, TrackColumn::status);
    if (spinning)
        emit spinningChanged();
}

void TrackTableModel::refreshDownloads()
{
    std::vector<bool> moved(static_cast<std::size_t>(rows_.size()), false);
    bool any = false;
    for (int row = 0; row < rows_.size(); ++row) {
        // Every row is compared with the library's current download set; only rows whose flag
        // flipped are reported.
        const bool downloading = library_.downloadingTrackIDs().contains(rows_.at(row).id);
        if (downloading_.at(std::size_t(row)) == downloading)
            continue;
        downloading_.at(std::size_t(row)) = downloading;
        moved[std::size_t(row)] = true;
        any = true;
    }
    changedRuns(moved, TrackColumn::controls, TrackColumn::controls);
    if (any)
        emit spinningChanged();
}

void TrackTableModel::refreshCurrent()
{
    const std::optional<QUuid> current = currentTrackID();
    if (current == currentID_)
        return;
    const std::optional<QUuid> previous = std::exchange(currentID_, current);
    // Both the previous and the new current track may need repainting; either can be absent, or
    // not among the rows.
    for (const std::optional<QUuid>& id : {previous, current}) {
        if (!id)
            continue;
        if (const std::optional<int> row = rowOf(*id)) {
            // The title text is made with the current flag, so its cached text is dropped and made
            // again.
            cells_.at(slot(*row, TrackColumn::title)).reset();
            changed(*row, TrackColumn::controls, TrackColumn::title);
        }
    }
}

ProcessingBadgeState TrackTableModel::badgeFor(const QUuid& trackID) const
{
    return badgeState(
        processing_.jobs(), processing_.completedTrackIDs(), processing_.failedTrackIDs(), trackID);
}

std::optional<QUuid> TrackTableModel::currentTrackID() const
{
    // There is no current ID when the sequencer has no current entry.
    const std::optional<Track> entry = sequencer_.currentEntry();
    return entry ? std::optional<QUuid>(entry->id) : std::nullopt;
}

CellText TrackTableModel::cell(int row, TrackColumn column) const
{
    const Track& track = rows_.at(row);
    const auto make = [&] {
        // Every cell gets the current flag and the time of this call; only lastPlayed is made
        // again at each call.
        return trackCell(track, column, {currentID_ == track.id, QDateTime::currentDateTime()});
    };
    // "vor 5 Min." must not stay as it is for hours: this column is written at every paint.
    if (column == TrackColumn::lastPlayed)
        return make();
    // Cells other than lastPlayed are made once and kept until setRows() or refreshCurrent() drops
    // them.
    std::optional<CellText>& held = cells_.at(slot(row, column));
    if (!held)
        held = make();
    return *held;
}

void TrackTableModel::changed(int row, TrackColumn first, TrackColumn last)
{
    emit dataChanged(index(row, col(first)), index(row, col(last)));
}

void TrackTableModel::changedRuns(
    const std::vector<bool>& rows, TrackColumn first, TrackColumn last)
{
    const auto count = static_cast<int>(rows.size());
    // Adjacent flagged rows go out in one signal. Flags [no, yes, yes, no, yes] emit rows 1 to 2,
    // then row 4.
    for (int row = 0; row < count;) {
        if (!rows[std::size_t(row)]) {
            ++row;
            continue;
        }
        int end = row;
        while (end + 1 < count && rows[std::size_t(end + 1)])
            ++end;
        emit dataChanged(index(row, col(first)), index(end, col(last)));
        row = end + 1;
    }
}

} // namespace velvora
