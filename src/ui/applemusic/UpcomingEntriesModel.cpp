/*
 * Serves the player's upcoming entries to Qt views. It replaces the whole list under a model
 * reset, but only when the list differs, and maps each row to its title, subtitle or artwork key.
 */
#include "ui/applemusic/UpcomingEntriesModel.h"

namespace velvora {

void UpcomingEntriesModel::setEntries(std::vector<MusicPlayer::Entry> entries)
{
    if (entries == entries_)
        return;
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

int UpcomingEntriesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant UpcomingEntriesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const MusicPlayer::Entry& entry = entries_.at(std::size_t(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        return entry.title;
    case subtitleRole:
        // An entry without a subtitle yields an empty string rather than an invalid variant,
        // unlike a missing artwork below.
        return entry.subtitle.value_or(QString());
    case artworkRole:
        return entry.artwork ? QVariant(entry.artwork->key) : QVariant();
    default:
        return {};
    }
}

} // namespace velvora
