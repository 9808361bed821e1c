#pragma once

#include "core/SmartPlaylist.h"
#include "platform/db/DatabaseRow.h"

#include <QList>
#include <QVariant>

namespace velvora {

// The row of table `smart_playlists`; `rules` is the JSON text of the rule set.
struct SmartPlaylistRecord {
    QString id;
    QString name;
    std::int64_t createdAt = 0; // seconds since 1970, cut toward zero
    QString rules;

    SmartPlaylistRecord() = default;
    explicit SmartPlaylistRecord(const SmartPlaylist& smartPlaylist);

    friend bool operator==(const SmartPlaylistRecord&, const SmartPlaylistRecord&) = default;

    // All four columns required; throws DatabaseError(decode).
    [[nodiscard]] static SmartPlaylistRecord fromRow(const DatabaseRow& row);
    // id, name, created_at, rules.
    [[nodiscard]] QList<QVariant> values() const;
    // Never fails: an id that is no UUID reads as a random one, unreadable rules as the default
    // rule set.
    [[nodiscard]] SmartPlaylist toSmartPlaylist() const;
};

} // namespace velvora
