/*
 * Reads and writes the library's tracks, playlist entries, stems, the single playback settings row
 * and smart playlists over a DatabaseConnection. Methods without a connection argument run their
 * overload on database_.dbQueue(), through read or write, while those taking one run on the
 * caller's connection, so several steps can share it. Track rows travel as TrackRecord and other
 * tables through their own record types. List reads skip and log rows that fail to decode, while
 * single-row reads let the error through. Saves update by key and insert when nothing changed, and
 * allTracks() reads by rowid and reorders in memory by creation date.
 */
#include "core/TrackRepository.h"

#include "core/DebugLog.h"
#include "core/PlaylistRecord.h"
#include "core/SmartPlaylistRecord.h"
#include "core/StemRecord.h"
#include "core/TrackRecord.h"
#include "platform/db/DatabaseError.h"

#include <QFileInfo>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

namespace velvora {

namespace {

using Arguments = DatabaseConnection::Arguments;

// Newest stored row first; see newestFirst().
const QString selectAllTracks = QStringLiteral("SELECT * FROM tracks ORDER BY rowid DESC");
// Ids are compared as stored text, so the argument must be in the form idArgument() gives.
const QString selectTrackById = QStringLiteral("SELECT * FROM tracks WHERE id = ?");
// With several rows of one hash, the first one found is used.
const QString selectTrackByHash
    = QStringLiteral("SELECT * FROM tracks WHERE file_hash = ? LIMIT 1");

// Built once from the fixed column list of the row type: every column but the primary key,
// which selects the row.
const QString& updateTrackSql()
{
    // The statement reads "UPDATE tracks SET file_hash = ?, … WHERE id = ?": thirty placeholders
    // for columns 1 to 30, then the id, which is why save() moves the first value to the end.
    static const QString sql = [] {
        QStringList sets;
        const auto& names = TrackRecord::columnNames();
        for (std::size_t i = 1; i < names.size(); ++i)
            sets.append(QStringLiteral("%1 = ?").arg(names[i]));
        return QStringLiteral("UPDATE tracks SET %1 WHERE id = ?")
            .arg(sets.join(QStringLiteral(", ")));
    }();
    return sql;
}

QVariant idArgument(const QUuid& id)
{
    // Ids bind as the same text TrackRecord stores, since every WHERE clause here compares text.
    return uuidText(id);
}

template <typename T> QVariant optionalArgument(const std::optional<T>& value)
{
    // An empty optional binds as the invalid variant, which is NULL.
    return value ? QVariant::fromValue(*value) : QVariant();
}

QVariant optionalArgument(const std::optional<std::int64_t>& value)
{
    return value ? QVariant(static_cast<qlonglong>(*value)) : QVariant();
}

QVariant flag(bool value)
{
    // Flags are stored as the integers 0 and 1.
    return static_cast<qlonglong>(value ? 1 : 0);
}

void logSkippedRow(const QString& table, const DatabaseRow& row, const DatabaseError& error)
{
    // Stem rows carry their track's id in track_id; every other table read here keeps it in id.
    const QVariant id = row.value(row.columnIndex(
        QLatin1StringView(table == QLatin1StringView("stems") ? "track_id" : "id")));
    // The id shows as NULL when the row's value is null.
    DebugLog::logOnMainActor(
        QStringLiteral("⚠️ Datenbank: unlesbare Zeile in „%1“ übersprungen (id %2): %3")
            .arg(table, id.isNull() ? QStringLiteral("NULL") : id.toString(), error.message()));
}

// Hands every row to `keep`; a row that cannot be decoded is logged and left out.
template <typename Keep>
void forEachReadableRow(DatabaseConnection& db, const QString& table, const QString& sql,
    const Arguments& arguments, Keep keep)
{
    db.forEachRow(sql, arguments, [&](const DatabaseRow& row) {
        try {
            keep(row);
        } catch (const DatabaseError& error) {
            // Only decode errors skip a row; any other DatabaseError propagates and ends the read.
            if (error.kind() != DatabaseError::Kind::decode)
                throw;
            logSkippedRow(table, row, error);
        }
    });
}

template <typename Record, typename Decode>
std::vector<Record> decodeRows(DatabaseConnection& db, const QString& table, const QString& sql,
    const Arguments& arguments, Decode decode)
{
    std::vector<Record> records;
    // Records are collected in the order the statement returns them.
    forEachReadableRow(
        db, table, sql, arguments, [&](const DatabaseRow& row) { records.push_back(decode(row)); });
    return records;
}

// Converting inside the transaction keeps one copy of the library in memory instead of two;
// the conversion cannot fail and touches nothing but the row.
QList<Track> decodeTracks(
    DatabaseConnection& db, const QString& sql, const Arguments& arguments, qsizetype expected = 0)
{
    QList<Track> tracks;
    tracks.reserve(expected);
    // Column positions are looked up once, from the first row, because every row of one query
    // shares them.
    std::optional<TrackRecord::ColumnIndexes> columns;
    forEachReadableRow(db, QStringLiteral("tracks"), sql, arguments, [&](const DatabaseRow& row) {
        if (!columns)
            columns = TrackRecord::columnIndexes(row);
        // Decoded first: a row that cannot be decoded leaves no track behind.
        TrackRecord record = TrackRecord::fromRow(row, *columns);
        // emplaceBack() makes a default track in the list's own storage, and moveInto() then
        // writes over every field, so no finished track is copied.
        std::move(record).moveInto(tracks.emplaceBack());
    });
    return tracks;
}

// Puts tracks read newest row first into the order of "ORDER BY created_at DESC", whose sort is
// stable over the table's storage order: newest date first, equal dates oldest row first.
// Sorting in SQLite would copy every whole row into its sorter, at a large library through
// temporary files. Tracks are mostly stored as they are added, so the rows come nearly in order
// already, and only the tracks out of place are moved, each once.
void newestFirst(QList<Track>& tracks)
{
    const auto count = std::size_t(tracks.size());
    // Seconds are taken once per track, so the sort compares plain integers.
    std::vector<std::int64_t> seconds(count);
    for (std::size_t i = 0; i < count; ++i)
        seconds[i] = storedSeconds(tracks.at(qsizetype(i)).createdAt);
    // Strictly newer to older: nothing to move.
    if (std::adjacent_find(seconds.begin(), seconds.end(), std::less_equal<>()) == seconds.end())
        return;
    // order[k]: where the track that belongs at k is now. A later place was read earlier and is
    // the older row.
    std::vector<std::size_t> order(count);
    // The check above treats equal neighbours as out of order too, since ties must end up oldest
    // row first, the reverse of the read order.
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&seconds](std::size_t a, std::size_t b) {
        // Example: seconds read as [5, 7, 7, 3] sort to order [2, 1, 0, 3]; the tie between places
        // 1 and 2 puts 2, the older row, first.
        return seconds[a] != seconds[b] ? seconds[a] > seconds[b] : a > b;
    });
    // Along each cycle of the permutation, one track waits aside while the others move up.
    for (std::size_t start = 0; start < count; ++start) {
        // A place already holding its track is skipped, including places filled by an earlier
        // cycle.
        if (order[start] == start)
            continue;
        // Tracing the example: track 0 waits, place 0 takes track 2, and as order[2] is 0 the
        // cycle closes with track 0 at place 2, giving seconds [7, 7, 5, 3].
        Track waiting = std::move(tracks[qsizetype(start)]);
        std::size_t at = start;
        while (order[at] != start) {
            const std::size_t from = order[at];
            tracks[qsizetype(at)] = std::move(tracks[qsizetype(from)]);
            // Marking each filled place as done keeps later starts from walking the same cycle
            // again.
            order[at] = at;
            at = from;
        }
        tracks[qsizetype(at)] = std::move(waiting);
        order[at] = at;
    }
}

std::optional<TrackRecord> fetchTrackRecord(
    DatabaseConnection& db, const QString& sql, const Arguments& arguments)
{
    // A decode error from fromRow() reaches the caller here, unlike in the list reads.
    const auto row = db.fetchFirst(sql, arguments);
    if (!row)
        return std::nullopt;
    return TrackRecord::fromRow(*row);
}

bool fileExists(const Location& location)
{
    const QString path = location.localPath();
    // A location without a local path counts as missing.
    return !path.isEmpty() && QFileInfo::exists(path);
}

} // namespace

// --- Tracks ---

Track TrackRepository::save(const Track& track)
{
    // Runs the whole save on the write queue's connection.
    return database_.dbQueue().write([&](DatabaseConnection& db) { return save(db, track); });
}

Track TrackRepository::save(DatabaseConnection& db, const Track& track)
{
    const TrackRecord record(track);
    const bool hasHash = !track.fileHash.isEmpty();
    // When a row with the same file hash is stored already, that row is returned as stored and
    // nothing is written, whatever its id.
    if (hasHash) {
        if (auto existing = fetchTrackRecord(db, selectTrackByHash, {track.fileHash}))
            return existing->toTrack();
    }
    QList<QVariant> values = record.values();
    // The update takes the values of columns 1 to 30 and then the id, matching updateTrackSql().
    Arguments updateArguments = values.mid(1);
    updateArguments.append(values.first());
    db.execute(updateTrackSql(), updateArguments);
    // An existing row keeps its rowid and with it its place among rows of the same second.
    if (db.changes() > 0)
        return track;
    try {
        // A new row gets the highest rowid, so it reads as the newest of its second.
        db.execute(TrackRecord::insertStatement(), values);
    } catch (const DatabaseError& error) {
        // Another writer (another process on the same file) stored the same file meanwhile: its
        // row is the track.
        if (error.kind() == DatabaseError::Kind::constraint && hasHash) {
            if (auto existing = fetchTrackRecord(db, selectTrackByHash, {track.fileHash}))
                return existing->toTrack();
        }
        // Any other error, a constraint error without a hash, or one whose row cannot be found, is
        // rethrown.
        throw;
    }
    return track;
}

QList<Track> TrackRepository::readTracks(const QString& sql, const QList<QVariant>& arguments)
{
    // Rows come in the statement's own order; newestFirst() is not applied.
    return database_.dbQueue().read(
        [&](DatabaseConnection& db) { return decodeTracks(db, sql, arguments); });
}

std::optional<Track> TrackRepository::readTrack(
    const QString& sql, const QList<QVariant>& arguments)
{
    // Only the record is read on the queue; it becomes a track after the read returns.
    const auto record = database_.dbQueue().read(
        [&](DatabaseConnection& db) { return fetchTrackRecord(db, sql, arguments); });
    if (!record)
        return std::nullopt;
    return record->toTrack();
}

QList<Track> TrackRepository::allTracks()
{
    return database_.dbQueue().read([](DatabaseConnection& db) { return allTracks(db); });
}

QList<Track> TrackRepository::allTracks(DatabaseConnection& db)
{
    // Sizing the list up front spares copying a whole library of tracks while it grows.
    const auto count = db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM tracks"));
    // A missing count only costs the reservation; reading works the same.
    QList<Track> tracks = decodeTracks(db, selectAllTracks, {}, count ? count->toLongLong() : 0);
    // The rows come newest rowid first and are then put into created_at order.
    newestFirst(tracks);
    return tracks;
}

std::optional<Track> TrackRepository::track(const QUuid& id)
{
    return readTrack(selectTrackById, {idArgument(id)});
}

std::optional<Track> TrackRepository::track(DatabaseConnection& db, const QUuid& id)
{
    const auto record = fetchTrackRecord(db, selectTrackById, {idArgument(id)});
    if (!record)
        return std::nullopt;
    return record->toTrack();
}

std::optional<Track> TrackRepository::track(const QString& fileHash)
{
    return readTrack(selectTrackByHash, {fileHash});
}

QList<Track> TrackRepository::tracksInPlaylist(const QUuid& playlistId)
{
    // Undecodable tracks are skipped, so the result can be shorter than the playlist.
    return readTracks(QStringLiteral("SELECT t.* FROM tracks t\n"
                                     "JOIN playlist_tracks pt ON pt.track_id = t.id\n"
                                     "WHERE pt.playlist_id = ?\n"
                                     "ORDER BY pt.position ASC"),
        {idArgument(playlistId)});
}

std::optional<TrackRepository::PlayRecord> TrackRepository::recordPlay(
    const QUuid& trackId, const QDateTime& playedAt)
{
    return database_.dbQueue().write(
        [&](DatabaseConnection& db) { return recordPlay(db, trackId, playedAt); });
}

std::optional<TrackRepository::PlayRecord> TrackRepository::recordPlay(
    DatabaseConnection& db, const QUuid& trackId, const QDateTime& playedAt)
{
    // The count is raised by the statement itself rather than from a value read before it.
    db.execute(QStringLiteral("UPDATE tracks SET play_count = play_count + 1, "
                              "last_played_at = ? WHERE id = ?"),
        {static_cast<qlonglong>(storedSeconds(playedAt)), idArgument(trackId)});
    // No row has that id, so nothing was counted.
    if (db.changes() == 0)
        return std::nullopt;
    const auto row = db.fetchFirst(
        QStringLiteral("SELECT play_count FROM tracks WHERE id = ?"), {idArgument(trackId)});
    if (!row)
        return std::nullopt;
    const auto count = row->optionalInt64(0);
    if (!count)
        return std::nullopt;
    // playedAt is returned as given, while the row holds it cut to whole seconds.
    return PlayRecord{*count, playedAt};
}

void TrackRepository::updateComment(const QUuid& trackId, const QString& comment)
{
    database_.dbQueue().write([&](DatabaseConnection& db) { updateComment(db, trackId, comment); });
}

void TrackRepository::updateComment(
    DatabaseConnection& db, const QUuid& trackId, const QString& comment)
{
    // QString::trimmed() also removes line breaks, unlike the tag trimming; an empty result clears
    // the comment to NULL.
    const QString trimmed = comment.trimmed();
    db.execute(QStringLiteral("UPDATE tracks SET comment = ? WHERE id = ?"),
        {trimmed.isEmpty() ? QVariant() : QVariant(trimmed), idArgument(trackId)});
}

void TrackRepository::updateTags(const QUuid& trackId, const QStringList& tags)
{
    database_.dbQueue().write([&](DatabaseConnection& db) { updateTags(db, trackId, tags); });
}

void TrackRepository::updateTags(
    DatabaseConnection& db, const QUuid& trackId, const QStringList& tags)
{
    // Tags are trimmed of spaces and tabs and empty ones dropped, as splitTags() does on reading;
    // if none remain, joinedTags() gives NULL.
    QStringList kept;
    for (const QString& tag : tags) {
        QString trimmed = trimmedOfSpacesAndTabs(tag);
        if (!trimmed.isEmpty())
            kept.append(std::move(trimmed));
    }
    const auto joined = TrackRecord::joinedTags(kept);
    db.execute(QStringLiteral("UPDATE tracks SET tags = ? WHERE id = ?"),
        {optionalArgument(joined), idArgument(trackId)});
}

void TrackRepository::updateStatus(DatabaseConnection& db, Track::ProcessingStatus status,
    const std::optional<QString>& errorMessage, const QUuid& trackId)
{
    // An empty errorMessage clears the stored message to NULL.
    db.execute(QStringLiteral("UPDATE tracks SET status = ?, error_message = ? WHERE id = ?"),
        {rawValue(status), optionalArgument(errorMessage), idArgument(trackId)});
}

std::int64_t TrackRepository::failUnfinishedProcessing(
    DatabaseConnection& db, const QString& message)
{
    // Every track still marked processing becomes failed with `message`; the result is how many
    // rows changed.
    db.execute(QStringLiteral("UPDATE tracks SET status = ?, error_message = ? WHERE status = ?"),
        {rawValue(Track::ProcessingStatus::failed), message,
            rawValue(Track::ProcessingStatus::processing)});
    return db.changes();
}

void TrackRepository::updateAnalysis(DatabaseConnection& db, const Analysis& analysis,
    const QUuid& trackId, double bpmToStore, const QDateTime& processedAt)
{
    // Each optional result binds as NULL when absent, so a new analysis clears an older value.
    const QVariant instrumental = analysis.instrumental ? flag(*analysis.instrumental) : QVariant();
    const QVariant voice = analysis.voice ? QVariant(rawValue(*analysis.voice)) : QVariant();
    const QVariant mood = analysis.mood ? QVariant(rawValue(*analysis.mood)) : QVariant();
    // bpm takes bpmToStore and raw_bpm the analysed tempo; the key is always written, as root text
    // plus m for minor.
    db.execute(QStringLiteral("UPDATE tracks\n"
                              "   SET bpm = ?, raw_bpm = ?, key = ?, camelot = ?,\n"
                              "       instrumental = ?, voice = ?, mood = ?, energy = ?,\n"
                              "       loop_start = ?, loop_length = ?, processed_at = ?\n"
                              " WHERE id = ?"),
        {bpmToStore, analysis.bpm, TrackRecord::keyString(analysis.key),
            optionalArgument(analysis.key.camelot), instrumental, voice, mood,
            optionalArgument(analysis.energy), optionalArgument(analysis.loopStart),
            optionalArgument(analysis.loopLength),
            static_cast<qlonglong>(storedSeconds(processedAt)), idArgument(trackId)});
}

std::optional<double> TrackRepository::setDanceStyle(
    DatabaseConnection& db, const QUuid& trackId, std::optional<DanceStyle> style)
{
    const auto row = db.fetchFirst(
        QStringLiteral("SELECT raw_bpm FROM tracks WHERE id = ?"), {idArgument(trackId)});
    // No row, or a NULL raw_bpm, leaves bpm empty.
    const std::optional<double> rawBPM = row ? row->optionalReal(0) : std::nullopt;
    std::optional<double> bpm;
    // With a style the raw tempo is normalised for it; without one the raw tempo is stored again
    // as bpm.
    if (rawBPM)
        bpm = style ? normalizedBPM(*style, *rawBPM) : *rawBPM;
    // COALESCE keeps the stored bpm when there is no raw tempo; dance_style is written in every
    // case, NULL when cleared.
    db.execute(
        QStringLiteral("UPDATE tracks SET dance_style = ?, bpm = COALESCE(?, bpm) WHERE id = ?"),
        {style ? QVariant(rawValue(*style)) : QVariant(), optionalArgument(bpm),
            idArgument(trackId)});
    // The caller gets the tempo written, or nothing when bpm was left as it was.
    return bpm;
}

void TrackRepository::updateYear(
    DatabaseConnection& db, std::optional<std::int64_t> year, const QUuid& trackId)
{
    // An empty year clears the column to NULL.
    db.execute(QStringLiteral("UPDATE tracks SET year = ? WHERE id = ?"),
        {optionalArgument(year), idArgument(trackId)});
}

void TrackRepository::updateDuration(DatabaseConnection& db, double seconds, const QUuid& trackId)
{
    db.execute(QStringLiteral("UPDATE tracks SET duration = ? WHERE id = ?"),
        {seconds, idArgument(trackId)});
}

void TrackRepository::resetPlayCount(DatabaseConnection& db, const QUuid& trackId)
{
    db.execute(
        QStringLiteral("UPDATE tracks SET play_count = 0, last_played_at = NULL WHERE id = ?"),
        {idArgument(trackId)});
}

void TrackRepository::storeAsNewestRows(DatabaseConnection& db, const QList<QUuid>& trackIds)
{
    // Rows are stored as their files finish, in any order; the row number is what orders rows
    // of the same second. Nothing refers to a track by its row number.
    for (const QUuid& id : trackIds) {
        // Each id in turn gets one more than the largest rowid, so the last id of the list ends up
        // newest. Example: with 10 as the largest rowid, [a, b] give a 11 and b 12. An id with no
        // row changes nothing.
        db.execute(QStringLiteral("UPDATE tracks SET rowid = (SELECT MAX(rowid) FROM tracks) + 1 "
                                  "WHERE id = ?"),
            {idArgument(id)});
    }
}

void TrackRepository::deleteTrack(DatabaseConnection& db, const QUuid& trackId)
{
    // Entries pointing at the track are deleted before the track row itself.
    const Arguments id{idArgument(trackId)};
    db.execute(QStringLiteral("DELETE FROM playlist_tracks WHERE track_id = ?"), id);
    db.execute(QStringLiteral("DELETE FROM stems WHERE track_id = ?"), id);
    db.execute(QStringLiteral("DELETE FROM tracks WHERE id = ?"), id);
}

// --- Playlists ---

QList<Playlist> TrackRepository::allPlaylists(DatabaseConnection& db)
{
    // Playlists are read newest first; each then costs one COUNT query for its number of tracks.
    const auto records = decodeRows<PlaylistRecord>(db, QStringLiteral("playlists"),
        QStringLiteral("SELECT * FROM playlists ORDER BY created_at DESC"), {},
        [](const DatabaseRow& row) { return PlaylistRecord::fromRow(row); });
    QList<Playlist> playlists;
    for (const PlaylistRecord& record : records) {
        const auto count = db.fetchValue(
            QStringLiteral("SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = ?"),
            {record.id});
        // A missing count gives a playlist of zero tracks.
        playlists.append(record.toPlaylist(count ? count->toLongLong() : 0));
    }
    return playlists;
}

void TrackRepository::createPlaylist(DatabaseConnection& db, const Playlist& playlist)
{
    db.execute(QStringLiteral("INSERT INTO playlists (id, name, created_at) VALUES (?, ?, ?)"),
        PlaylistRecord(playlist).values());
}

void TrackRepository::renamePlaylist(
    DatabaseConnection& db, const QString& name, const QUuid& playlistId)
{
    db.execute(QStringLiteral("UPDATE playlists SET name = ? WHERE id = ?"),
        {name, idArgument(playlistId)});
}

void TrackRepository::deletePlaylist(DatabaseConnection& db, const QUuid& playlistId)
{
    db.execute(QStringLiteral("DELETE FROM playlists WHERE id = ?"), {idArgument(playlistId)});
}

void TrackRepository::addTrack(
    DatabaseConnection& db, const QUuid& playlistId, const QUuid& trackId)
{
    // COALESCE turns an empty playlist's missing maximum into -1, so the first track gets position
    // 0; positions 0 to 4 give 5 next.
    const auto largest = db.fetchValue(
        QStringLiteral(
            "SELECT COALESCE(MAX(position), -1) FROM playlist_tracks WHERE playlist_id = ?"),
        {idArgument(playlistId)});
    const qlonglong position = largest && !largest->isNull() ? largest->toLongLong() + 1 : 0;
    // An insert that would break a constraint is skipped without error by OR IGNORE.
    db.execute(
        QStringLiteral("INSERT OR IGNORE INTO playlist_tracks (playlist_id, track_id, position)\n"
                       "VALUES (?, ?, ?)"),
        {idArgument(playlistId), idArgument(trackId), position});
}

QHash<QUuid, QList<QUuid>> TrackRepository::playlistTrackIDs(DatabaseConnection& db)
{
    QHash<QUuid, QList<QUuid>> entries;
    QString lastPlaylistText;
    QList<QUuid>* current = nullptr;
    // Sorted by playlist id, each playlist's rows come together, so its id is parsed once per
    // group.
    db.forEachRow(QStringLiteral("SELECT playlist_id, track_id FROM playlist_tracks\n"
                                 "ORDER BY playlist_id, position"),
        {}, [&](const DatabaseRow& row) {
            const QString playlistText = row.text(0);
            if (!current || playlistText != lastPlaylistText) {
                const std::optional<QUuid> playlist = uuidFromStoredText(playlistText);
                // The pointer is used only until the next key is added, since adding to a QHash
                // can move its values.
                current = playlist ? &entries[*playlist] : nullptr;
                lastPlaylistText = playlistText;
                // Rows of a playlist whose id is no UUID are dropped; each such row parses the id
                // again, as current stays null.
                if (!current)
                    return;
            }
            // An id that is no UUID matches no track.
            if (const std::optional<QUuid> track = uuidFromStoredText(row.text(1)))
                current->append(*track);
        });
    return entries;
}

void TrackRepository::reorderPlaylist(
    DatabaseConnection& db, const QList<QUuid>& order, const QUuid& playlistId)
{
    for (qsizetype i = 0; i < order.size(); ++i) {
        // Position i goes to the i-th id; ids not in the playlist change nothing, and entries not
        // named keep their old positions.
        db.execute(QStringLiteral("UPDATE playlist_tracks SET position = ? "
                                  "WHERE playlist_id = ? AND track_id = ?"),
            {static_cast<qlonglong>(i), idArgument(playlistId), idArgument(order.at(i))});
    }
}

void TrackRepository::removeTrack(
    DatabaseConnection& db, const QUuid& playlistId, const QUuid& trackId)
{
    db.execute(QStringLiteral("DELETE FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?"),
        {idArgument(playlistId), idArgument(trackId)});
}

void TrackRepository::replaceTrack(DatabaseConnection& db, const QUuid& playlistId,
    const QUuid& replacementId, const QUuid& replacedId)
{
    // Without these checks the first statement would delete an entry and the second would
    // have nothing to re-point: the playlist would lose a track.
    if (replacementId == replacedId)
        return;
    const auto present = db.fetchValue(
        QStringLiteral(
            "SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?"),
        {idArgument(playlistId), idArgument(replacedId)});
    if (!present || present->toLongLong() == 0)
        return;
    // Deleting the replacement's own entry first keeps the playlist from holding it twice; the
    // replaced entry then takes its id and keeps its position. Example: with X at 0 and Y at 3,
    // replacing X by Y leaves Y at 0.
    db.execute(QStringLiteral("DELETE FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?"),
        {idArgument(playlistId), idArgument(replacementId)});
    db.execute(QStringLiteral("UPDATE playlist_tracks SET track_id = ? "
                              "WHERE playlist_id = ? AND track_id = ?"),
        {idArgument(replacementId), idArgument(playlistId), idArgument(replacedId)});
}

// --- Stems ---

std::optional<Stems> TrackRepository::stems(const QUuid& trackId)
{
    return database_.dbQueue().read([&](DatabaseConnection& db) { return stems(db, trackId); });
}

std::optional<Stems> TrackRepository::stems(DatabaseConnection& db, const QUuid& trackId)
{
    const auto row = db.fetchFirst(
        QStringLiteral("SELECT * FROM stems WHERE track_id = ?"), {idArgument(trackId)});
    if (!row)
        return std::nullopt;
    // Decode errors from StemRecord::fromRow() are not caught here.
    return StemRecord::fromRow(*row).toStems();
}

bool TrackRepository::hasStems(const QUuid& trackId)
{
    // Stems count only when the row exists and each of the four files is there.
    const auto found = stems(trackId);
    return found && stemFilesExist(*found);
}

bool TrackRepository::stemFilesExist(const Stems& stems)
{
    for (const Location* file :
        {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL}) {
        if (!fileExists(*file))
            return false;
    }
    return true;
}

void TrackRepository::saveStems(const Stems& stems)
{
    database_.dbQueue().write([&](DatabaseConnection& db) { saveStems(db, stems); });
}

void TrackRepository::saveStems(DatabaseConnection& db, const Stems& stems)
{
    const StemRecord record(stems);
    const QList<QVariant> values = record.values();
    // As in save(): the update takes every value after the track id, then the id for its WHERE.
    Arguments updateArguments = values.mid(1);
    updateArguments.append(values.first());
    db.execute(QStringLiteral("UPDATE stems SET drums_path = ?, bass_path = ?, vocals_path = ?, "
                              "other_path = ?, model_version = ? WHERE track_id = ?"),
        updateArguments);
    if (db.changes() > 0)
        return;
    // Reached only when no row for the track was updated.
    db.execute(QStringLiteral("INSERT INTO stems (track_id, drums_path, bass_path, vocals_path, "
                              "other_path, model_version) VALUES (?, ?, ?, ?, ?, ?)"),
        values);
}

QSet<QUuid> TrackRepository::trackIDsWithStems(DatabaseConnection& db)
{
    QSet<QUuid> ids;
    for (const QVariant& value : db.fetchColumn(QStringLiteral("SELECT track_id FROM stems"))) {
        // Only text values are parsed; NULL, values of other types and texts that are no UUID are
        // passed over.
        if (value.isNull() || value.typeId() != QMetaType::QString)
            continue;
        if (const auto id = uuidFromStoredText(value.toString()))
            ids.insert(*id);
    }
    return ids;
}

QHash<QUuid, Stems> TrackRepository::allStems(DatabaseConnection& db)
{
    QHash<QUuid, Stems> all;
    // All rows are fetched before any is decoded.
    for (const DatabaseRow& row : db.fetchAll(QStringLiteral("SELECT * FROM stems"))) {
        std::optional<Stems> stems;
        try {
            // Here every DatabaseError kind skips the row, not only decode errors.
            stems = StemRecord::fromRow(row).toStems();
        } catch (const DatabaseError&) {
            continue; // one odd row must not hide the others
        }
        // A record that gives no stems is skipped; of two rows for one track, the later insert
        // replaces the earlier.
        if (stems)
            all.insert(stems->trackId, *std::move(stems));
    }
    return all;
}

// --- Playback settings ---

TrackRepository::PlaybackSettings TrackRepository::loadPlaybackSettings(DatabaseConnection& db)
{
    // Every field starts at its default, which stays when the row is missing or a column gives no
    // number.
    PlaybackSettings settings;
    const auto row = db.fetchFirst(QStringLiteral("SELECT * FROM playback_settings WHERE id = 1"));
    if (!row)
        return settings;
    const auto number = [&](const char* column) {
        return row->numberIfAny(row->columnIndex(QLatin1StringView(column)));
    };
    const auto real
        = [&](const char* column, double fallback) { return number(column).value_or(fallback); };
    // Narrowing a finite double beyond the float range is undefined; such a value cannot be
    // the field's and reads like NULL.
    const auto single = [&](const char* column, float fallback) {
        const auto value = number(column);
        // Infinities and NaN pass the check and convert as they are; only finite values beyond the
        // float range fall back.
        if (!value || (std::isfinite(*value) && std::fabs(*value) > FLT_MAX))
            return fallback;
        return static_cast<float>(*value);
    };
    const auto boolean = [&](const char* column, bool fallback) {
        const auto value = number(column);
        // Any non-zero number reads as true.
        return value ? *value != 0 : fallback;
    };
    CrossfadeProfile& p = settings.profile;
    const CrossfadeProfile defaults;
    p.enabled = boolean("crossfade_enabled", defaults.enabled);
    p.ambientOffset = real("ambient_offset", defaults.ambientOffset);
    p.fadeDuration = real("fade_duration", defaults.fadeDuration);
    p.ambientHold = real("ambient_hold", defaults.ambientHold);
    p.lowpassTargetHz = single("lowpass_target_hz", defaults.lowpassTargetHz);
    p.reverbTargetWet = single("reverb_target_wet", defaults.reverbTargetWet);
    p.ambientVolumePct = single("ambient_volume_pct", defaults.ambientVolumePct);
    p.danceSchoolMode = boolean("dance_school_mode", defaults.danceSchoolMode);
    p.queueMode = boolean("queue_mode", defaults.queueMode);
    p.shuffle = boolean("shuffle", defaults.shuffle);
    p.volumeEnabled = boolean("volume_enabled", defaults.volumeEnabled);
    p.overlapEnabled = boolean("overlap_enabled", defaults.overlapEnabled);
    p.repeatAll = boolean("repeat_all", defaults.repeatAll);
    // The transition order changes only when the column holds text.
    if (const auto order = row->textIfAny(row->columnIndex(QLatin1StringView("transition_order"))))
        p.transitionOrder = parseTransitionOrder(*order);
    // The preload offset has no column and is always the default.
    p.nextTrackPreloadOffset = defaults.nextTrackPreloadOffset;
    // Without stored values the speed is 1.0 and the target tempo 0, switched off.
    settings.defaultSpeed = real("default_speed", 1.0);
    settings.targetBPM = real("target_bpm", 0);
    settings.targetBPMEnabled = boolean("target_bpm_enabled", false);
    return settings;
}

void TrackRepository::savePlaybackSettings(DatabaseConnection& db, const CrossfadeProfile& profile,
    double defaultSpeed, double targetBPM, bool targetBPMEnabled)
{
    // The row normally exists from the first migration on; should it be gone, the UPDATE alone
    // would change nothing and the save would vanish without a word.
    db.execute(QStringLiteral("INSERT OR IGNORE INTO playback_settings (id) VALUES (1)"));
    // Float fields are widened to double to bind, and the values follow the placeholders in order;
    // the preload offset is not stored.
    db.execute(
        QStringLiteral("UPDATE playback_settings SET\n"
                       "    default_speed = ?, crossfade_enabled = ?, ambient_offset = ?,\n"
                       "    fade_duration = ?, ambient_hold = ?, lowpass_target_hz = ?,\n"
                       "    reverb_target_wet = ?, ambient_volume_pct = ?,\n"
                       "    target_bpm = ?, target_bpm_enabled = ?, dance_school_mode = ?,\n"
                       "    queue_mode = ?, shuffle = ?, volume_enabled = ?, overlap_enabled = ?,\n"
                       "    transition_order = ?, repeat_all = ?\n"
                       "WHERE id = 1"),
        {defaultSpeed, flag(profile.enabled), profile.ambientOffset, profile.fadeDuration,
            profile.ambientHold, static_cast<double>(profile.lowpassTargetHz),
            static_cast<double>(profile.reverbTargetWet),
            static_cast<double>(profile.ambientVolumePct), targetBPM, flag(targetBPMEnabled),
            flag(profile.danceSchoolMode), flag(profile.queueMode), flag(profile.shuffle),
            flag(profile.volumeEnabled), flag(profile.overlapEnabled),
            transitionOrderText(profile.transitionOrder), flag(profile.repeatAll)});
}

// --- Smart playlists ---

SmartPlaylist TrackRepository::createSmartPlaylist(const QString& name, const SmartRules& rules)
{
    // The id and the creation time are made here, and the value returned is the one inserted.
    const SmartPlaylist smartPlaylist{
        QUuid::createUuid(), name, QDateTime::currentDateTimeUtc(), rules};
    database_.dbQueue().write(
        [&](DatabaseConnection& db) { insertSmartPlaylist(db, smartPlaylist); });
    return smartPlaylist;
}

void TrackRepository::insertSmartPlaylist(
    DatabaseConnection& db, const SmartPlaylist& smartPlaylist)
{
    const SmartPlaylistRecord record(smartPlaylist);
    db.execute(QStringLiteral("INSERT INTO smart_playlists (id, name, created_at, rules) "
                              "VALUES (?, ?, ?, ?)"),
        record.values());
}

QList<SmartPlaylist> TrackRepository::allSmartPlaylists(DatabaseConnection& db)
{
    // Smart playlists are read oldest first, unlike playlists.
    const auto records = decodeRows<SmartPlaylistRecord>(db, QStringLiteral("smart_playlists"),
        QStringLiteral("SELECT * FROM smart_playlists ORDER BY created_at ASC"), {},
        [](const DatabaseRow& row) { return SmartPlaylistRecord::fromRow(row); });
    QList<SmartPlaylist> smartPlaylists;
    for (const SmartPlaylistRecord& record : records)
        smartPlaylists.append(record.toSmartPlaylist());
    return smartPlaylists;
}

void TrackRepository::updateSmartPlaylist(
    DatabaseConnection& db, const SmartPlaylist& smartPlaylist)
{
    const SmartPlaylistRecord record(smartPlaylist);
    db.execute(QStringLiteral(
                   "UPDATE smart_playlists SET name = ?, created_at = ?, rules = ? WHERE id = ?"),
        {record.name, static_cast<qlonglong>(record.createdAt), record.rules, record.id});
    // No row with that id was updated, which is reported as recordNotFound instead of passing
    // silently.
    if (db.changes() == 0)
        throw DatabaseError(DatabaseError::Kind::recordNotFound,
            QStringLiteral("no smart playlist with id %1").arg(record.id));
}

void TrackRepository::deleteSmartPlaylist(DatabaseConnection& db, const QUuid& smartPlaylistId)
{
    // Deleting an id with no row changes nothing and raises no error.
    db.execute(
        QStringLiteral("DELETE FROM smart_playlists WHERE id = ?"), {idArgument(smartPlaylistId)});
}

} // namespace velvora
