#pragma once

#include "core/Track.h"

#include <QAbstractListModel>
#include <QList>
#include <functional>
#include <optional>
#include <set>

namespace velvora {

// The queue's rows: the entry playing now (when there is one) and then the upcoming entries.
// Only the upcoming rows can be dragged; a drop reaches the play list through moveRows.
class QueueModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        artistRole = Qt::UserRole + 1, // QString, empty when none
        appleMusicRole, // bool, an Apple Music track
        nowPlayingRole, // bool
        positionRole, // 1-based position among the upcoming rows; 0 for the now-playing row
        bridgeRole, // bool, the now-playing row while an ambient bridge runs
    };

    using QAbstractListModel::QAbstractListModel;

    // Called with offsets among the upcoming rows, as the play list counts them.
    std::function<void(const std::set<qsizetype>& offsets, qsizetype destination)> onMove;

    // A new row set resets the model; the same rows with another bridge state change one row.
    void setRows(std::optional<Track> current, QList<Track> upcoming, bool inAmbientBridge);

    [[nodiscard]] bool hasNowPlaying() const noexcept { return current_.has_value(); }
    [[nodiscard]] qsizetype upcomingCount() const noexcept { return upcoming_.size(); }
    // The offset among the upcoming entries of a row; none for the now-playing row.
    [[nodiscard]] std::optional<qsizetype> upcomingOffset(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    [[nodiscard]] Qt::DropActions supportedDropActions() const override;
    bool moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
        const QModelIndex& destinationParent, int destinationChild) override;

private:
    [[nodiscard]] int firstUpcomingRow() const noexcept { return current_ ? 1 : 0; }

    std::optional<Track> current_;
    QList<Track> upcoming_;
    bool inAmbientBridge_ = false;
};

} // namespace velvora
