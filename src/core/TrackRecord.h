#pragma once

#include "core/Track.h"
#include "platform/db/DatabaseRow.h"

#include <QDateTime>
#include <QLatin1StringView>
#include <QList>
#include <QVariant>
#include <array>
#include <cstdint>
#include <optional>

namespace velvora {

// Stored encodings shared by every row type: ids as canonical upper-case UUID text, dates as
// whole seconds since 1970 cut toward zero.
[[nodiscard]] std::int64_t storedSeconds(const QDateTime& date) noexcept;
[[nodiscard]] QDateTime dateFromStoredSeconds(std::int64_t seconds);
// Accepts the 8-4-4-4-12 form with upper- or lower-case digits only (no braces).
[[nodiscard]] std::optional<QUuid> uuidFromStoredText(const QString& text);
// A stored id that is no UUID reads as a fresh random one.
[[nodiscard]] QUuid uuidOrRandom(const QString& text);
// Trims the Unicode space separators and the tab at both ends, but no line breaks.
[[nodiscard]] QString trimmedOfSpacesAndTabs(const QString& text);

// The row of table `tracks`: one field per column, in column order, in the form SQLite stores.
struct TrackRecord {
    static constexpr int columnCount = 31;
    using ColumnIndexes = std::array<int, columnCount>;

    QString id;
    QString fileHash;
    QString sourcePath;
    QString sourceType;
    QString title;
    std::optional<QString> artist;
    std::optional<QString> album;
    double duration = 0;
    std::optional<double> bpm;
    std::optional<QString> key;
    std::optional<QString> camelot;
    std::optional<QString> artworkPath;
    QString status;
    std::optional<QString> errorMessage;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> processedAt;
    std::optional<QString> comment;
    std::optional<QString> originalPath;
    std::optional<bool> instrumental;
    std::optional<QString> voice;
    std::optional<QString> mood;
    std::optional<QString> danceStyle;
    std::optional<double> rawBpm;
    std::optional<QString> appleMusicId;
    std::int64_t playCount = 0;
    std::optional<std::int64_t> lastPlayedAt;
    std::optional<double> loopStart;
    std::optional<double> loopLength;
    std::optional<std::int64_t> energy;
    std::optional<std::int64_t> year;
    std::optional<QString> tags;

    TrackRecord() = default;
    explicit TrackRecord(const Track& track);

    friend bool operator==(const TrackRecord&, const TrackRecord&) = default;

    // Never fails: unreadable texts take their fallbacks.
    [[nodiscard]] Track toTrack() const;
    // As toTrack(), written over every field of `track`, the texts taken from the record instead
    // of shared with it: a whole library is read this way, each track made in its place.
    void moveInto(Track& track) &&;

    // The 31 column names in table order, and the record's values in the same order (NULL as
    // an invalid QVariant), ready to bind.
    [[nodiscard]] static const std::array<QLatin1StringView, columnCount>& columnNames();
    [[nodiscard]] QList<QVariant> values() const;
    // "INSERT INTO tracks (<all columns>) VALUES (?, …)", for values().
    [[nodiscard]] static const QString& insertStatement();

    // Where each column sits in a result; resolve once per query. Missing columns are -1 and
    // read as NULL.
    [[nodiscard]] static ColumnIndexes columnIndexes(const DatabaseRow& row);
    // Throws DatabaseError(decode) when a required column is NULL or missing, or a column holds
    // a value of the wrong type.
    [[nodiscard]] static TrackRecord fromRow(const DatabaseRow& row, const ColumnIndexes& columns);
    [[nodiscard]] static TrackRecord fromRow(const DatabaseRow& row);

    // Root, plus "m" for minor.
    [[nodiscard]] static QString keyString(const MusicalKey& key);
    // No key for NULL or an empty key text; a text ending in "m" is minor without that "m".
    [[nodiscard]] static std::optional<MusicalKey> parseKey(
        const std::optional<QString>& key, const std::optional<QString>& camelot);
    // NULL for no tags; otherwise joined with "," and no blank.
    [[nodiscard]] static std::optional<QString> joinedTags(const QStringList& tags);
    // Split at ",", each piece trimmed of spaces and tabs (not line breaks), empty ones dropped.
    [[nodiscard]] static QStringList splitTags(const std::optional<QString>& text);
};

} // namespace velvora
