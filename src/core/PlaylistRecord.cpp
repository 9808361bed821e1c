/*
 * Converts between a Playlist and the row of the `playlists` table. The id travels as text and the
 * creation time as stored seconds.
 */
#include "core/PlaylistRecord.h"

#include "core/Track.h"
#include "core/TrackRecord.h"

namespace velvora {

PlaylistRecord::PlaylistRecord(const Playlist& playlist)
    : id(uuidText(playlist.id))
    , name(playlist.name)
    , createdAt(storedSeconds(playlist.createdAt))
{
}

PlaylistRecord PlaylistRecord::fromRow(const DatabaseRow& row)
{
    PlaylistRecord record;
    record.id = row.text(row.requiredColumnIndex(QLatin1StringView("id")));
    record.name = row.text(row.requiredColumnIndex(QLatin1StringView("name")));
    record.createdAt = row.int64(row.requiredColumnIndex(QLatin1StringView("created_at")));
    return record;
}

QList<QVariant> PlaylistRecord::values() const
{
    // The order must match the column order id, name, created_at.
    return {id, name, static_cast<qlonglong>(createdAt)};
}

Playlist PlaylistRecord::toPlaylist(std::int64_t trackCount) const
{
    // The track count is not a column, so the caller supplies it from its own count of entries.
    return Playlist{uuidOrRandom(id), name, dateFromStoredSeconds(createdAt), trackCount};
}

} // namespace velvora
