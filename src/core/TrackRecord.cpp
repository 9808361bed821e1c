/*
 * Converts between Track and the flat TrackRecord of table tracks. The constructor flattens a
 * track into stored texts, seconds and optional values, and moveInto() rebuilds every field of a
 * track, with fallbacks for unreadable texts. The `columns` array fixes the column order that
 * insertStatement(), values(), columnIndexes() and fromRow() all share, so a column added or moved
 * must change all of them together. Rows are decoded by resolving column positions once and
 * reading each field by position. The free helpers give the stored forms of dates, ids and tags.
 */
#include "core/TrackRecord.h"

#include "core/Numeric.h"

#include <QByteArrayView>
#include <QStringList>
#include <QTimeZone>

namespace velvora {

namespace {

// This order is the column order of every statement and binding: values() and fromRow() use the
// same positions 0 to 30, and updateTrackSql() in the repository skips position 0, so id must stay
// first.
constexpr std::array<QLatin1StringView, TrackRecord::columnCount> columns{
    QLatin1StringView("id"),
    QLatin1StringView("file_hash"),
    QLatin1StringView("source_path"),
    QLatin1StringView("source_type"),
    QLatin1StringView("title"),
    QLatin1StringView("artist"),
    QLatin1StringView("album"),
    QLatin1StringView("duration"),
    QLatin1StringView("bpm"),
    QLatin1StringView("key"),
    QLatin1StringView("camelot"),
    QLatin1StringView("artwork_path"),
    QLatin1StringView("status"),
    QLatin1StringView("error_message"),
    QLatin1StringView("created_at"),
    QLatin1StringView("processed_at"),
    QLatin1StringView("comment"),
    QLatin1StringView("original_path"),
    QLatin1StringView("instrumental"),
    QLatin1StringView("voice"),
    QLatin1StringView("mood"),
    QLatin1StringView("dance_style"),
    QLatin1StringView("raw_bpm"),
    QLatin1StringView("apple_music_id"),
    QLatin1StringView("play_count"),
    QLatin1StringView("last_played_at"),
    QLatin1StringView("loop_start"),
    QLatin1StringView("loop_length"),
    QLatin1StringView("energy"),
    QLatin1StringView("year"),
    QLatin1StringView("tags"),
};

bool isSpaceOrTab(QChar c)
{
    // QChar::Separator_Space covers the ordinary and the no-break space but no line break, so line
    // feeds and carriage returns are kept.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// The path of a location; a location that is no local file (an Apple Music URL) has none.
QString storedPath(const Location& location)
{
    return location.localPath();
}

std::optional<QString> storedPath(const std::optional<Location>& location)
{
    if (!location)
        return std::nullopt;
    return storedPath(*location);
}

std::optional<Location> locationFromStored(const std::optional<QString>& path)
{
    if (!path)
        return std::nullopt;
    return Location::fromLocalFile(*path);
}

template <typename E> std::optional<QString> storedRaw(const std::optional<E>& value)
{
    if (!value)
        return std::nullopt;
    return rawValue(*value);
}

template <typename E> std::optional<E> enumFromStored(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return fromRawValue<E>(*text);
}

std::optional<std::int64_t> optionalSeconds(const std::optional<QDateTime>& date)
{
    if (!date)
        return std::nullopt;
    return velvora::storedSeconds(*date);
}

std::optional<QDateTime> optionalDate(const std::optional<std::int64_t>& seconds)
{
    if (!seconds)
        return std::nullopt;
    return velvora::dateFromStoredSeconds(*seconds);
}

template <typename T> QVariant bindable(const std::optional<T>& value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

QVariant bindable(const std::optional<std::int64_t>& value)
{
    // The value is cast to qlonglong, so the variant holds that type whichever of long or long
    // long std::int64_t is.
    return value ? QVariant(static_cast<qlonglong>(*value)) : QVariant();
}

QVariant bindable(const std::optional<bool>& value)
{
    // A flag binds as the integer 0 or 1, not as a boolean variant.
    return value ? QVariant(static_cast<qlonglong>(*value ? 1 : 0)) : QVariant();
}

} // namespace

std::int64_t storedSeconds(const QDateTime& date) noexcept
{
    // An invalid date stores as 0; a valid one at -1500 ms gives -1, not -2.
    if (!date.isValid())
        return 0;
    // Integer division cuts toward zero, also before 1970.
    return date.toMSecsSinceEpoch() / 1000;
}

QDateTime dateFromStoredSeconds(std::int64_t seconds)
{
    // Qt::UTC keeps the value in QDateTime's short form: no allocation per date.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

std::optional<QUuid> uuidFromStoredText(const QString& text)
{
    // The canonical form is 36 characters: 32 hex digits and 4 hyphens.
    if (text.size() != 36)
        return std::nullopt;
    // The 32 hex digits in order, read here directly: a library read parses one id per track.
    std::array<std::uint8_t, 16> bytes{};
    int digit = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // Hyphens must sit at 8, 13, 18 and 23; any other character there ends the read.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return std::nullopt;
            continue;
        }
        const int value = hexDigitValue(c);
        if (value < 0)
            return std::nullopt;
        // Digits fill the bytes from the front, an even-numbered digit as the high half: a text
        // starting "3f" gives 0x3f as the first byte. The bytes start zeroed because they are
        // filled by OR.
        bytes[std::size_t(digit / 2)] |= std::uint8_t(digit % 2 == 0 ? value << 4 : value);
        ++digit;
    }
    // fromRfc4122 takes the 16 bytes in big-endian order, which is the order the digits appear in
    // the text.
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

QUuid uuidOrRandom(const QString& text)
{
    if (const std::optional<QUuid> id = uuidFromStoredText(text))
        return *id;
    // Each call with an unreadable text gives a different id.
    return QUuid::createUuid();
}

QString trimmedOfSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Example: "\t a b \n" gives "a b \n", because the trailing line feed stops the trim from the
    // end.
    while (begin < end && isSpaceOrTab(text.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// The key is split into its text and its Camelot value, both NULL without a key; locations keep
// only their local path; tags become one comma-joined text or NULL.
TrackRecord::TrackRecord(const Track& track)
    : id(uuidText(track.id))
    , fileHash(track.fileHash)
    , sourcePath(storedPath(track.sourcePath))
    , sourceType(rawValue(track.sourceType))
    , title(track.title)
    , artist(track.artist)
    , album(track.album)
    , duration(track.duration)
    , bpm(track.bpm)
    , key(track.key ? std::optional(keyString(*track.key)) : std::nullopt)
    , camelot(track.key ? track.key->camelot : std::nullopt)
    , artworkPath(storedPath(track.artworkPath))
    , status(rawValue(track.status))
    , errorMessage(track.errorMessage)
    , createdAt(storedSeconds(track.createdAt))
    , processedAt(optionalSeconds(track.processedAt))
    , comment(track.comment)
    , originalPath(storedPath(track.originalPath))
    , instrumental(track.instrumental)
    , voice(storedRaw(track.voice))
    , mood(storedRaw(track.mood))
    , danceStyle(storedRaw(track.danceStyle))
    , rawBpm(track.rawBPM)
    , appleMusicId(track.appleMusicID)
    , playCount(track.playCount)
    , lastPlayedAt(optionalSeconds(track.lastPlayedAt))
    , loopStart(track.loopStart)
    , loopLength(track.loopLength)
    , energy(track.energy)
    , year(track.year)
    , tags(joinedTags(track.tags))
{
}

Track TrackRecord::toTrack() const
{
    Track track;
    // moveInto() works only on an rvalue, so a copy of the record is moved from and this record
    // stays as it is.
    TrackRecord(*this).moveInto(track);
    return track;
}

void TrackRecord::moveInto(Track& track) &&
{
    // Fields with no column are reset, since `track` may still hold another track's values.
    track.drmProtected = false;
    track.isCloud = false;
    track.musicPersistentID = std::nullopt;
    // An id that is no UUID gets a random one.
    track.id = uuidOrRandom(id);
    track.fileHash = std::move(fileHash);
    track.sourcePath = Location::fromLocalFile(std::move(sourcePath));
    // Any stored text other than "itunes" reads as imported.
    track.sourceType = sourceType == QLatin1StringView("itunes") ? Track::SourceType::itunes
                                                                 : Track::SourceType::imported;
    track.title = std::move(title);
    track.artist = std::move(artist);
    track.album = std::move(album);
    track.duration = duration;
    track.bpm = bpm;
    track.key = parseKey(key, camelot);
    track.artworkPath = locationFromStored(artworkPath);
    // An unknown status text reads as ready.
    track.status
        = fromRawValue<Track::ProcessingStatus>(status).value_or(Track::ProcessingStatus::ready);
    track.errorMessage = std::move(errorMessage);
    // Dates come back in UTC, in whole seconds only.
    track.createdAt = dateFromStoredSeconds(createdAt);
    track.processedAt = optionalDate(processedAt);
    track.comment = std::move(comment);
    track.originalPath = locationFromStored(originalPath);
    track.instrumental = instrumental;
    track.voice = enumFromStored<VoiceGender>(voice);
    track.mood = enumFromStored<Mood>(mood);
    track.danceStyle = enumFromStored<DanceStyle>(danceStyle);
    track.rawBPM = rawBpm;
    track.appleMusicID = std::move(appleMusicId);
    track.playCount = playCount;
    track.lastPlayedAt = optionalDate(lastPlayedAt);
    track.loopStart = loopStart;
    track.loopLength = loopLength;
    track.energy = energy;
    track.year = year;
    track.tags = splitTags(tags);
}

const std::array<QLatin1StringView, TrackRecord::columnCount>& TrackRecord::columnNames()
{
    return columns;
}

const QString& TrackRecord::insertStatement()
{
    // Built on the first call from `columns`: 31 names and 31 placeholders, in the order of
    // values().
    static const QString sql = [] {
        QStringList names;
        QStringList marks;
        for (const QLatin1StringView name : columns) {
            names.append(name);
            marks.append(QStringLiteral("?"));
        }
        return QStringLiteral("INSERT INTO tracks (%1) VALUES (%2)")
            .arg(names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    }();
    return sql;
}

QList<QVariant> TrackRecord::values() const
{
    // Each entry sits at its column's position in `columns`; required fields bind directly,
    // optional ones through bindable(), so an empty optional binds as NULL.
    return {
        id,
        fileHash,
        sourcePath,
        sourceType,
        title,
        bindable(artist),
        bindable(album),
        duration,
        bindable(bpm),
        bindable(key),
        bindable(camelot),
        bindable(artworkPath),
        status,
        bindable(errorMessage),
        static_cast<qlonglong>(createdAt),
        bindable(processedAt),
        bindable(comment),
        bindable(originalPath),
        bindable(instrumental),
        bindable(voice),
        bindable(mood),
        bindable(danceStyle),
        bindable(rawBpm),
        bindable(appleMusicId),
        static_cast<qlonglong>(playCount),
        bindable(lastPlayedAt),
        bindable(loopStart),
        bindable(loopLength),
        bindable(energy),
        bindable(year),
        bindable(tags),
    };
}

TrackRecord::ColumnIndexes TrackRecord::columnIndexes(const DatabaseRow& row)
{
    ColumnIndexes indexes{};
    // Columns are looked up by name, so a result with its columns in another order, or with extra
    // ones, still decodes.
    for (int i = 0; i < columnCount; ++i)
        indexes[i] = row.columnIndex(columns[i]);
    return indexes;
}

TrackRecord TrackRecord::fromRow(const DatabaseRow& row, const ColumnIndexes& c)
{
    TrackRecord r;
    // c[i] is the result position of columns[i], so each index read here must match that array.
    r.id = row.text(c[0]);
    r.fileHash = row.text(c[1]);
    r.sourcePath = row.text(c[2]);
    r.sourceType = row.text(c[3]);
    r.title = row.text(c[4]);
    r.artist = row.optionalText(c[5]);
    r.album = row.optionalText(c[6]);
    r.duration = row.real(c[7]);
    r.bpm = row.optionalReal(c[8]);
    r.key = row.optionalText(c[9]);
    r.camelot = row.optionalText(c[10]);
    r.artworkPath = row.optionalText(c[11]);
    r.status = row.text(c[12]);
    r.errorMessage = row.optionalText(c[13]);
    r.createdAt = row.int64(c[14]);
    r.processedAt = row.optionalInt64(c[15]);
    r.comment = row.optionalText(c[16]);
    r.originalPath = row.optionalText(c[17]);
    r.instrumental = row.optionalBoolean(c[18]);
    r.voice = row.optionalText(c[19]);
    r.mood = row.optionalText(c[20]);
    r.danceStyle = row.optionalText(c[21]);
    r.rawBpm = row.optionalReal(c[22]);
    r.appleMusicId = row.optionalText(c[23]);
    r.playCount = row.int64(c[24]);
    r.lastPlayedAt = row.optionalInt64(c[25]);
    r.loopStart = row.optionalReal(c[26]);
    r.loopLength = row.optionalReal(c[27]);
    r.energy = row.optionalInt64(c[28]);
    r.year = row.optionalInt64(c[29]);
    r.tags = row.optionalText(c[30]);
    return r;
}

TrackRecord TrackRecord::fromRow(const DatabaseRow& row)
{
    // Resolves the positions for this row alone; decoding many rows should resolve once and call
    // the two-argument form.
    return fromRow(row, columnIndexes(row));
}

QString TrackRecord::keyString(const MusicalKey& key)
{
    // Example: root "A" in minor gives "Am", in major "A".
    return key.mode == MusicalKey::Mode::minor ? key.root + u'm' : key.root;
}

std::optional<MusicalKey> TrackRecord::parseKey(
    const std::optional<QString>& key, const std::optional<QString>& camelot)
{
    // An empty text counts as no key as well.
    if (!key || key->isEmpty())
        return std::nullopt;
    MusicalKey parsed;
    if (key->endsWith(u'm')) {
        // Example: "F#m" gives root "F#" in minor.
        parsed.root = key->chopped(1);
        parsed.mode = MusicalKey::Mode::minor;
    } else {
        parsed.root = *key;
        parsed.mode = MusicalKey::Mode::major;
    }
    // The Camelot text is taken as stored, unchecked against the key.
    parsed.camelot = camelot;
    return parsed;
}

std::optional<QString> TrackRecord::joinedTags(const QStringList& tags)
{
    if (tags.isEmpty())
        return std::nullopt;
    // Example: ["house", "deep"] gives "house,deep"; an empty list gives NULL rather than an empty
    // text.
    return tags.join(u',');
}

QStringList TrackRecord::splitTags(const std::optional<QString>& text)
{
    QStringList tags;
    if (!text)
        return tags;
    // Example: " a, ,b" gives ["a", "b"]; NULL gives an empty list.
    for (const QString& piece : text->split(u',')) {
        QString tag = trimmedOfSpacesAndTabs(piece);
        if (!tag.isEmpty())
            tags.append(std::move(tag));
    }
    return tags;
}

} // namespace velvora
