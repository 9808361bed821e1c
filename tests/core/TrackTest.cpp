/*
 * Checks Track's value behaviour without a database: display and sort helpers derived from its
 * optional fields, exact parsing of raw enum names, equality and hashing over every field, and the
 * JSON form of MusicalKey. fullTrack gives a baseline with every optional field set, which the
 * equality test changes one field at a time. The parsing test is a template run for each enum
 * whose cases allCases lists.
 */
#include "core/Track.h"

#include <QJsonDocument>
#include <functional>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

QDateTime at(qint64 seconds)
{
    // UTC from whole seconds, so times built here don't depend on the machine's time zone.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

// Every optional field present, so that a change of any field shows.
Track fullTrack()
{
    Track t;
    t.id = QUuid::fromString(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"));
    t.fileHash = QStringLiteral("ab12");
    t.sourcePath = Location::fromLocalFile(QStringLiteral("/music/a.mp3"));
    t.sourceType = Track::SourceType::itunes;
    t.title = QStringLiteral("Titel");
    t.artist = QStringLiteral("Künstler");
    t.album = QStringLiteral("Album");
    t.duration = 201.5;
    t.bpm = 124.0;
    t.key = MusicalKey{QStringLiteral("A"), MusicalKey::Mode::minor, QStringLiteral("8A")};
    t.artworkPath = Location::fromLocalFile(QStringLiteral("/art/a.jpg"));
    t.status = Track::ProcessingStatus::ready;
    t.errorMessage = QStringLiteral("Fehler");
    t.createdAt = at(1700000000);
    t.processedAt = at(1700000100);
    t.comment = QStringLiteral("Kommentar");
    t.originalPath = Location::fromLocalFile(QStringLiteral("/old/a.mp3"));
    // False rather than absent, so that setting true in the equality test changes a value.
    t.instrumental = false;
    t.voice = VoiceGender::female;
    t.mood = Mood::lebendig;
    t.danceStyle = DanceStyle::discofox;
    t.rawBPM = 62.0;
    t.playCount = 3;
    t.lastPlayedAt = at(1700000200);
    t.loopStart = 30.0;
    t.loopLength = 8.0;
    t.energy = 4;
    t.year = 1999;
    // Two tags, so swapping them in the equality test shows that their order counts.
    t.tags = {QStringLiteral("Kurs"), QStringLiteral("Party")};
    t.drmProtected = true;
    t.appleMusicID = QStringLiteral("1440857781");
    t.isCloud = true;
    t.musicPersistentID = QStringLiteral("00000000000000FF");
    return t;
}

TEST(TrackTest, UuidTextIsUpperCaseWithoutBraces)
{
    const QUuid id = QUuid::fromString(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"));
    // The braces that QUuid::fromString accepts are gone and the hex digits are upper case.
    EXPECT_EQ(uuidText(id), QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
}

TEST(TrackTest, CharacterSummaryNamesVocalsThenMood)
{
    // The vocal part comes first: instrumental true wins over any voice, then the voice, then
    // plain Gesang for instrumental false with no voice; the mood follows after a middle dot, and
    // with none of the three there is no summary.
    struct {
        std::optional<bool> instrumental;
        std::optional<VoiceGender> voice;
        std::optional<Mood> mood;
        std::optional<QString> expected;
    } const cases[] = {
        {true, std::nullopt, Mood::lebendig, QStringLiteral("Instrumental · lebendig")},
        {true, VoiceGender::female, std::nullopt, QStringLiteral("Instrumental")},
        {false, VoiceGender::male, std::nullopt, QStringLiteral("Männl. Gesang")},
        {std::nullopt, VoiceGender::female, Mood::ruhig, QStringLiteral("Weibl. Gesang · ruhig")},
        {false, std::nullopt, std::nullopt, QStringLiteral("Gesang")},
        {std::nullopt, std::nullopt, Mood::rhythmisch, QStringLiteral("rhythmisch")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Track t;
        t.instrumental = c.instrumental;
        t.voice = c.voice;
        t.mood = c.mood;
        EXPECT_EQ(t.characterSummary(), c.expected) << c.expected.value_or("-").toStdString();
        // The sort key is the summary, or an empty string when there is none.
        EXPECT_EQ(t.characterSortKey(), c.expected.value_or(QString()));
    }
}

TEST(TrackTest, SourceLabelPrefersCloudThenDrmThenAppleMusic)
{
    // Priority runs isCloud, then drmProtected, then a present appleMusicID, else Lokal; the last
    // case shows that presence decides, even for an empty ID.
    struct {
        bool isCloud, drmProtected;
        std::optional<QString> appleMusicID;
        const char* expected;
    } const cases[] = {
        {true, true, QStringLiteral("1"), "iCloud"}, {false, true, QStringLiteral("1"), "DRM"},
        {false, false, std::nullopt, "Lokal"},
        {false, false, QString(), "Apple Music"}, // present though empty
    };
    for (const auto& c : cases) {
        Track t;
        t.isCloud = c.isCloud;
        t.drmProtected = c.drmProtected;
        t.appleMusicID = c.appleMusicID;
        EXPECT_EQ(t.sourceLabel(), QString::fromUtf8(c.expected));
    }
}

TEST(TrackTest, SortKeysFallBackWhenAbsent)
{
    // A default Track gives empty text keys, zero for the numeric keys and pending as its status.
    const Track empty;
    EXPECT_EQ(empty.artistSortKey(), QString());
    EXPECT_EQ(empty.commentSortKey(), QString());
    EXPECT_EQ(empty.tagsText(), QString());
    EXPECT_EQ(empty.camelotSortKey(), QString());
    EXPECT_EQ(empty.danceStyleLabel(), QString());
    EXPECT_EQ(empty.bpmSortKey(), 0);
    EXPECT_EQ(empty.energySortKey(), 0);
    EXPECT_EQ(empty.lastPlayedSortKey(), 0);
    EXPECT_EQ(empty.statusText(), QStringLiteral("pending"));

    Track keyed;
    keyed.key = MusicalKey{QStringLiteral("C"), MusicalKey::Mode::major, std::nullopt};
    // A key without a camelot code gives no camelot sort key; root and mode are not used for it.
    EXPECT_EQ(keyed.camelotSortKey(), QString());

    const Track full = fullTrack();
    // Tags are joined with a comma and a space, in their stored order.
    EXPECT_EQ(full.tagsText(), QStringLiteral("Kurs, Party"));
    EXPECT_EQ(full.camelotSortKey(), QStringLiteral("8A"));
    EXPECT_EQ(full.danceStyleLabel(), QStringLiteral("Discofox"));
    // The last play time as seconds since the epoch, 1700000200, the value fullTrack set.
    EXPECT_EQ(full.lastPlayedSortKey(), 1700000200.0);
    EXPECT_EQ(full.yearSortKey(), 1999);
    EXPECT_EQ(full.statusText(), QStringLiteral("ready"));
}

template <typename E> void expectExactParsing()
{
    // For each case of E the raw name must parse back to it, while four near misses must not:
    // first letter capitalised, all upper case, a trailing space and a leading space.
    for (E value : allCases<E>()) {
        const QString raw = rawValue(value);
        EXPECT_EQ(fromRawValue<E>(raw), value) << raw.toStdString();
        QString capitalised = raw;
        // Indexing [0] needs a non-empty raw name, and the capitalised variant only differs from
        // raw when raw starts with a lower-case letter, so this check holds every raw name to that
        // form.
        capitalised[0] = capitalised[0].toUpper();
        for (const QString& variant : {capitalised, raw.toUpper(), raw + u' ', u' ' + raw})
            EXPECT_EQ(fromRawValue<E>(variant), std::nullopt) << variant.toStdString();
    }
    // An empty string names no case.
    EXPECT_EQ(fromRawValue<E>(QString()), std::nullopt);
}

TEST(TrackTest, RawValuesParseOnlyOnExactMatch)
{
    expectExactParsing<Track::SourceType>();
    expectExactParsing<Track::ProcessingStatus>();
    expectExactParsing<MusicalKey::Mode>();
    expectExactParsing<Mood>();
    expectExactParsing<VoiceGender>();
    // Also fixes Mood's cases and their order.
    EXPECT_EQ(allCases<Mood>(), (std::array{Mood::ruhig, Mood::lebendig, Mood::rhythmisch}));
    EXPECT_EQ(fromRawValue<Track::ProcessingStatus>(QStringLiteral("ready")),
        Track::ProcessingStatus::ready);
}

TEST(TrackTest, EveryFieldTakesPartInEqualityAndHash)
{
    const Track base = fullTrack();
    // One change per field of fullTrack; failures name the field by its place in this list,
    // counted from 1.
    const std::function<void(Track&)> changes[] = {
        [](Track& t) { t.id = QUuid::createUuid(); },
        [](Track& t) { t.fileHash.clear(); },
        [](Track& t) { t.sourcePath = Location::fromText(QStringLiteral("applemusic://1")); },
        [](Track& t) { t.sourceType = Track::SourceType::imported; },
        [](Track& t) { t.title += u'!'; },
        [](Track& t) { t.artist.reset(); },
        [](Track& t) { t.album = QString(); }, // empty text is not absence
        [](Track& t) { t.duration = 0; },
        [](Track& t) { t.bpm = 124.5; },
        [](Track& t) { t.key->mode = MusicalKey::Mode::major; },
        [](Track& t) { t.artworkPath.reset(); },
        [](Track& t) { t.status = Track::ProcessingStatus::failed; },
        [](Track& t) { t.errorMessage.reset(); },
        [](Track& t) { t.createdAt = t.createdAt.addSecs(1); },
        [](Track& t) { t.processedAt.reset(); },
        [](Track& t) { t.comment = QStringLiteral("anders"); },
        [](Track& t) { t.originalPath.reset(); },
        [](Track& t) { t.instrumental = true; },
        [](Track& t) { t.voice = VoiceGender::male; },
        [](Track& t) { t.mood = Mood::ruhig; },
        [](Track& t) { t.danceStyle = DanceStyle::bachata; },
        [](Track& t) { t.rawBPM.reset(); },
        [](Track& t) { t.playCount += 1; },
        [](Track& t) { t.lastPlayedAt.reset(); },
        [](Track& t) { t.loopStart = 31.0; },
        [](Track& t) { t.loopLength.reset(); },
        [](Track& t) { t.energy = 0; },
        [](Track& t) { t.year.reset(); },
        [](Track& t) { t.tags.swapItemsAt(0, 1); },
        [](Track& t) { t.drmProtected = false; },
        [](Track& t) { t.appleMusicID.reset(); },
        [](Track& t) { t.isCloud = false; },
        [](Track& t) { t.musicPersistentID.reset(); },
    };
    // Ties the list to 33 changes, so a lambda dropped from the list fails here.
    ASSERT_EQ(std::size(changes), 33u);
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        Track changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "field " << i + 1;
        // Each single change must also change the hash; a collision for any one of them fails the
        // test.
        EXPECT_NE(qHash(changed), qHash(base)) << "field " << i + 1;
    }
}

TEST(TrackTest, EqualTracksHashAlikeIncludingSignedZero)
{
    Track a = fullTrack();
    Track b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));

    // 0.0 and -0.0 compare equal as doubles, so the hash has to treat them alike or equal tracks
    // would hash apart.
    a.duration = 0.0;
    b.duration = -0.0;
    a.loopStart = 0.0;
    b.loopStart = -0.0;
    // The same instant in another time zone is the same time point.
    b.createdAt = a.createdAt.toOffsetFromUtc(3600);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // Seed 7 checks that a non-default seed goes into both hashes the same way.
    EXPECT_EQ(qHash(a, 7), qHash(b, 7));
}

TEST(MusicalKeyTest, KeyedFormRoundTripsAndLeavesOutAbsentCamelot)
{
    const MusicalKey withCode{QStringLiteral("F#"), MusicalKey::Mode::minor, QStringLiteral("11A")};
    const MusicalKey withoutCode{QStringLiteral("C"), MusicalKey::Mode::major, std::nullopt};

    // QJsonObject keeps its keys sorted, so the compact text fixes the key names, their values and
    // their order.
    EXPECT_EQ(QJsonDocument(withCode.toJson()).toJson(QJsonDocument::Compact),
        QByteArray(R"({"camelot":"11A","mode":"minor","root":"F#"})"));
    // An absent camelot leaves the key out instead of writing null.
    EXPECT_FALSE(withoutCode.toJson().contains(QStringLiteral("camelot")));
    EXPECT_EQ(MusicalKey::fromJson(withCode.toJson()), withCode);
    EXPECT_EQ(MusicalKey::fromJson(withoutCode.toJson()), withoutCode);
}

TEST(MusicalKeyTest, KeyedFormRejectsMissingOrUnknownParts)
{
    // A null camelot reads as absent; a missing or null root, a missing mode, a mode that is not
    // the exact lower-case name, a non-string mode or a non-string camelot each reject the whole
    // key.
    struct {
        const char* json;
        std::optional<MusicalKey> expected;
    } const cases[] = {
        {R"({"root":"A","mode":"minor","camelot":null})",
            MusicalKey{QStringLiteral("A"), MusicalKey::Mode::minor, std::nullopt}},
        {R"({"mode":"minor"})", std::nullopt},
        {R"({"root":"A"})", std::nullopt},
        {R"({"root":"A","mode":"Minor"})", std::nullopt},
        {R"({"root":"A","mode":1})", std::nullopt},
        {R"({"root":null,"mode":"major"})", std::nullopt},
        {R"({"root":"A","mode":"major","camelot":8})", std::nullopt},
    };
    for (const auto& c : cases) {
        const QJsonObject object = QJsonDocument::fromJson(c.json).object();
        EXPECT_EQ(MusicalKey::fromJson(object), c.expected) << c.json;
    }
}

TEST(MusicalKeyTest, HashFollowsEquality)
{
    const MusicalKey a{QStringLiteral("A"), MusicalKey::Mode::minor, QStringLiteral("8A")};
    MusicalKey b = a;
    EXPECT_EQ(qHash(a), qHash(b));
    // Only camelot differs, so a hash that ignored camelot would fail this check.
    b.camelot.reset();
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));
    b = a;
    b.mode = MusicalKey::Mode::major;
    // Only mode differs from a.
    EXPECT_NE(qHash(a), qHash(b));
}

} // namespace
