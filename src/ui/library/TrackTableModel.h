#pragma once

#include "core/Track.h"
#include "ui/library/ProcessingBadgeState.h"
#include "ui/library/TrackCells.h"
#include "ui/library/TrackColumns.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPersistentModelIndex>
#include <QUuid>
#include <optional>
#include <vector>

namespace velvora {

class LibraryCoordinator;
class MixSequencer;
class ProcessingQueue;

// The rows the library table shows (at most 250, chosen and ordered by the screen) with the
// 17 columns. It holds nothing but these rows and what their cells need of the models: the
// badge of each row, whether its iCloud download runs, and which row is the current track.
//
// A new set of rows resets the model; the same rows with changed tracks, a progress report, a
// download or a new current track change single cells with dataChanged, so that the view keeps
// its selection, scroll position and an open editor.
class TrackTableModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Role {
        TrackIDRole = Qt::UserRole + 1, // QUuid
        ToneRole, // int (CellTone)
        SemiboldRole, // bool
        EnergyRole, // int 0 to 5; absent without an energy
        ControlsRole, // int (ControlsKind), controls column only
        CurrentRole, // bool: the row is the sequencer's current track
        BadgeKindRole, // int (ProcessingBadgeState::Kind), status column only
        BadgeProgressRole, // double
    };

    TrackTableModel(LibraryCoordinator& library, ProcessingQueue& processing,
        MixSequencer& sequencer, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(
        int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    [[nodiscard]] const QList<Track>& rows() const noexcept { return rows_; }
    [[nodiscard]] std::optional<int> rowOf(const QUuid& trackID) const;
    [[nodiscard]] ProcessingBadgeState badgeAt(int row) const;
    // The status cells with a running job and the controls cells of running downloads.
    [[nodiscard]] QList<QPersistentModelIndex> spinningCells() const;

    void setRows(QList<Track> rows);
    // Re-read the processing queue, the downloads and the current track; each changes only
    // the cells whose content moved.
    void refreshBadges();
    void refreshDownloads();
    void refreshCurrent();

signals:
    // The set of spinning cells may have changed.
    void spinningChanged();

private:
    [[nodiscard]] ProcessingBadgeState badgeFor(const QUuid& trackID) const;
    [[nodiscard]] std::optional<QUuid> currentTrackID() const;
    [[nodiscard]] CellText cell(int row, TrackColumn column) const;
    void changed(int row, TrackColumn first, TrackColumn last);
    // Emits dataChanged over the rows whose flag is set, one range per run of rows.
    void changedRuns(const std::vector<bool>& rows, TrackColumn first, TrackColumn last);

    LibraryCoordinator& library_;
    ProcessingQueue& processing_;
    MixSequencer& sequencer_;

    QList<Track> rows_;
    std::vector<ProcessingBadgeState> badges_;
    std::vector<bool> downloading_;
    std::optional<QUuid> currentID_;
    // Text cells computed on first use; a changed track drops its row's cells. Relative dates
    // are not kept, they age.
    mutable std::vector<std::optional<CellText>> cells_;
};

} // namespace velvora
