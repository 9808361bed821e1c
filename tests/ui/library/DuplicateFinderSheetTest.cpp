/*
 * Tests the sheet that lists groups of duplicate tracks. Each entry, addressed as (group, entry),
 * has a check box that marks it for removal, and an unmarked entry shows the keep badge. `copies`
 * stores copies whose play counts fall with their index, so entry 0 comes up unmarked and the rest
 * come up marked. The count label and the remove button count only marks in groups that keep at
 * least one entry. Removal is asynchronous and ends with `playlistsChanged`; cancel clears only
 * the report the sheet was opened on.
 */
#include "ui/library/DuplicateFinderSheet.h"

#include "library/LibraryCoordinatorFixture.h"
#include "support/EventLoop.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace velvora;
using namespace velvora::test;

namespace {

class DuplicateFinderSheetTest : public LibraryCoordinatorFixture {
protected:
    // Stored copies of one song; the most played one is the keeper.
    QList<Track> copies(const QString& title, int count)
    {
        // With count 3, the play counts are 3, 2 and 1, so copy 0 is the most played. All copies
        // share the title and the artist "Band".
        QList<Track> made;
        for (int i = 0; i < count; ++i) {
            Track track = makeTrack(title, title + QString::number(i), 1000 - i);
            track.artist = QStringLiteral("Band");
            track.playCount = count - i;
            made.append(repository->save(track));
        }
        return made;
    }

    DuplicateFinderSheet& open()
    {
        // The duplicate report has to exist before the sheet is built on the coordinator.
        model().findDuplicates();
        sheet = std::make_unique<DuplicateFinderSheet>(model());
        sheet->show();
        return *sheet;
    }

    static void click(QAbstractButton* button)
    {
        // A failed ASSERT here ends only this helper. The click lands 6 px from the left edge at
        // mid-height.
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }

    // Waits for the end of the model's removal (it reloads the playlists last).
    void waitForRemoval(QSignalSpy& reloaded)
    {
        ASSERT_TRUE(runUntil([&] { return !reloaded.isEmpty(); }));
    }

    std::unique_ptr<DuplicateFinderSheet> sheet;
};

TEST_F(DuplicateFinderSheetTest, MarksAndCountsFollowTheCheckBoxesAndRemovalDeletesTheMarked)
{
    const QList<Track> song = copies(QStringLiteral("Song"), 3);
    DuplicateFinderSheet& s = open();

    ASSERT_NE(s.entryToggle(0, 2), nullptr);
    EXPECT_FALSE(s.entryToggle(0, 0)->isChecked());
    EXPECT_TRUE(s.entryToggle(0, 1)->isChecked());
    EXPECT_TRUE(s.entryToggle(0, 2)->isChecked());
    EXPECT_TRUE(s.showsKeepBadge(0, 0));
    EXPECT_FALSE(s.showsKeepBadge(0, 1));
    // Of the three copies, entries 1 and 2 are marked, which gives 2.
    EXPECT_EQ(s.countLabel()->text(), QStringLiteral("2 zum Entfernen markiert"));
    EXPECT_EQ(s.removeButton()->text(), QStringLiteral("2 entfernen"));

    // Unmarking entry 1 gives it the keep badge and leaves one mark. Marking the keeper, entry 0,
    // removes its badge, and the count goes back to 2 (entries 0 and 2).
    click(s.entryToggle(0, 1));
    EXPECT_TRUE(s.showsKeepBadge(0, 1));
    EXPECT_EQ(s.countLabel()->text(), QStringLiteral("1 zum Entfernen markiert"));
    EXPECT_EQ(s.removeButton()->text(), QStringLiteral("1 entfernen"));
    click(s.entryToggle(0, 0));
    EXPECT_FALSE(s.showsKeepBadge(0, 0));
    EXPECT_EQ(s.removeButton()->text(), QStringLiteral("2 entfernen"));

    // Return reaches the removal button, whatever has the focus.
    s.entryToggle(0, 0)->setFocus();
    QSignalSpy reloaded(&model(), &LibraryCoordinator::playlistsChanged);
    // The key goes to the sheet while a check box has focus, and it still triggers the removal.
    QTest::keyClick(&s, Qt::Key_Return);
    waitForRemoval(reloaded);
    EXPECT_EQ(s.result(), QDialog::Accepted);
    EXPECT_FALSE(model().pendingDuplicates());
    // Entries 0 and 2 were marked and are gone; entry 1 survives.
    EXPECT_FALSE(repository->track(song.at(0).id));
    EXPECT_TRUE(repository->track(song.at(1).id));
    EXPECT_FALSE(repository->track(song.at(2).id));
}

TEST_F(DuplicateFinderSheetTest, AGroupMarkedThroughoutIsNotCountedAndStays)
{
    const QList<Track> a = copies(QStringLiteral("A"), 2);
    const QList<Track> b = copies(QStringLiteral("B"), 2);
    DuplicateFinderSheet& s = open();
    // The two groups start with one mark each, so the button reads 2.
    ASSERT_EQ(s.groups().size(), 2);
    EXPECT_EQ(s.removeButton()->text(), QStringLiteral("2 entfernen"));

    // Both entries of A are now marked, and a group with nothing kept is not counted. Only B's one
    // mark remains: 2 marks, but a count of 1.
    click(s.entryToggle(0, 0)); // group A now marked throughout
    EXPECT_EQ(s.countLabel()->text(), QStringLiteral("1 zum Entfernen markiert"));
    EXPECT_EQ(s.removeButton()->text(), QStringLiteral("1 entfernen"));

    // Unmarking B's second entry leaves no countable mark, so removal is disabled and Return
    // leaves the sheet open.
    click(s.entryToggle(1, 1)); // nothing left that would go
    EXPECT_EQ(s.removeButton()->text(), QStringLiteral("0 entfernen"));
    EXPECT_FALSE(s.removeButton()->isEnabled());
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_TRUE(s.isVisible());

    click(s.entryToggle(1, 1));
    QSignalSpy reloaded(&model(), &LibraryCoordinator::playlistsChanged);
    click(s.removeButton());
    waitForRemoval(reloaded);
    // Group A was marked throughout and keeps both tracks. Only B's marked copy goes.
    EXPECT_TRUE(repository->track(a.at(0).id));
    EXPECT_TRUE(repository->track(a.at(1).id));
    EXPECT_TRUE(repository->track(b.at(0).id));
    EXPECT_FALSE(repository->track(b.at(1).id));
}

TEST_F(DuplicateFinderSheetTest, CancelChangesNothingAndClearsOnlyItsOwnReport)
{
    const QList<Track> song = copies(QStringLiteral("Song"), 2);
    DuplicateFinderSheet& s = open();
    // This marks the keeper too, so every entry is marked before the cancel.
    click(s.entryToggle(0, 0));

    click(s.cancelButton());
    EXPECT_EQ(s.result(), QDialog::Rejected);
    EXPECT_FALSE(model().pendingDuplicates());
    QCoreApplication::processEvents();
    // After the cancel, both tracks are still in the coordinator and in the repository.
    EXPECT_EQ(model().tracks().size(), 2);
    EXPECT_TRUE(repository->track(song.at(0).id) && repository->track(song.at(1).id));

    // A newer report that arrived while the sheet was open survives its closing.
    DuplicateFinderSheet& again = open();
    model().findDuplicates();
    const QUuid newer = model().pendingDuplicates()->id;
    again.reject();
    ASSERT_TRUE(model().pendingDuplicates());
    EXPECT_EQ(model().pendingDuplicates()->id, newer);
}

TEST_F(DuplicateFinderSheetTest, NothingFoundShowsTheEmptyPanelThatReturnCloses)
{
    // A single copy forms no group, so the sheet shows its empty panel without entry toggles.
    copies(QStringLiteral("Solo"), 1);
    DuplicateFinderSheet& s = open();
    EXPECT_EQ(s.entryToggle(0, 0), nullptr);
    ASSERT_NE(s.closeButton(), nullptr);
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_FALSE(s.isVisible());
    EXPECT_FALSE(model().pendingDuplicates());
}

} // namespace
