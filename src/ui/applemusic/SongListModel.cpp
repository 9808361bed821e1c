/*
 * Serves a list of catalogue songs to Qt views: setSongs swaps the whole list under a model reset,
 * and data maps each row to its title, artist name or artwork key.
 */
#include "ui/applemusic/SongListModel.h"

namespace velvora {

void SongListModel::setSongs(std::vector<MusicSong> songs)
{
    // An equal list returns before the reset, so views keep their selection and scroll position.
    if (songs == songs_)
        return;
    beginResetModel();
    songs_ = std::move(songs);
    endResetModel();
}

int SongListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(songs_.size());
}

QVariant SongListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const MusicSong& item = song(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return item.title;
    case artistRole:
        return item.artistName;
    case artworkRole:
        return item.artwork ? QVariant(item.artwork->key) : QVariant();
    default:
        return {};
    }
}

} // namespace velvora
