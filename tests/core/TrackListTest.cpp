#include "core/TrackList.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

Track titled(int i)
{
    Track t;
    t.id = QUuid::createUuid();
    t.title = QStringLiteral("Lied %1").arg(i);
    return t;
}

TrackList numbered(int count)
{
    TrackList tracks;
    for (int i = 0; i < count; ++i)
        tracks.append(titled(i));
    return tracks;
}

QStringList titles(const TrackList& tracks)
{
    QStringList result;
    for (const Track& track : tracks)
        result.append(track.title);
    return result;
}

// Every position read by index, by iteration and by address agrees.
void expectConsistent(const TrackList& tracks)
{
    const TrackList::Positions positions = tracks.positions();
    qsizetype i = 0;
    for (const Track& track : tracks) {
        ASSERT_LT(i, tracks.size());
        EXPECT_EQ(&tracks.at(i), &track) << i;
        EXPECT_EQ(positions.of(&track), i);
        ++i;
    }
    EXPECT_EQ(i, tracks.size());
}

} // namespace

// A change of one track in a list that a copy shares leaves the copy as it was and copies that
// track's part alone: the copy still shares the rest, track for track at the same address.
TEST(TrackListTest, AChangeWhileACopySharesTheListCopiesOnlyThePartOfTheChangedTrack)
{
    TrackList tracks = numbered(2000);
    const TrackList copy = tracks;
    EXPECT_TRUE(tracks.isSameCopy(copy));

    tracks.edit(1500).title = QStringLiteral("Neu");

    EXPECT_FALSE(tracks.isSameCopy(copy));
    EXPECT_EQ(copy.at(1500).title, QStringLiteral("Lied 1500"));
    EXPECT_EQ(tracks.at(1500).title, QStringLiteral("Neu"));
    qsizetype shared = 0;
    for (qsizetype i = 0; i < tracks.size(); ++i)
        shared += &tracks.at(i) == &copy.at(i) ? 1 : 0;
    EXPECT_GE(shared, 2000 - 256);
    EXPECT_LT(shared, 2000);
}

TEST(TrackListTest, RemovalsAndAppendsKeepTheOrderAndEveryPosition)
{
    TrackList tracks = numbered(700);
    tracks.removeAt(10); // inside the first part
    tracks.removeAt(0);
    EXPECT_EQ(tracks.removeIf([](const Track& t) { return t.title.endsWith(u'7'); }), 70);
    for (int i = 700; i < 1000; ++i)
        tracks.append(titled(i));
    // A whole part emptied goes.
    tracks.removeIf([](const Track& t) { return t.title.mid(5).toInt() < 300; });

    QStringList expected;
    for (int i = 300; i < 1000; ++i) {
        if (i >= 700 || i % 10 != 7)
            expected.append(QStringLiteral("Lied %1").arg(i));
    }
    EXPECT_EQ(titles(tracks), expected);
    expectConsistent(tracks);
    EXPECT_EQ(tracks.first().title, QStringLiteral("Lied 300"));
    EXPECT_EQ(tracks.last().title, QStringLiteral("Lied 999"));
    EXPECT_EQ(tracks.toList().size(), tracks.size());
}

TEST(TrackListTest, AnAddressOutsideTheListHasNoPosition)
{
    const TrackList tracks = numbered(300);
    const Track elsewhere = titled(0);
    EXPECT_EQ(tracks.positions().of(&elsewhere), -1);
    EXPECT_EQ(TrackList().positions().of(&elsewhere), -1);
    expectConsistent(TrackList());
}
