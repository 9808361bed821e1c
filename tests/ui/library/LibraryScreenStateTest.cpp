// The library screen's state without its widgets: how it orders the rows and keeps the marks.

#include "ui/library/LibraryScreenState.h"

#include "library/LibraryCoordinatorFixture.h"

#include <QSignalSpy>

using namespace velvora;
using namespace velvora::test;

namespace {

using Selection = LibraryCoordinator::Selection;

class LibraryScreenStateTest : public LibraryCoordinatorFixture {
protected:
    LibraryScreenState& open()
    {
        state = std::make_unique<LibraryScreenState>(model());
        waitFor(model().load());
        return *state;
    }

    // The rows as the screen would show them on its next turn.
    QStringList shown()
    {
        EXPECT_TRUE(state->rowsOutdated()) << "nothing to update";
        state->updateRows();
        return titles(state->rows());
    }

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
    EXPECT_EQ(shown(), (QStringList{"Alpha", "Bravo", "Delta"}));

    model().setSelection(Selection::playlist(course));
    EXPECT_EQ(shown(), (QStringList{"Bravo", "Delta", "Alpha"}));
    screen.sortBy({TrackColumn::title, Qt::DescendingOrder});
    EXPECT_FALSE(screen.playlistManualOrder());
    EXPECT_EQ(shown(), (QStringList{"Delta", "Bravo", "Alpha"}));

    model().setSelection(Selection::playlist(other));
    EXPECT_TRUE(screen.playlistManualOrder()) << "another section starts in manual order";
    EXPECT_EQ(shown(), (QStringList{"Alpha", "Bravo"}));
    screen.setPlaylistManualOrder(false);
    EXPECT_EQ(shown(), (QStringList{"Bravo", "Alpha"}));
    EXPECT_EQ(titles(screen.sortedTracks()), (QStringList{"Bravo", "Alpha"}));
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
    screen.setMarks({gamma});
    screen.changeMarks({}, {beta});
    EXPECT_EQ(titles(screen.selectedTracks()), (QStringList{"Beta", "Gamma"})) << "table order";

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
