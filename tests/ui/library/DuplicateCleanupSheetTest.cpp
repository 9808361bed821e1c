/*
 * Tests the sheet that offers to remove stored Apple Music tracks that also have a local copy in
 * the system music library. `pairs` stores the Apple tracks and merges matching local tracks into
 * the coordinator. `open()` then runs the duplicate search, and only after that builds the sheet
 * on the coordinator. Ticks, select-all, confirm and cancel are checked against the button texts,
 * the coordinator's pending cleanup and the repository. Removal finishes later, so the test waits
 * for `playlistsChanged` before reading the repository.
 */
#include "ui/library/DuplicateCleanupSheet.h"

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

class DuplicateCleanupSheetTest : public LibraryCoordinatorFixture {
protected:
    // Stored Apple Music tracks, each with a local version read from the system music library.
    QList<Track> pairs(int count)
    {
        // Each Apple track gets its own `fileHash` ("am:0", "am:1", …). Each local copy shares the
        // title and artist and gets the path /m/<i>.mp3. The returned list holds the saved Apple
        // tracks, ids included.
        QList<Track> apple;
        std::vector<Track> locals;
        for (int i = 0; i < count; ++i) {
            const QString title = QStringLiteral("Song %1").arg(i);
            // The first pair has no artist.
            const std::optional<QString> artist
                = i == 0 ? std::nullopt : std::optional(QStringLiteral("Band"));
            Track track = appleTrack(title, artist, QString::number(i));
            track.fileHash = QStringLiteral("am:%1").arg(i);
            apple.append(repository->save(track));
            Track local = memoryTrack(title, artist);
            local.sourcePath = Location::fromLocalFile(QStringLiteral("/m/%1.mp3").arg(i));
            locals.push_back(local);
        }
        model().mergeLibraryTracks(locals);
        return apple;
    }

    DuplicateCleanupSheet& open()
    {
        // The report has to exist before the sheet is built, because the sheet is built on the
        // coordinator. With no pairs, the report is empty and the sheet shows its empty panel.
        model().findAppleMusicDuplicates();
        sheet = std::make_unique<DuplicateCleanupSheet>(model());
        sheet->show();
        return *sheet;
    }

    static void click(QAbstractButton* button)
    {
        // A failed ASSERT here ends only this helper, not the calling test. The click lands 6 px
        // from the left edge at mid-height.
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }

    [[nodiscard]] QString header() const
    {
        // Reads the text of the label named "itemCount", which holds the heading.
        return sheet->findChild<QLabel*>(QStringLiteral("itemCount"))->text();
    }

    std::unique_ptr<DuplicateCleanupSheet> sheet;
};

TEST_F(DuplicateCleanupSheetTest, RemovesExactlyTheTickedAppleMusicTracks)
{
    const QList<Track> apple = pairs(5);
    DuplicateCleanupSheet& s = open();
    ASSERT_NE(s.itemToggle(4), nullptr);
    // Every item starts ticked, so five are offered, the select-all button offers "none", and
    // confirm reads 5.
    EXPECT_TRUE(header().startsWith(QStringLiteral("5 Apple-Music-Titel haben")));
    EXPECT_EQ(s.selectAllButton()->text(), QStringLiteral("Keine auswählen"));
    EXPECT_EQ(s.confirmButton()->text(), QStringLiteral("5 entfernen"));
    // The local version without an artist shows no "· " part.
    EXPECT_EQ(s.findChildren<QLabel*>(QStringLiteral("artist")).size(), 4);

    click(s.itemToggle(1));
    click(s.itemToggle(3));
    // Once some are unticked, the button offers "all" again. Confirm counts only the three still
    // ticked, while the header keeps the total of 5.
    EXPECT_EQ(s.selectAllButton()->text(), QStringLiteral("Alle auswählen"));
    EXPECT_EQ(s.confirmButton()->text(), QStringLiteral("3 entfernen"));
    EXPECT_TRUE(header().startsWith(QStringLiteral("5 ")));

    QSignalSpy reloaded(&model(), &LibraryCoordinator::playlistsChanged);
    click(s.confirmButton());
    EXPECT_EQ(s.result(), QDialog::Accepted);
    EXPECT_FALSE(model().pendingCleanup());
    // `playlistsChanged` is the signal awaited as the end of the removal.
    ASSERT_TRUE(runUntil([&] { return !reloaded.isEmpty(); }));
    for (int i = 0; i < apple.size(); ++i)
        EXPECT_EQ(repository->track(apple.at(i).id).has_value(), i == 1 || i == 3) << i;
}

TEST_F(DuplicateCleanupSheetTest, SelectNoneDisablesConfirmingAndReturnDoesNothing)
{
    const QList<Track> apple = pairs(3);
    DuplicateCleanupSheet& s = open();

    click(s.selectAllButton());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(s.itemToggle(i)->isChecked());
    EXPECT_EQ(s.confirmButton()->text(), QStringLiteral("0 entfernen"));
    EXPECT_FALSE(s.confirmButton()->isEnabled());
    s.itemToggle(0)->setFocus();
    // With nothing ticked, confirm is disabled and Return does nothing: the sheet stays open and
    // the cleanup stays pending.
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_TRUE(s.isVisible());
    EXPECT_TRUE(model().pendingCleanup());

    click(s.selectAllButton());
    EXPECT_EQ(s.confirmButton()->text(), QStringLiteral("3 entfernen"));
    EXPECT_EQ(s.selectAllButton()->text(), QStringLiteral("Keine auswählen"));

    // "Abbrechen" after changes leaves every track in place.
    click(s.itemToggle(2));
    click(s.cancelButton());
    EXPECT_FALSE(model().pendingCleanup());
    QCoreApplication::processEvents();
    for (const Track& track : apple)
        EXPECT_TRUE(repository->track(track.id));
    EXPECT_EQ(service.materializeCalls, 0);
}

TEST_F(DuplicateCleanupSheetTest, NothingFoundShowsTheEmptyPanelThatReturnCloses)
{
    DuplicateCleanupSheet& s = open();
    // Without pairs there are no item toggles. Return closes the empty panel and clears the
    // pending report.
    EXPECT_EQ(s.itemToggle(0), nullptr);
    ASSERT_NE(s.closeButton(), nullptr);
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_FALSE(s.isVisible());
    EXPECT_FALSE(model().pendingCleanup());
}

} // namespace
