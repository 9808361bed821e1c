/*
 * Tests the conversion between Track and TrackRecord, the stored form of a track. A TrackRecord
 * built from a Track encodes it into plain texts, whole seconds and integers, and toTrack decodes
 * it back; fromRow, values and columnNames turn a record into a database row and back again. The
 * tests cover the full round trip, how times are cut, key and tag text, fallbacks for unknown
 * texts and bad ids, and the decode errors raised for required columns that are missing or hold
 * the wrong type.
 */
#include "core/TrackRecord.h"

#include "platform/db/DatabaseError.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// The time zone is fixed at UTC, so the resulting QDateTime values compare the same on any
// machine.
QDateTime atMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
}

// Every stored field is set to a value other than its default, so a field that the round trip
// drops changes the result.
Track fullTrack()
{
    Track t;
    t.id = QUuid::createUuid();
    t.fileHash = QStringLiteral("abc123");
    t.sourcePath = Location::fromLocalFile(QStringLiteral("/music/ä b#%20.mp3"));
    t.sourceType = Track::SourceType::itunes;
    t.title = QStringLiteral("Titel");
    t.artist = QStringLiteral("Künstler");
    // An empty album, as opposed to none at all, has to survive the round trip.
    t.album = QStringLiteral("");
    t.duration = 215.25;
    t.bpm = 124.5;
    t.key = MusicalKey{QStringLiteral("A"), MusicalKey::Mode::minor, QStringLiteral("8A")};
    t.artworkPath = Location::fromLocalFile(QStringLiteral("/art/cover.jpg"));
    t.status = Track::ProcessingStatus::failed;
    t.errorMessage = QStringLiteral("kaputt");
    t.createdAt = atMs(1'700'000'000'000);
    t.processedAt = atMs(1'700'000'100'000);
    t.comment = QStringLiteral("gut");
    t.originalPath = Location::fromLocalFile(QStringLiteral("/old/x.mp3"));
    t.instrumental = false;
    t.voice = VoiceGender::female;
    t.mood = Mood::lebendig;
    t.danceStyle = DanceStyle::chaChaCha;
    t.rawBPM = 62.25;
    t.appleMusicID = QStringLiteral("1440857781");
    t.playCount = 7;
    t.lastPlayedAt = atMs(1'700'000'200'000);
    t.loopStart = 12.5;
    t.loopLength = 8;
    t.energy = 4;
    t.year = 1999;
    t.tags = {QStringLiteral("Latin"), QStringLiteral("Kurs 2")};
    return t;
}

} // namespace

TEST(TrackRecordTest, RoundTripKeepsEveryStoredField)
{
    Track original = fullTrack();
    original.drmProtected = true;
    original.isCloud = true;
    original.musicPersistentID = QStringLiteral("00000000000000FF");

    const Track back = TrackRecord(original).toTrack();
    Track expected = fullTrack(); // the three fields that are never stored come back cleared
    // The id is copied over because each fullTrack call creates a new UUID.
    expected.id = original.id;
    EXPECT_EQ(back, expected);
}

TEST(TrackRecordTest, TimesAreCutTowardZeroToWholeSeconds)
{
    struct Case {
        qint64 ms;
        std::int64_t seconds;
    };
    // The cut goes toward zero, not down: -1500 ms gives -1 and -999 ms gives 0, where flooring
    // would give -2 and -1.
    for (const Case c : {Case{900, 0}, Case{1900, 1}, Case{-1500, -1}, Case{-999, 0}}) {
        Track t = fullTrack();
        t.createdAt = atMs(c.ms);
        t.lastPlayedAt = atMs(c.ms);
        const TrackRecord record(t);
        EXPECT_EQ(record.createdAt, c.seconds) << c.ms;
        EXPECT_EQ(record.lastPlayedAt, c.seconds) << c.ms;
        // Reading back turns the whole seconds into milliseconds again, for example 1900 ms
        // becomes 1000 ms.
        EXPECT_EQ(record.toTrack().createdAt, atMs(c.seconds * 1000)) << c.ms;
    }
}

TEST(TrackRecordTest, KeysAreStoredAsRootWithMinorSuffix)
{
    using Mode = MusicalKey::Mode;
    struct Case {
        std::optional<MusicalKey> key;
        std::optional<QString> text;
        std::optional<QString> camelot;
        std::optional<MusicalKey> readBack;
    };
    // The key text is the root followed by "m" for minor, and the camelot code goes into its own
    // column.
    const MusicalKey aMinor{"A", Mode::minor, QStringLiteral("8A")};
    const MusicalKey fSharp{"F#", Mode::major, std::nullopt};
    // With an empty root, minor is stored as "m" and reads back as a key, while major is stored as
    // "" and reads back as no key, even though its camelot code is kept.
    const Case cases[] = {
        {aMinor, QStringLiteral("Am"), QStringLiteral("8A"), aMinor},
        {fSharp, QStringLiteral("F#"), std::nullopt, fSharp},
        {MusicalKey{"", Mode::minor, std::nullopt}, QStringLiteral("m"), std::nullopt,
            MusicalKey{"", Mode::minor, std::nullopt}},
        {MusicalKey{"", Mode::major, QStringLiteral("1B")}, QStringLiteral(""),
            QStringLiteral("1B"), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Track t = fullTrack();
        t.key = c.key;
        const TrackRecord record(t);
        EXPECT_EQ(record.key, c.text);
        EXPECT_EQ(record.camelot, c.camelot);
        EXPECT_EQ(record.toTrack().key, c.readBack) << c.text.value_or("NULL").toStdString();
    }
    // Without key text there is no key, whatever the camelot column holds.
    EXPECT_EQ(TrackRecord::parseKey(std::nullopt, QStringLiteral("8A")), std::nullopt);
}

TEST(TrackRecordTest, TagsAreJoinedAndSplitWithoutTrimmingLineBreaks)
{
    struct Case {
        std::optional<QString> stored;
        QStringList tags;
    };
    // Tags are split on commas, trimmed of spaces, tabs, no-break spaces and em spaces, and
    // dropped when empty, but a line break at the edge of a tag is kept: "x\n" stays as it is.
    const Case cases[] = {
        {std::nullopt, {}},
        {QStringLiteral(""), {}},
        {QStringLiteral(" a ,, b\t,   ,c"), {"a", "b", "c"}},
        {QStringLiteral("x\n, \u00A0y\u2003"), {"x\n", "y"}},
        {QStringLiteral("Salsa,Kurs 2"), {"Salsa", "Kurs 2"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrackRecord::splitTags(c.stored), c.tags)
            << c.stored.value_or("NULL").toStdString();

    // An empty list is stored as no value rather than as an empty string.
    EXPECT_EQ(TrackRecord::joinedTags({}), std::nullopt);
    // Joining adds no separator space and keeps the leading space of " b".
    EXPECT_EQ(TrackRecord::joinedTags({"a", " b", "c"}), QStringLiteral("a, b,c"));
    // A tag holding a comma is stored as it is and comes back as two.
    Track t = fullTrack();
    t.tags = {QStringLiteral("Cha,Cha")};
    EXPECT_EQ(TrackRecord(t).toTrack().tags, (QStringList{"Cha", "Cha"}));
}

TEST(TrackRecordTest, UnreadableTextsTakeTheirFallbacks)
{
    TrackRecord r(fullTrack());
    struct Case {
        QString text;
        Track::SourceType source;
        Track::ProcessingStatus status;
    };
    using S = Track::SourceType;
    using P = Track::ProcessingStatus;
    // Both texts are matched exactly, case included, so "iTunes" falls back to imported and
    // "Failed" falls back to ready, while "pending" is recognised.
    for (const Case& c :
        {Case{"itunes", S::itunes, P::ready}, Case{"imported", S::imported, P::ready},
            Case{"", S::imported, P::ready}, Case{"iTunes", S::imported, P::ready},
            Case{"pending", S::imported, P::pending}, Case{"Failed", S::imported, P::ready}}) {
        r.sourceType = c.text;
        r.status = c.text;
        const Track t = r.toTrack();
        EXPECT_EQ(t.sourceType, c.source) << c.text.toStdString();
        EXPECT_EQ(t.status, c.status) << c.text.toStdString();
    }
    r.mood = QStringLiteral("Ruhig");
    // The trailing space is not trimmed, so "male " is not recognised, and each of these three
    // unknown texts gives no value.
    r.voice = QStringLiteral("male ");
    r.danceStyle = QStringLiteral("Salsa");
    const Track t = r.toTrack();
    EXPECT_EQ(t.mood, std::nullopt);
    EXPECT_EQ(t.voice, std::nullopt);
    EXPECT_EQ(t.danceStyle, std::nullopt);
}

TEST(TrackRecordTest, IdTextMustBeACanonicalUuid)
{
    const QUuid id = QUuid::createUuid();
    EXPECT_EQ(uuidFromStoredText(uuidText(id)), id);
    // Lower-case text is accepted, while the braced form from QUuid::toString, empty text and a
    // character replaced by 'x' are rejected.
    EXPECT_EQ(uuidFromStoredText(uuidText(id).toLower()), id);
    for (const QString& bad :
        {id.toString(), QStringLiteral("kein-uuid"), QString(), uuidText(id).replace(8, 1, u'x')}) {
        EXPECT_EQ(uuidFromStoredText(bad), std::nullopt) << bad.toStdString();
    }
    TrackRecord r(fullTrack());
    // An id that cannot be read gives a new non-null UUID on every toTrack call, so two calls
    // never agree.
    r.id = QStringLiteral("damaged");
    const QUuid first = r.toTrack().id;
    EXPECT_FALSE(first.isNull());
    EXPECT_NE(first, r.toTrack().id);
}

TEST(TrackRecordTest, DecodingChecksRequiredColumnsAndTypes)
{
    const TrackRecord record(fullTrack());
    // The column names are shared, because DatabaseRow takes them through a shared pointer.
    auto names = std::make_shared<QStringList>();
    for (const auto name : TrackRecord::columnNames())
        names->append(name);
    const QList<QVariant> values = record.values();
    // An undamaged row decodes back to the same record, so each failure below comes from the one
    // damaged column alone.
    EXPECT_EQ(TrackRecord::fromRow(DatabaseRow(names, values)), record);

    struct Case {
        const char* column;
        QVariant value;
    };
    const Case broken[] = {
        {"title", QVariant()},
        {"created_at", QVariant()},
        {"duration", QStringLiteral("abc")},
        {"bpm", QStringLiteral("fast")},
        {"energy", 2.5},
        {"instrumental", QStringLiteral("yes")},
    };
    // Each case damages one column in its own copy: null in a required column, text where a number
    // is expected, 2.5 for an integer, and "yes" for a flag.
    for (const Case& c : broken) {
        QList<QVariant> damaged = values;
        damaged[names->indexOf(QString::fromLatin1(c.column))] = c.value;
        try {
            (void)TrackRecord::fromRow(DatabaseRow(names, damaged));
            // If fromRow returns normally, the column counts as accepted, which fails the test;
            // any exception other than DatabaseError fails the test too.
            ADD_FAILURE() << c.column << " accepted";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.kind(), DatabaseError::Kind::decode) << c.column;
        }
    }
}
