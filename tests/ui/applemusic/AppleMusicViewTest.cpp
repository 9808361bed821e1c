/*
 * Runs AppleMusicView on the real controller, the fake music service and the virtual clock. It
 * checks the access prompt against each authorization status, the search field's path to the hint,
 * hits or message, the per-row play, queue and library buttons, and the queue panel removing one
 * of two equal songs. Search answers arrive only after the clock has moved by the controller's
 * search delay and settle() has let the queued steps run. Tests that change the access status drop
 * the widgets and the controller first, because the status is read when the controller is made.
 */
#include "ui/applemusic/AppleMusicView.h"

#include "AppleMusicViewFixture.h"
#include "ui/applemusic/AppleMusicPlayerBar.h"
#include "ui/applemusic/AppleQueuePanel.h"
#include "ui/applemusic/AppleQueueRowDelegate.h"
#include "ui/applemusic/SongListModel.h"
#include "ui/applemusic/SongRowDelegate.h"
#include "ui/applemusic/UpcomingEntriesModel.h"
#include "ui/shell/BusyIndicator.h"
#include "ui/shell/EmptyStateView.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace velvora;
using namespace velvora::test;

namespace {

class AppleMusicViewTest : public AppleMusicViewFixture {
protected:
    // The controller is made on first use here, so service.status must be set before calling this.
    AppleMusicView& open()
    {
        return show(std::make_unique<AppleMusicView>(controller(), *coordinator), {1100, 700});
    }

    // Runs the search's quiet time and the service's answer.
    void runSearch()
    {
        // Advancing by exactly the delay fires the waiting search; settle() then delivers the fake
        // answer and the view's refresh.
        clock.advance(AppleMusicController::searchDelay);
        settle();
    }

    // Takes the button's place from the delegate's own geometry for that row, so the click lands
    // where the delegate paints it.
    static QPoint buttonCentre(QListView* list, int row, SongRowDelegate::Action action)
    {
        return SongRowDelegate::buttonRect(list->visualRect(list->model()->index(row, 0)), action)
            .center();
    }
};

TEST_F(AppleMusicViewTest, ThePromptStandsUntilAccessIsGranted)
{
    // Only authorized shows the browser and the player bar; denied and restricted show the prompt
    // instead.
    const struct {
        MusicAuthorizationStatus status;
        bool browser;
    } cases[] = {
        {MusicAuthorizationStatus::denied, false},
        {MusicAuthorizationStatus::restricted, false},
        {MusicAuthorizationStatus::authorized, true},
    };
    for (const auto& c : cases) {
        // The widgets are dropped before the controller, in the same order as TearDown, since the
        // views were built on it.
        widgets.clear();
        apple.reset();
        service.status = c.status;
        AppleMusicView& view = open();
        EXPECT_EQ(view.browser()->isVisible(), c.browser) << int(c.status);
        EXPECT_EQ(view.prompt()->isVisible(), !c.browser) << int(c.status);
        EXPECT_EQ(view.playerBar()->isVisible(), c.browser);
    }
    // Denied: nothing is asked on appearance; the button asks, and the refusal stands under it.
    EXPECT_TRUE(service.argumentsOf(Request::authorization).empty());
    widgets.clear();
    apple.reset();
    service.status = MusicAuthorizationStatus::denied;
    // The request is answered with denied again, so the refusal text can only appear once the
    // button has asked.
    service.answerToRequest = MusicAuthorizationStatus::denied;
    AppleMusicView& view = open();
    EXPECT_FALSE(view.promptMessage()->isVisible());
    QTest::mouseClick(view.allowButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(service.argumentsOf(Request::authorization).size(), 1u);
    EXPECT_TRUE(view.promptMessage()->isVisible());
    EXPECT_TRUE(view.promptMessage()->text().startsWith(
        QStringLiteral("Apple-Music-Zugriff nicht erlaubt.")));
}

TEST_F(AppleMusicViewTest, AnUndecidedStatusIsAskedOnceOnAppearanceAndAGrantOpensTheBrowser)
{
    service.status = MusicAuthorizationStatus::notDetermined;
    // Holding the request keeps its answer out, so the refreshes below run while it is still
    // pending.
    service.hold(Request::authorization);
    AppleMusicView& view = open();
    EXPECT_TRUE(view.prompt()->isVisible());
    // Refreshes while the answer is out ask nothing more.
    view.refresh();
    controller().setSearchTerm(QString());
    settle();
    EXPECT_EQ(service.argumentsOf(Request::authorization).size(), 1u);

    // release reports whether a held request was there to answer; its answer then opens the
    // browser without a second request.
    ASSERT_TRUE(service.release(Request::authorization));
    settle();
    EXPECT_TRUE(view.browser()->isVisible());
    EXPECT_EQ(service.argumentsOf(Request::authorization).size(), 1u);
}

TEST_F(AppleMusicViewTest, TheResultsAreaShowsHintHitsOrTheMessage)
{
    service.catalogue = {song(QStringLiteral("1"), QStringLiteral("Tango Uno")),
        song(QStringLiteral("2"), QStringLiteral("Tango Dos"))};
    AppleMusicView& view = open();
    // Before any term the hint page is shown, with neither the clear button nor the busy
    // indicator.
    EXPECT_EQ(view.shownResults(), view.hintState());
    EXPECT_FALSE(view.clearButton()->isVisible());
    EXPECT_FALSE(view.searchIndicator()->isVisible());

    view.searchField()->setFocus();
    // Typing sets the controller's term at once and shows the indicator while the delayed search
    // waits; the clear button stays hidden until hits arrive.
    QTest::keyClicks(view.searchField(), QStringLiteral("Tango"));
    settle();
    EXPECT_EQ(controller().searchTerm(), QStringLiteral("Tango"));
    EXPECT_TRUE(view.searchIndicator()->isVisible());
    EXPECT_FALSE(view.clearButton()->isVisible());
    runSearch();
    // The keystrokes typed inside the delay lead to a single service search for the whole word.
    EXPECT_EQ(service.argumentsOf(Request::search), std::vector<QString>{QStringLiteral("Tango")});
    EXPECT_EQ(view.shownResults(), view.resultList());
    EXPECT_EQ(view.resultModel()->rowCount(), 2);
    EXPECT_TRUE(view.clearButton()->isVisible());
    EXPECT_FALSE(view.searchIndicator()->isVisible());

    // The field's text is set from the model only when it differs: the cursor stays put.
    view.searchField()->setCursorPosition(2);
    view.refresh();
    EXPECT_EQ(view.searchField()->cursorPosition(), 2);

    // Selecting all and typing replaces the term; with no catalogue match the message page is
    // shown.
    view.searchField()->selectAll();
    QTest::keyClicks(view.searchField(), QStringLiteral("Walzer"));
    runSearch();
    EXPECT_EQ(view.shownResults(), view.messageState());
    EXPECT_EQ(view.messageState()->descriptionLabel()->text(),
        QStringLiteral("Keine Treffer für „Walzer“."));

    // Clearing keeps the message: the controller empties the hits, not the message.
    QTest::mouseClick(view.clearButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(view.searchField()->text().isEmpty());
    EXPECT_TRUE(controller().searchTerm().isEmpty());
    EXPECT_EQ(view.shownResults(), view.messageState());
    EXPECT_FALSE(view.clearButton()->isVisible());
    EXPECT_FALSE(controller().isSearching());
}

TEST_F(AppleMusicViewTest, TheRowButtonsPlayQueueAndAdd)
{
    service.catalogue = {song(QStringLiteral("1"), QStringLiteral("Rumba"))};
    std::vector<QString> added;
    // Records the title of each track the library button hands over.
    controller().onAddToLibrary = [&](const Track& track) { added.push_back(track.title); };
    AppleMusicView& view = open();
    // The term is set on the controller directly, bypassing the field; runSearch then lets the
    // answer arrive.
    controller().setSearchTerm(QStringLiteral("Rumba"));
    controller().search();
    runSearch();
    QListView* list = view.resultList();
    ASSERT_EQ(view.resultModel()->rowCount(), 1);

    // Play now replaces the player's queue with this song, recorded by its id as setQueue:1.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
        buttonCentre(list, 0, SongRowDelegate::Action::playNow));
    settle();
    EXPECT_TRUE(player.calls().contains(QStringLiteral("setQueue:1")));
    player.clearCalls();
    // Enqueuing twice inserts the same song twice; no duplicate is refused.
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
            buttonCentre(list, 0, SongRowDelegate::Action::enqueue));
        settle();
    }
    EXPECT_EQ(player.calls().count(QStringLiteral("insert:1")), 2);
    // No settle follows these clicks, so onAddToLibrary must already run during each click.
    for (int i = 0; i < 2; ++i)
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
            buttonCentre(list, 0, SongRowDelegate::Action::addToLibrary));
    EXPECT_EQ(added, (std::vector<QString>{QStringLiteral("Rumba"), QStringLiteral("Rumba")}));
    // The queue panel follows: two upcoming entries after the current one.
    EXPECT_EQ(view.queuePanel()->countLabel()->text(), QStringLiteral("2"));
}

TEST_F(AppleMusicViewTest, RemovingTheSecondOfTwoEqualSongsRemovesThatPlace)
{
    // The queue holds Twice at places 1 and 2, and the panel lists only the three entries after
    // the current one.
    const MusicSong now = song(QStringLiteral("n"), QStringLiteral("Now"));
    const MusicSong twice = song(QStringLiteral("t"), QStringLiteral("Twice"));
    const MusicSong last = song(QStringLiteral("l"), QStringLiteral("Last"));
    player.setQueue({now, twice, twice, last});
    AppleMusicView& view = open();
    AppleQueuePanel* panel = view.queuePanel();
    ASSERT_EQ(panel->model()->rowCount(), 3);
    EXPECT_EQ(panel->countLabel()->text(), QStringLiteral("3"));
    const std::vector<MusicPlayer::Entry> before = panel->model()->entries();
    player.clearCalls();

    QListView* list = panel->list();
    // Panel row 1 is the second Twice, player place 2, so the remove call must name that place
    // rather than the song.
    const QRect second = list->visualRect(panel->model()->index(1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
        AppleQueueRowDelegate::removeButtonRect(second).center());
    settle();
    EXPECT_EQ(player.calls(), QStringList{QStringLiteral("remove:2")});
    ASSERT_EQ(panel->model()->rowCount(), 2);
    // The rows left are the first Twice and Last, compared by entry id so that the two equal songs
    // are told apart.
    EXPECT_EQ(panel->model()->entries()[0].id, before[0].id);
    EXPECT_EQ(panel->model()->entries()[1].id, before[2].id);
    EXPECT_EQ(panel->countLabel()->text(), QStringLiteral("2"));

    // With the last entry current nothing follows.
    player.setCurrentIndex(2);
    settle();
    EXPECT_FALSE(panel->countLabel()->isVisible());
    EXPECT_EQ(panel->list()->isVisible(), false);
    EXPECT_TRUE(panel->emptyState()->isVisible());
}

} // namespace
