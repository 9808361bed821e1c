#include "ui/library/TrackSorting.h"

#include "support/HeldPool.h"

#include <functional>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

Track track(const QString& title, const std::function<void(Track&)>& edit = {})
{
    Track t;
    t.id = QUuid::createUuid();
    t.title = title;
    if (edit)
        edit(t);
    return t;
}

QStringList titles(const QList<Track>& tracks)
{
    QStringList result;
    for (const Track& t : tracks)
        result << t.title;
    return result;
}

} // namespace

TEST(TrackSortingTest, EachColumnSortsByItsValueNotByItsText)
{
    using S = Track::ProcessingStatus;
    const struct {
        const char* name;
        QList<Track> section;
        TrackSortOrder order;
        QStringList expected;
    } cases[] = {
        {"a missing BPM sorts as 0, before every BPM",
            {track("120", [](Track& t) { t.bpm = 120; }), track("none"),
                track("90.5", [](Track& t) { t.bpm = 90.5; }),
                track("zero", [](Track& t) { t.bpm = 0; })},
            {TrackColumn::bpm, Qt::AscendingOrder}, {"none", "zero", "90.5", "120"}},
        {"fractions of the BPM count although both cells show 127",
            {track("127.4", [](Track& t) { t.bpm = 127.4; }),
                track("127.2", [](Track& t) { t.bpm = 127.2; })},
            {TrackColumn::bpm, Qt::AscendingOrder}, {"127.2", "127.4"}},
        {"the stored status, not the badge",
            {track("ready", [](Track& t) { t.status = S::ready; }),
                track("failed", [](Track& t) { t.status = S::failed; }),
                track("processing", [](Track& t) { t.status = S::processing; }),
                track("pending", [](Track& t) { t.status = S::pending; })},
            {TrackColumn::status, Qt::AscendingOrder},
            {"failed", "pending", "processing", "ready"}},
        {"tags in their stored order",
            {track("b-a",
                 [](Track& t) {
                     t.tags = {"b", "a"};
                 }),
                track("a-c",
                    [](Track& t) {
                        t.tags = {"a", "c"};
                    }),
                track("none")},
            {TrackColumn::tags, Qt::AscendingOrder}, {"none", "a-c", "b-a"}},
        {"a missing artist sorts as the empty text",
            {track("Zed", [](Track& t) { t.artist = "Zed"; }), track("none"),
                track("Abe", [](Track& t) { t.artist = "Abe"; })},
            {TrackColumn::artist, Qt::AscendingOrder}, {"none", "Abe", "Zed"}},
        {"equal values keep the section's order, also descending",
            {track("1", [](Track& t) { t.energy = 3; }), track("2", [](Track& t) { t.energy = 5; }),
                track("3", [](Track& t) { t.energy = 3; }),
                track("4", [](Track& t) { t.energy = 5; })},
            {TrackColumn::energy, Qt::DescendingOrder}, {"2", "4", "1", "3"}},
        {"the controls column sorts nothing", {track("b"), track("a")},
            {TrackColumn::controls, Qt::DescendingOrder}, {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(titles(sortedTracks(c.section, c.order)), c.expected);
        // Taking only the first rows gives the same rows a full sort starts with.
        EXPECT_EQ(titles(sortedTracks(c.section, c.order, 2)), c.expected.first(2));
    }
}

TEST(TrackSortingTest, TextsSortAsAGermanReaderExpects)
{
    // Letter case ignored, umlauts and accents beside their letter, numbers by value; texts that
    // compare equal ("song 9", "Song 9") keep the section's order in both directions.
    const QList<Track> section{track("Zebra"), track("song 9"), track("Éclair"), track("Song 10"),
        track("Äpfel"), track("Song 9"), track("apfel")};
    const struct {
        Qt::SortOrder order;
        QStringList expected;
    } cases[] = {
        {Qt::AscendingOrder, {"apfel", "Äpfel", "Éclair", "song 9", "Song 9", "Song 10", "Zebra"}},
        {Qt::DescendingOrder, {"Zebra", "Song 10", "song 9", "Song 9", "Éclair", "Äpfel", "apfel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        EXPECT_EQ(titles(sortedTracks(section, {TrackColumn::title, c.order})), c.expected);
        EXPECT_EQ(
            titles(sortedTracks(section, {TrackColumn::title, c.order}, 3)), c.expected.first(3));
    }
    // Every text column compares the same way, here the artists.
    QList<Track> byArtist;
    for (const Track& t : section)
        byArtist.append(track(t.title, [&](Track& a) { a.artist = t.title; }));
    EXPECT_EQ(titles(sortedTracks(byArtist, {TrackColumn::artist, Qt::AscendingOrder})),
        cases[0].expected);
}

TEST(TrackSortingTest, KeptKeysFollowChangedTexts)
{
    // One store of keys serves every sort of the screen: a title that changed between two sorts
    // sorts by its new text.
    TextSortKeys keys;
    Track a = track("Banane");
    Track b = track("Apfel");
    const QList<const Track*> rows{&a, &b};
    const TrackSortOrder byTitle{TrackColumn::title, Qt::AscendingOrder};
    EXPECT_EQ(sortedPositions(rows, byTitle, -1, keys), (std::vector<qsizetype>{1, 0}));
    b.title = QStringLiteral("Zitrone");
    EXPECT_EQ(sortedPositions(rows, byTitle, -1, keys), (std::vector<qsizetype>{0, 1}));
}

TEST(TrackSortingTest, ALargeSectionSortsTheSameWithItsKeysMadeAtOnce)
{
    // Thousands of new texts get their keys on several threads; the order is the collation's.
    QList<Track> section;
    QStringList expected;
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) {
        const int n = (i * 7919) % count; // every number once, out of order
        section.append(track(QStringLiteral("%1 %2").arg(n % 2 ? "song" : "Song").arg(n)));
    }
    for (int n = 0; n < count; ++n)
        expected.append(QStringLiteral("%1 %2").arg(n % 2 ? "song" : "Song").arg(n));
    // Also when no worker is free, as on a busy machine: the sorting thread then makes every key.
    for (const bool poolHeld : {false, true}) {
        SCOPED_TRACE(poolHeld);
        test::HeldPool held(poolHeld);
        EXPECT_EQ(
            titles(sortedTracks(section, {TrackColumn::title, Qt::AscendingOrder})), expected);
    }
}
