// The library screen's state without its widgets: how it orders the rows and keeps the marks.

#include "ui/library/LibraryScreenState.h"

#include "library/LibraryCoordinatorFixture.h"

#include <QSignalSpy>

using namespace velvora;
using namespace velvora::test;

namespace {

using Selection = LibraryCoordinator::Selection;

// Each test builds its state with open() and reads rows through shown(), which also checks that
// the state had flagged its rows as outdated first.
class LibraryScreenStateTest : public LibraryCoordinatorFixture {
protected:
    LibraryScreenState& open()
    {
        // The state is made before the library read completes, and waitFor blocks until that load
        // is done, so the first shown() sees the rows the read produced.
        state = std::make_unique<LibraryScreenState>(model());
        waitFor(model().load());
        return *state;
    }

    // The rows as the screen would show them on its next turn.
    QStringList shown()
    {
        // A failed check here still updates and returns the rows, so the test goes on and reports
        // the later mismatches too.
        EXPECT_TRUE(state->rowsOutdated()) << "nothing to update";
        state->updateRows();
        return titles(state->rows());
    }

    // This searches the rows from the last update, so shown() must run first; an unknown title
    // fails the test and yields a null QUuid.
    QUuid id(const QString& title) const
    {
        for (const Track& track : state->rows()) {
            if (track.title == title)
                return track.id;
        }
        ADD_FAILURE() << "no row " << title.toStdString();
        return {};
    }

    std::unique_ptr<LibraryScreenState> state;
};

TEST_F(LibraryScreenStateTest, APlaylistKeepsItsStoredOrderUntilTheUserSortsIt)
{
    const Track delta = stored(QStringLiteral("Delta"), QStringLiteral("d"));
    const Track alpha = stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    const Track bravo = stored(QStringLiteral("Bravo"), QStringLiteral("b"));
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), {bravo.id, delta.id, alpha.id});
    const QUuid other = storedPlaylist(QStringLiteral("Zweiter Kurs"), {alpha.id, bravo.id});
    LibraryScreenState& screen = open();
    const QSignalSpy manualOrder(&screen, &LibraryScreenState::manualOrderChanged);
    // With no playlist selected, the whole library shows in ascending title order.
    EXPECT_EQ(shown(), (QStringList{"Alpha", "Bravo", "Delta"}));

    model().setSelection(Selection::playlist(course));
    // The playlist shows its stored order Bravo, Delta, Alpha rather than title order.
    EXPECT_EQ(shown(), (QStringList{"Bravo", "Delta", "Alpha"}));
    // Sorting by a column leaves manual order, so the rows become title descending: Delta, Bravo,
    // Alpha.
    screen.sortBy({TrackColumn::title, Qt::DescendingOrder});
    EXPECT_FALSE(screen.playlistManualOrder());
    EXPECT_EQ(shown(), (QStringList{"Delta", "Bravo", "Alpha"}));

    // Switching to the second playlist restores manual order, so its stored order Alpha, Bravo
    // shows.
    model().setSelection(Selection::playlist(other));
    EXPECT_TRUE(screen.playlistManualOrder()) << "another section starts in manual order";
    EXPECT_EQ(shown(), (QStringList{"Alpha", "Bravo"}));
    // Leaving manual order applies the sort chosen earlier, title descending, so Bravo comes
    // before Alpha.
    screen.setPlaylistManualOrder(false);
    EXPECT_EQ(shown(), (QStringList{"Bravo", "Alpha"}));
    EXPECT_EQ(titles(screen.sortedTracks()), (QStringList{"Bravo", "Alpha"}));
    // The four changes are two playlist switches, the sort, and leaving manual order.
    EXPECT_EQ(manualOrder.count(), 4) << "each change of section or order tells the header bar";
}

TEST_F(LibraryScreenStateTest, MarksOutliveTheRowsASearchHidesAndSpanARightClickOnAMarkedRow)
{
    for (const char* title : {"Alpha", "Beta", "Gamma"})
        service.libraryTracks.push_back(memoryTrack(QString::fromUtf8(title)));
    LibraryScreenState& screen = open();
    shown();
    const QUuid alpha = id(QStringLiteral("Alpha"));
    const QUuid beta = id(QStringLiteral("Beta"));
    const QUuid gamma = id(QStringLiteral("Gamma"));
    // setMarks replaces the marks with Gamma; changeMarks, with an empty first set and Beta in the
    // second, keeps Gamma and adds Beta.
    screen.setMarks({gamma});
    screen.changeMarks({}, {beta});
    EXPECT_EQ(titles(screen.selectedTracks()), (QStringList{"Beta", "Gamma"})) << "table order";

    // Only Gamma contains "mm", so Alpha and Beta are hidden; Beta keeps its mark, but
    // selectedTracks lists only shown rows.
    model().setSearchText(QStringLiteral("mm"));
    EXPECT_EQ(shown(), QStringList{"Gamma"});
    EXPECT_EQ(titles(screen.selectedTracks()), QStringList{"Gamma"});
    EXPECT_EQ(screen.contextMenuIDs(0), (QSet<QUuid>{beta, gamma})) << "also the hidden mark";

    model().setSearchText(QString());
    EXPECT_EQ(shown(), (QStringList{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(titles(screen.selectedTracks()), (QStringList{"Beta", "Gamma"}));
    const struct {
        int row;
        QSet<QUuid> ids;
    } rightClicks[] = {{0, {alpha}}, {2, {beta, gamma}}, {3, {}}, {-1, {}}};
    for (const auto& c : rightClicks)
        EXPECT_EQ(screen.contextMenuIDs(c.row), c.ids) << "row " << c.row;
}

} // namespace

// A large library's first sort by a text column waits for keys that workers make; the rows then
// come in the table's German order, numbers by their value, also for a column chosen later. A
// change of the library while the keys are made asks for them again.
TEST_F(LibraryScreenStateTest, ALargeLibrarysSortKeysAreMadeOnWorkersBeforeTheRowsAreOrdered)
{
    // Ten tracks above the threshold make the library count as large, so its keys are made on
    // workers.
    constexpr int count = static_cast<int>(LibrarySortKeys::manyTracks) + 10;
    std::vector<Track> read;
    for (int i = 0; i < count; ++i) {
        // Titles count down from count to 1, so title order differs from read order; even rows get
        // the umlaut artist.
        Track song = memoryTrack(QStringLiteral("Lied %1").arg(count - i),
            i % 2 == 0 ? QStringLiteral("Ärzte") : QStringLiteral("Zebra"));
        song.sourcePath = Location::fromLocalFile(QStringLiteral("/m/%1.mp3").arg(i));
        read.push_back(std::move(song));
    }
    // Renaming the last track, "Lied 1", leaves "Lied 2" as the lowest number, so the expected
    // rows are älter, Lied 2, Lied 3.
    read.back().title = QStringLiteral("älter");
    service.libraryTracks = read;
    LibraryScreenState& screen = open();
    const QSignalSpy ready(&screen, &LibraryScreenState::sortKeysReady);

    ASSERT_TRUE(screen.waitsForSortKeys());
    // The library changes before the keys are in place: they are dropped, and asked for anew.
    waitFor(model().load());
    ASSERT_TRUE(runUntil([&] { return ready.size() >= 1; }));
    ASSERT_TRUE(screen.waitsForSortKeys());
    ASSERT_TRUE(runUntil([&] { return ready.size() >= 2; }));
    EXPECT_FALSE(screen.waitsForSortKeys());
    const QStringList rows = shown();
    // Only rowCap rows are shown, though the library holds more tracks.
    ASSERT_EQ(rows.size(), LibraryScreenState::rowCap);
    EXPECT_EQ(rows.mid(0, 3), (QStringList{"älter", "Lied 2", "Lied 3"}));

    // The artist column needs its own keys, so the state waits for the workers again.
    screen.sortBy({TrackColumn::artist, Qt::DescendingOrder});
    ASSERT_TRUE(screen.waitsForSortKeys());
    ASSERT_TRUE(runUntil([&] { return ready.size() >= 3; }));
    EXPECT_FALSE(screen.waitsForSortKeys());
    screen.updateRows();
    EXPECT_EQ(screen.rows().first().artist, QStringLiteral("Zebra"));
    // Because the last shown row is also Zebra, the cap falls within the Zebra tracks.
    EXPECT_EQ(screen.rows().last().artist, QStringLiteral("Zebra"));
}
