/*
 * Converts a SmartPlaylist to and from a smart_playlists row: the id as upper-case UUID text, the
 * creation time as stored seconds and the rules as JSON text.
 */
#include "core/SmartPlaylistRecord.h"

#include "core/Track.h"
#include "core/TrackRecord.h"

namespace velvora {

SmartPlaylistRecord::SmartPlaylistRecord(const SmartPlaylist& smartPlaylist)
    : id(uuidText(smartPlaylist.id))
    , name(smartPlaylist.name)
    , createdAt(storedSeconds(smartPlaylist.createdAt))
    , rules(QString::fromUtf8(smartPlaylist.rules.toJsonText()))
{
    if (rules.isEmpty())
        rules = QStringLiteral("{}");
}

SmartPlaylistRecord SmartPlaylistRecord::fromRow(const DatabaseRow& row)
{
    SmartPlaylistRecord record;
    // Columns are looked up by name, so the row's column order does not matter here.
    record.id = row.text(row.requiredColumnIndex(QLatin1StringView("id")));
    record.name = row.text(row.requiredColumnIndex(QLatin1StringView("name")));
    record.createdAt = row.int64(row.requiredColumnIndex(QLatin1StringView("created_at")));
    record.rules = row.text(row.requiredColumnIndex(QLatin1StringView("rules")));
    return record;
}

QList<QVariant> SmartPlaylistRecord::values() const
{
    // The order must match the column order the insert statement uses.
    return {id, name, static_cast<qlonglong>(createdAt), rules};
}

SmartPlaylist SmartPlaylistRecord::toSmartPlaylist() const
{
    // Rules that fail to parse, including the "{}" written for non-finite bounds, become the
    // default rule set.
    return SmartPlaylist{uuidOrRandom(id), name, dateFromStoredSeconds(createdAt),
        SmartRules::fromJsonText(rules.toUtf8()).value_or(SmartRules{})};
}

} // namespace velvora
