/*
 * Checks DuplicateFinder's matching and ranking. normalizeForMatching folds text to a comparison
 * form, and duplicateKey builds a key from the folded title and artist. keepScore and
 * duplicateNote rate one copy and describe it. findDuplicates takes the tracks with their keys in
 * the same order and returns groups of two or more copies, with the best copy first and kept and
 * the others marked for removal. sortGroupsByLabel orders the groups by label.
 */
#include "library/DuplicateFinder.h"

#include <gtest/gtest.h>

using namespace velvora;

namespace {

// Each call draws a fresh UUID, so tracks with equal titles are still distinct entries.
Track track(const QString& title, const std::optional<QString>& artist)
{
    Track t;
    t.id = QUuid::createUuid();
    t.title = title;
    t.artist = artist;
    return t;
}

// Covers a combining acute after "e", a no-break space, ß becoming "ss", and whitespace-only or
// null input becoming an empty string.
TEST(DuplicateFinderTest, NormalisingFoldsCaseAccentsAndWhiteSpace)
{
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {QStringLiteral("  Café\tdel  Mar\n"), QStringLiteral("cafe del mar")},
        {QStringLiteral("CAFE DEL MAR"), QStringLiteral("cafe del mar")},
        {QStringLiteral("Cafe\u0301 del\u00A0Mar"), QStringLiteral("cafe del mar")},
        {QStringLiteral("Straße"), QStringLiteral("strasse")},
        {QStringLiteral("Ñandú"), QStringLiteral("nandu")},
        {QStringLiteral(" \t\r\n "), QString()},
        {QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DuplicateFinder::normalizeForMatching(c.text), c.expected)
            << c.text.toStdString();
}

// "a|b"+"|"+"c" and "a"+"|"+"b|c" give the same text, so the separator is "|" and is not escaped
// inside fields. A missing artist and a blank one give the same key.
TEST(DuplicateFinderTest, KeysJoinTitleAndArtistWithoutEscaping)
{
    EXPECT_EQ(DuplicateFinder::duplicateKey(track(QStringLiteral("A|B"), QStringLiteral("C"))),
        DuplicateFinder::duplicateKey(track(QStringLiteral("A"), QStringLiteral("B|C"))));
    EXPECT_EQ(DuplicateFinder::duplicateKey(track(QStringLiteral("Solo"), std::nullopt)),
        DuplicateFinder::duplicateKey(track(QStringLiteral("solo "), QStringLiteral("  "))));
}

// From the cases: a local copy scores 1000, stems add 10000, and each play adds 1, capped at 999.
// An Apple Music entry scores 100 instead of 1000, and DRM subtracts 100000. A DRM copy gets no
// local bonus: 3 plays give -100000+3 = -99997. The note joins its parts with " · ", omits zero
// plays, and shows "Apple Music" rather than "DRM" when both apply.
TEST(DuplicateFinderTest, ScoresAndNotes)
{
    const struct {
        bool drm;
        bool apple;
        bool stems;
        std::int64_t plays;
        std::int64_t score;
        QString note;
    } cases[] = {
        {false, false, true, 5, 11005, QStringLiteral("Stems · Lokal · 5× gespielt")},
        {true, false, false, 3, -99997, QStringLiteral("DRM · 3× gespielt")},
        {false, true, false, 2000, 1099, QStringLiteral("Apple Music · 2000× gespielt")},
        {true, true, false, 0, -99900, QStringLiteral("Apple Music")},
        {false, false, false, 0, 1000, QStringLiteral("Lokal")},
    };
    for (const auto& c : cases) {
        Track t = track(QStringLiteral("T"), std::nullopt);
        t.drmProtected = c.drm;
        if (c.apple)
            t.appleMusicID = QStringLiteral("1");
        t.playCount = c.plays;
        EXPECT_EQ(DuplicateFinder::keepScore(t, c.stems), c.score) << c.score;
        EXPECT_EQ(DuplicateFinder::duplicateNote(t, c.stems), c.note) << c.score;
    }
}

// Single has no partner, so it forms no group. aFirst and aSecond tie at 1000, and the earlier one
// comes first and is kept. Labels keep a member's own spelling ("ZETA — band"), not the folded
// key.
TEST(DuplicateFinderTest, GroupsKeepTheBestFirstAndSortByLabel)
{
    Track zLocal = track(QStringLiteral("Zeta"), QStringLiteral("Band"));
    Track zApple = track(QStringLiteral("ZETA"), QStringLiteral("band"));
    zApple.appleMusicID = QStringLiteral("1");
    zApple.playCount = 899 + 1000; // capped at 999: 900 over the local copy's 0 is only a tie
    Track aFirst = track(QStringLiteral("alpha"), std::nullopt);
    Track aSecond = track(QStringLiteral("Alpha "), QString());
    Track cloud = track(QStringLiteral("alpha"), std::nullopt);
    cloud.isCloud = true;
    Track single = track(QStringLiteral("Single"), std::nullopt);
    const QList<Track> tracks{zApple, zLocal, aFirst, cloud, aSecond, single};
    QStringList keys;
    for (const Track& t : tracks)
        keys.append(DuplicateFinder::duplicateKey(t));

    // The keys list is parallel to tracks: index i holds the key of track i.
    const DuplicateReport report = DuplicateFinder::findDuplicates(TrackList(tracks), keys, {});
    ASSERT_EQ(report.groups.size(), 2);
    EXPECT_EQ(report.groups.at(0).label, QStringLiteral("alpha"));
    EXPECT_EQ(report.groups.at(1).label, QStringLiteral("ZETA — band"));
    const QList<DuplicateEntry>& alpha = report.groups.at(0).entries;
    ASSERT_EQ(alpha.size(), 2); // the iCloud-only copy is never offered
    EXPECT_EQ(alpha.at(0).track.id, aFirst.id);
    EXPECT_FALSE(alpha.at(0).remove);
    EXPECT_TRUE(alpha.at(1).remove);
    // 1000 + 0 against 100 + 999: the Apple Music copy wins by one point.
    EXPECT_EQ(report.groups.at(1).entries.at(0).track.id, zApple.id);

    // Labels compare without regard to case, since "alpha" sorts before "ZETA". When labels differ
    // only in case, "A" comes before "a".
    QList<DuplicateGroup> groups{{QUuid::createUuid(), QStringLiteral("b"), {}},
        {QUuid::createUuid(), QStringLiteral("A"), {}},
        {QUuid::createUuid(), QStringLiteral("a"), {}}};
    DuplicateFinder::sortGroupsByLabel(groups);
    EXPECT_EQ(groups.at(0).label, QStringLiteral("A"));
    EXPECT_EQ(groups.at(1).label, QStringLiteral("a"));
    EXPECT_EQ(groups.at(2).label, QStringLiteral("b"));
}

} // namespace
