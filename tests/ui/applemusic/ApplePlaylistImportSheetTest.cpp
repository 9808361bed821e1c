/*
 * Drives the Apple Music playlist import sheet against the fixture's fake service and clock. Each
 * test sets the fake's playlists, track lists and authorization, opens the sheet through `open()`,
 * and then checks which page shows, whether reload is enabled and which requests reached the
 * service. `service.hold` keeps a request open until `release`, which pins the sheet on its
 * loading page. `settle()` runs the queued events between steps, so the results of clicks and
 * released requests are read only after it.
 */
#include "ui/applemusic/ApplePlaylistImportSheet.h"

#include "AppleMusicViewFixture.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace velvora;
using namespace velvora::test;

namespace {

class ApplePlaylistImportSheetTest : public AppleMusicFixture<ClockOnly> {
protected:
    // The sheet goes into the fixture's `widgets` list, so the returned reference stays valid
    // until the fixture ends. It is shown and made the active window before `settle()` so that
    // later key and mouse events reach it.
    ApplePlaylistImportSheet& open()
    {
        auto sheet = std::make_unique<ApplePlaylistImportSheet>(controller());
        ApplePlaylistImportSheet& shown = *sheet;
        shown.show();
        QApplication::setActiveWindow(&shown);
        widgets.push_back(std::move(sheet));
        settle();
        return shown;
    }

    // Only p1 has tracks, and it has one song, so importing the first playlist reports "(1
    // Titel)". Importing p2 would find no tracks in the fake.
    void twoPlaylists()
    {
        service.playlists = {{QStringLiteral("p1"), QStringLiteral("Tango")},
            {QStringLiteral("p2"), QStringLiteral("Salsa")}};
        service.tracksOfPlaylist[QStringLiteral("p1")]
            = {{MusicPlaylistTrack::Kind::song, song(QStringLiteral("1"), QStringLiteral("A"))}};
    }
};

TEST_F(ApplePlaylistImportSheetTest, LoadingThenTheListOrNoPlaylists)
{
    twoPlaylists();
    // While the library request is held, the sheet can only be on its loading page, with reload
    // disabled.
    service.hold(Request::libraryPlaylists);
    ApplePlaylistImportSheet& sheet = open();
    EXPECT_EQ(sheet.size(), QSize(460, 460));
    EXPECT_EQ(sheet.shownContent(), sheet.loadingPage());
    EXPECT_FALSE(sheet.reloadButton()->isEnabled());

    ASSERT_TRUE(service.release(Request::libraryPlaylists));
    settle();
    EXPECT_EQ(sheet.shownContent(), sheet.listPage());
    EXPECT_TRUE(sheet.reloadButton()->isEnabled());
    ASSERT_EQ(sheet.importButtons().size(), 2);

    QTest::mouseClick(sheet.importButtons().first(), Qt::LeftButton);
    settle();
    EXPECT_EQ(
        service.argumentsOf(Request::playlistTracks), std::vector<QString>{QStringLiteral("p1")});
    EXPECT_TRUE(sheet.footerMessage()->isVisible());
    EXPECT_EQ(
        sheet.footerMessage()->text(), QStringLiteral("Playlist „Tango“ importiert (1 Titel)."));
    EXPECT_TRUE(sheet.isVisible());

    // The reload button loads again; an empty library shows "no playlists" and the message.
    service.playlists.clear();
    QTest::mouseClick(sheet.reloadButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(sheet.shownContent(), sheet.loadingPage());
    EXPECT_FALSE(sheet.reloadButton()->isEnabled());
    ASSERT_TRUE(service.release(Request::libraryPlaylists));
    settle();
    // There are two playlist requests in total: the one made on opening and the one made by the
    // reload.
    EXPECT_EQ(service.argumentsOf(Request::libraryPlaylists).size(), 2u);
    EXPECT_EQ(sheet.shownContent(), sheet.emptyPage());
    EXPECT_EQ(sheet.footerMessage()->text(),
        QStringLiteral("Keine Apple-Music-Playlists in deiner Mediathek gefunden."));
}

TEST_F(ApplePlaylistImportSheetTest, WithoutAccessThePromptStandsAndAGrantLoadsThePlaylists)
{
    twoPlaylists();
    service.status = MusicAuthorizationStatus::notDetermined;
    ApplePlaylistImportSheet& sheet = open();
    EXPECT_EQ(sheet.shownContent(), sheet.promptPage());
    EXPECT_FALSE(sheet.reloadButton()->isEnabled());
    EXPECT_TRUE(service.argumentsOf(Request::libraryPlaylists).empty());

    // Before the grant, nothing asked for the playlists. The list is expected only after the allow
    // click and two passes of the event loop.
    QTest::mouseClick(sheet.allowButton(), Qt::LeftButton);
    settle();
    settle();
    EXPECT_EQ(service.argumentsOf(Request::libraryPlaylists).size(), 1u);
    EXPECT_EQ(sheet.shownContent(), sheet.listPage());
    EXPECT_EQ(sheet.importButtons().size(), 2);
    EXPECT_TRUE(sheet.reloadButton()->isEnabled());
}

TEST_F(ApplePlaylistImportSheetTest, ReturnReachesFertigOnly)
{
    twoPlaylists();
    ApplePlaylistImportSheet& sheet = open();
    ASSERT_EQ(sheet.importButtons().size(), 2);
    QPushButton* import = sheet.importButtons().first();
    import->setFocus();
    // Return on a focused import button accepts the whole dialog instead of importing. No track
    // request follows, and the sheet closes as Accepted.
    QTest::keyClick(import, Qt::Key_Return);
    settle();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(service.argumentsOf(Request::playlistTracks).empty());
}

} // namespace
