#pragma once

#include "platform/musicservice/MusicPlayer.h"

#include <QAbstractListModel>
#include <vector>

namespace velvora {

// The entries that follow the Apple Music player's current one, in queue order.
class UpcomingEntriesModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        subtitleRole = Qt::UserRole + 1, // QString, empty when none
        artworkRole, // QString, the artwork's key; absent when the entry has no cover
    };

    using QAbstractListModel::QAbstractListModel;

    // A different list resets the model; the same list changes nothing.
    void setEntries(std::vector<MusicPlayer::Entry> entries);
    [[nodiscard]] const std::vector<MusicPlayer::Entry>& entries() const noexcept
    {
        return entries_;
    }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<MusicPlayer::Entry> entries_;
};

} // namespace velvora
