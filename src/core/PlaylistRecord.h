#pragma once

#include "core/Playlist.h"
#include "platform/db/DatabaseRow.h"

#include <QList>
#include <QVariant>

namespace velvora {

// The row of table `playlists`.
struct PlaylistRecord {
    QString id;
    QString name;
    std::int64_t createdAt = 0; // seconds since 1970

    PlaylistRecord() = default;
    explicit PlaylistRecord(const Playlist& playlist);

    friend bool operator==(const PlaylistRecord&, const PlaylistRecord&) = default;

    // All three columns required; throws DatabaseError(decode).
    [[nodiscard]] static PlaylistRecord fromRow(const DatabaseRow& row);
    // id, name, created_at.
    [[nodiscard]] QList<QVariant> values() const;
    [[nodiscard]] Playlist toPlaylist(std::int64_t trackCount) const;
};

} // namespace velvora
