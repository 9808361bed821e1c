#pragma once

#include "platform/musicservice/MusicItems.h"

#include <QAbstractListModel>
#include <vector>

namespace velvora {

// The catalogue hits of the Apple Music browser, one row per song in the order given.
class SongListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        artistRole = Qt::UserRole + 1, // QString
        artworkRole, // QString, the artwork's key; absent when the song has no cover
    };

    using QAbstractListModel::QAbstractListModel;

    // A different list resets the model; the same list changes nothing.
    void setSongs(std::vector<MusicSong> songs);
    [[nodiscard]] const std::vector<MusicSong>& songs() const noexcept { return songs_; }
    [[nodiscard]] const MusicSong& song(int row) const { return songs_.at(std::size_t(row)); }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<MusicSong> songs_;
};

} // namespace velvora
