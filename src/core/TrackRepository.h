#pragma once

#include "core/CrossfadeProfile.h"
#include "core/Database.h"
#include "core/Playlist.h"
#include "core/SmartPlaylist.h"
#include "core/Stems.h"
#include "core/Track.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QUuid>
#include <cstdint>
#include <optional>

namespace velvora {

// The one place that runs SQL against the library database.
//
// Two kinds of operations. Instance operations open their own transaction on the database's
// queue and may be called from any thread. Static operations take the connection of a
// transaction the caller opened on that queue (a read around a query, a write around a change)
// and open, commit and roll back nothing themselves; a failure inside rolls the caller's
// whole transaction back.
//
// Every failure is the access layer's DatabaseError, passed on unchanged. One exception: list
// reads skip a row that cannot be decoded and log it to the debug log, so that one damaged row
// cannot empty the library, the playlists or the smart playlists.
class TrackRepository final {
public:
    // The result of counting a play: the new count and the date that was passed in.
    struct PlayRecord {
        std::int64_t count = 0;
        QDateTime at;
        friend bool operator==(const PlayRecord&, const PlayRecord&) = default;
    };

    // What one analysis run stores for a track.
    struct Analysis {
        double bpm = 0; // as measured
        MusicalKey key;
        std::optional<bool> instrumental;
        std::optional<VoiceGender> voice;
        std::optional<Mood> mood;
        std::optional<std::int64_t> energy;
        std::optional<double> loopStart; // seconds
        std::optional<double> loopLength; // seconds
    };

    // The settings row: the profile and the three values stored next to it.
    struct PlaybackSettings {
        CrossfadeProfile profile;
        double defaultSpeed = 1.0;
        double targetBPM = 0;
        bool targetBPMEnabled = false;
        friend bool operator==(const PlaybackSettings&, const PlaybackSettings&) = default;
    };

    explicit TrackRepository(Database& database)
        : database_(database)
    {
    }

    [[nodiscard]] Database& database() const noexcept { return database_; }

    // --- Tracks, own transactions ---

    // Looks the file hash up and writes in one write transaction: a track whose (non-empty)
    // hash is stored already comes back as stored and nothing is written; otherwise the row is
    // updated by id, or inserted when no row has the id. Returns the given track after a write.
    Track save(const Track& track);
    // The same inside the caller's transaction.
    static Track save(DatabaseConnection& db, const Track& track);
    // Newest created_at first.
    [[nodiscard]] QList<Track> allTracks();
    // The same inside the caller's transaction.
    [[nodiscard]] static QList<Track> allTracks(DatabaseConnection& db);
    [[nodiscard]] std::optional<Track> track(const QUuid& id);
    // The same inside the caller's transaction.
    [[nodiscard]] static std::optional<Track> track(DatabaseConnection& db, const QUuid& id);
    // Exact, case-sensitive comparison.
    [[nodiscard]] std::optional<Track> track(const QString& fileHash);
    // In playlist order.
    [[nodiscard]] QList<Track> tracksInPlaylist(const QUuid& playlistId);
    // None when no track has the id.
    std::optional<PlayRecord> recordPlay(const QUuid& trackId, const QDateTime& playedAt);
    // Trimmed of white space and line breaks; an empty comment is stored as NULL.
    void updateComment(const QUuid& trackId, const QString& comment);
    // Each tag trimmed of spaces and tabs (not line breaks), empty ones dropped.
    void updateTags(const QUuid& trackId, const QStringList& tags);

    // --- Tracks, inside the caller's transaction ---

    static void updateStatus(DatabaseConnection& db, Track::ProcessingStatus status,
        const std::optional<QString>& errorMessage, const QUuid& trackId);
    // Every track still marked "processing" becomes "failed" with the message; for the start,
    // when no job can be running. Returns how many changed.
    static std::int64_t failUnfinishedProcessing(DatabaseConnection& db, const QString& message);
    // Absent analysis values overwrite stored ones with NULL.
    static void updateAnalysis(DatabaseConnection& db, const Analysis& analysis,
        const QUuid& trackId, double bpmToStore,
        const QDateTime& processedAt = QDateTime::currentDateTimeUtc());
    // Folds the stored raw BPM into the style's window (the raw BPM itself without a style) and
    // returns the BPM now stored; none (and bpm left as it is) without a raw BPM.
    static std::optional<double> setDanceStyle(
        DatabaseConnection& db, const QUuid& trackId, std::optional<DanceStyle> style);
    static void updateYear(
        DatabaseConnection& db, std::optional<std::int64_t> year, const QUuid& trackId);
    // The length measured by decoding the file, in seconds, in place of the header's estimate.
    static void updateDuration(DatabaseConnection& db, double seconds, const QUuid& trackId);
    // As the self-contained updateComment, for callers that batch several statements.
    static void updateComment(DatabaseConnection& db, const QUuid& trackId, const QString& comment);
    // As the self-contained updateTags and recordPlay, inside the caller's transaction.
    static void updateTags(DatabaseConnection& db, const QUuid& trackId, const QStringList& tags);
    static std::optional<PlayRecord> recordPlay(
        DatabaseConnection& db, const QUuid& trackId, const QDateTime& playedAt);
    static void resetPlayCount(DatabaseConnection& db, const QUuid& trackId);
    // Gives the rows, one after the other, the highest row numbers, so that among rows of the
    // same created_at allTracks returns them in this order (after every row stored before).
    static void storeAsNewestRows(DatabaseConnection& db, const QList<QUuid>& trackIds);
    // Its playlist entries, its stems row and the track row; stem files stay on disk.
    static void deleteTrack(DatabaseConnection& db, const QUuid& trackId);

    // --- Playlists, inside the caller's transaction ---

    // Newest first, each with its entry count.
    [[nodiscard]] static QList<Playlist> allPlaylists(DatabaseConnection& db);
    static void createPlaylist(DatabaseConnection& db, const Playlist& playlist);
    static void renamePlaylist(
        DatabaseConnection& db, const QString& name, const QUuid& playlistId);
    static void deletePlaylist(DatabaseConnection& db, const QUuid& playlistId);
    // One past the largest position; a track already in the playlist keeps its place.
    static void addTrack(DatabaseConnection& db, const QUuid& playlistId, const QUuid& trackId);
    // The track ids of every playlist in position order, by playlist id; a playlist without
    // entries has none.
    [[nodiscard]] static QHash<QUuid, QList<QUuid>> playlistTrackIDs(DatabaseConnection& db);
    // Positions 0, 1, 2, ... in the given order; entries not listed keep theirs.
    static void reorderPlaylist(
        DatabaseConnection& db, const QList<QUuid>& order, const QUuid& playlistId);
    // Leaves a gap in the positions.
    static void removeTrack(DatabaseConnection& db, const QUuid& playlistId, const QUuid& trackId);
    // The replacement takes the replaced track's entry and position, and stands in the playlist
    // once. Does nothing when both are the same track or the replaced one is not in the
    // playlist.
    static void replaceTrack(DatabaseConnection& db, const QUuid& playlistId,
        const QUuid& replacementId, const QUuid& replacedId);

    // --- Stems ---

    [[nodiscard]] std::optional<Stems> stems(const QUuid& trackId);
    [[nodiscard]] static std::optional<Stems> stems(DatabaseConnection& db, const QUuid& trackId);
    // A row exists and all four files exist (checked after the transaction).
    [[nodiscard]] bool hasStems(const QUuid& trackId);
    // Whether all four files exist.
    [[nodiscard]] static bool stemFilesExist(const Stems& stems);
    // Replaces the track's row, or inserts it.
    void saveStems(const Stems& stems);
    static void saveStems(DatabaseConnection& db, const Stems& stems);
    [[nodiscard]] static QSet<QUuid> trackIDsWithStems(DatabaseConnection& db);
    // Every row by its track, whether or not its files exist; a row that cannot be read (or
    // whose track id is no UUID) is left out.
    [[nodiscard]] static QHash<QUuid, Stems> allStems(DatabaseConnection& db);

    // --- Playback settings, inside the caller's transaction ---

    // NULL, missing or non-numeric columns read as their defaults; the preload offset is
    // always the default.
    [[nodiscard]] static PlaybackSettings loadPlaybackSettings(DatabaseConnection& db);
    static void savePlaybackSettings(DatabaseConnection& db, const CrossfadeProfile& profile,
        double defaultSpeed, double targetBPM, bool targetBPMEnabled);

    // --- Smart playlists ---

    // Own write transaction; a new id and the current time.
    SmartPlaylist createSmartPlaylist(const QString& name, const SmartRules& rules);
    // Inside the caller's transaction, with the id and time the caller gave it.
    static void insertSmartPlaylist(DatabaseConnection& db, const SmartPlaylist& smartPlaylist);
    // Oldest first.
    [[nodiscard]] static QList<SmartPlaylist> allSmartPlaylists(DatabaseConnection& db);
    // Throws DatabaseError(recordNotFound) when no row has the id.
    static void updateSmartPlaylist(DatabaseConnection& db, const SmartPlaylist& smartPlaylist);
    static void deleteSmartPlaylist(DatabaseConnection& db, const QUuid& smartPlaylistId);

private:
    [[nodiscard]] QList<Track> readTracks(const QString& sql, const QList<QVariant>& arguments);
    [[nodiscard]] std::optional<Track> readTrack(
        const QString& sql, const QList<QVariant>& arguments);

    Database& database_;
};

} // namespace velvora
