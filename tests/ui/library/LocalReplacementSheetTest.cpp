/*
 * Checks the sheet that offers to swap a playlist's Apple Music tracks for their local versions:
 * the model makes a proposal, the sheet shows one toggle per match, and its buttons either hand
 * back the choice or drop the proposal. Each test builds the proposal through the fixture's model,
 * opens a fresh sheet on it and acts through mouse clicks and key presses. TearDown destroys the
 * sheet before the fixture's own teardown runs, so the sheet is gone before the model it was built
 * on is torn down.
 */
#include "ui/library/LocalReplacementSheet.h"

#include "library/LibraryCoordinatorFixture.h"
#include "support/EventLoop.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace velvora;
using namespace velvora::test;

namespace {

class LocalReplacementSheetTest : public LibraryCoordinatorFixture {
protected:
    void TearDown() override
    {
        sheet.reset();
        LibraryCoordinatorFixture::TearDown();
    }

    // A playlist "Import" of three Apple Music tracks, each with a local version in the library
    // (the last one without an artist), and the model's proposal for it.
    void proposeThree()
    {
        const QStringList titles{
            QStringLiteral("Rumba"), QStringLiteral("Samba"), QStringLiteral("Cha")};
        QList<QUuid> ids;
        std::vector<Track> locals;
        for (int i = 0; i < titles.size(); ++i) {
            const std::optional<QString> artist
                = i < 2 ? std::optional(QStringLiteral("Band")) : std::nullopt;
            Track apple = appleTrack(titles[i], artist, QString::number(i + 1));
            // Each Apple track gets its own fileHash, numbered from 1 like its id text.
            apple.fileHash = QStringLiteral("am:") + QString::number(i + 1);
            appleIDs << repository->save(apple).id;
            Track local = memoryTrack(titles[i], artist);
            local.sourcePath = Location::fromLocalFile(QStringLiteral("/m/%1.mp3").arg(i));
            locals.push_back(local);
        }
        // The playlist holds the Apple ids in the order they were saved; appleIDs later serves as
        // the expected unchanged rows.
        playlist = storedPlaylist(QStringLiteral("Import"), appleIDs);
        // The local versions go into the model's library, and the playlists are reloaded so the
        // proposal can find "Import".
        model().mergeLibraryTracks(locals);
        model().reloadPlaylists();
        model().proposeLocalReplacements(playlist, QStringLiteral("Import"), false);
        ASSERT_TRUE(model().pendingReplacement());
        ASSERT_EQ(model().pendingReplacement()->matches.size(), 3);
    }

    LocalReplacementSheet& open()
    {
        // Each call builds a new sheet on the model; assigning it deletes any earlier sheet.
        sheet = std::make_unique<LocalReplacementSheet>(model());
        sheet->show();
        // The sheet is made the active window so that key presses such as Return reach it.
        QApplication::setActiveWindow(sheet.get());
        QApplication::processEvents();
        return *sheet;
    }

    // On the indicator: a row's check box is as wide as the row, its label is not.
    static void clickToggle(QCheckBox* toggle)
    {
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
    }

    QList<QUuid> appleIDs;
    QUuid playlist;
    std::unique_ptr<LocalReplacementSheet> sheet;
};

TEST_F(LocalReplacementSheetTest, TogglesChangeTheButtonsButNotTheCount)
{
    proposeThree();
    LocalReplacementSheet& s = open();
    EXPECT_EQ(s.size(), QSize(480, 460));
    EXPECT_TRUE(s.explanation()->text().startsWith(
        QStringLiteral("In „Import“ sind 3 Titel auch lokal vorhanden. ")));
    // With all three matches checked, the select-all button offers to select none.
    EXPECT_EQ(s.selectAllButton()->text(), QStringLiteral("Keine auswählen"));
    EXPECT_EQ(s.replaceButton()->text(), QStringLiteral("3 ersetzen"));

    clickToggle(s.toggles().at(1));
    EXPECT_EQ(s.replaceButton()->text(), QStringLiteral("2 ersetzen"));
    EXPECT_EQ(s.selectAllButton()->text(), QStringLiteral("Alle auswählen"));
    // The explanation keeps counting all three matches, whatever is checked.
    EXPECT_TRUE(s.explanation()->text().contains(QStringLiteral(" 3 Titel ")));

    QTest::mouseClick(s.selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(s.replaceButton()->text(), QStringLiteral("3 ersetzen"));
    // The button's label switched back after the first click, so a second click now unchecks every
    // toggle.
    QTest::mouseClick(s.selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(s.replaceButton()->text(), QStringLiteral("0 ersetzen"));
    EXPECT_FALSE(s.replaceButton()->isEnabled());
    for (QCheckBox* toggle : s.toggles())
        EXPECT_FALSE(toggle->isChecked());
    // Return does nothing while nothing is selected.
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_TRUE(s.isVisible());
    EXPECT_TRUE(model().pendingReplacement());
}

TEST_F(LocalReplacementSheetTest, ReplaceHandsOverTheWholeListAndOnlySelectedSwap)
{
    proposeThree();
    LocalReplacementSheet& s = open();
    // Unchecks the second match only, then Return replaces with the other two.
    clickToggle(s.toggles().at(1));
    QTest::keyClick(&s, Qt::Key_Return);
    // Return both replaces and closes; the proposal is consumed.
    EXPECT_FALSE(s.isVisible());
    EXPECT_FALSE(model().pendingReplacement());
    // The swap completes later, so the test waits for rows 0 and 2 to lose their Apple ids; row 1,
    // unchecked, keeps its own.
    ASSERT_TRUE(runUntil([&] { return playlistRows(playlist).at(0) != appleIDs.at(0); }));
    ASSERT_TRUE(runUntil([&] { return playlistRows(playlist).at(2) != appleIDs.at(2); }));
    EXPECT_EQ(playlistRows(playlist).at(1), appleIDs.at(1));
}

TEST_F(LocalReplacementSheetTest, ClosingClearsOnlyItsOwnProposal)
{
    proposeThree();
    LocalReplacementSheet& s = open();
    // A second import proposes anew while the sheet is open: that proposal survives.
    model().proposeLocalReplacements(playlist, QStringLiteral("Import"), false);
    // The newer proposal's id is kept to show that closing the first sheet leaves it in place.
    const QUuid newer = model().pendingReplacement()->id;
    QTest::mouseClick(s.keepButton(), Qt::LeftButton);
    EXPECT_FALSE(s.isVisible());
    ASSERT_TRUE(model().pendingReplacement());
    EXPECT_EQ(model().pendingReplacement()->id, newer);

    // Its own proposal goes with "Behalten", and nothing is replaced.
    LocalReplacementSheet& second = open();
    QTest::mouseClick(second.keepButton(), Qt::LeftButton);
    EXPECT_FALSE(model().pendingReplacement());
    // The playlist still holds the Apple ids in their saved order.
    EXPECT_EQ(playlistRows(playlist), appleIDs);
}

TEST_F(LocalReplacementSheetTest, NoMatchesShowTheEmptyVariant)
{
    // An empty playlist gives a proposal with no matches.
    const QUuid empty = storedPlaylist(QStringLiteral("Leer"), {});
    model().reloadPlaylists();
    model().proposeLocalReplacements(empty, QStringLiteral("Leer"), true);
    ASSERT_TRUE(model().pendingReplacement());
    LocalReplacementSheet& s = open();
    EXPECT_EQ(s.width(), 420);
    // This variant has no replace button at all, only a narrower sheet.
    EXPECT_EQ(s.replaceButton(), nullptr);
    EXPECT_TRUE(s.explanation()->text().contains(QStringLiteral("„Leer“")));
    // Return closes the empty variant and clears the proposal.
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_FALSE(s.isVisible());
    EXPECT_FALSE(model().pendingReplacement());
}

} // namespace
