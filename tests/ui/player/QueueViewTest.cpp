/*
 * Tests the queue view that shows a sequencer's entries from the playing one on, with the
 * coordinator's queue kept in step behind it. Each test fills the fixture's sequencer, opens the
 * view, and reads the rows through the view's model rather than from painted pixels. The tests
 * also check the count label, the stacked empty state, the clear button, and what the sequencer
 * and coordinator hold after a click or a model move. settle() follows every change, so the view
 * has caught up before anything is read.
 */
#include "ui/player/QueueView.h"

#include "QueueViewFixture.h"
#include "ui/player/QueueDelegate.h"
#include "ui/player/QueueModel.h"
#include "ui/player/TransitionCountdown.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

using namespace velvora;
using namespace velvora::test;

namespace {

class QueueViewTest : public QueueViewFixture {
protected:
    QueueView& open()
    {
        // The reference is taken before the pointer moves into `widget`, which leaves `view`
        // empty; `widget` owns the view so that it lives on after this call, to the end of the
        // test.
        auto view = std::make_unique<QueueView>(*sequencer, *coordinator, apple, nullptr);
        view->resize(300, 700);
        view->show();
        auto& shown = *view;
        widget = std::move(view);
        settle();
        return shown;
    }

    // The upcoming titles as the list shows them, with their numbers.
    static QStringList rows(const QueueView& view)
    {
        QStringList list;
        const QueueModel& model = view.model();
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            const int position = index.data(QueueModel::positionRole).toInt();
            // Position 0 is the playing entry. For H, C, X, Y, X with C playing, the rows read
            // "now C", "1 X", "2 Y", "3 X", and the history before C gives none.
            list << (position == 0 ? QStringLiteral("now ") : QString::number(position) + u' ')
                    + index.data().toString();
        }
        return list;
    }

    static bool showsEmptyState(const QueueView& view)
    {
        // Page 0 is the empty state. findChild takes the first stacked widget it meets, so a
        // second one inside the view would change what this reads.
        return view.findChild<QStackedWidget*>()->currentIndex() == 0;
    }

    void clickRemove(QueueView& view, int row)
    {
        const QRect cell = view.list()->visualRect(view.model().index(row));
        // Item views take their mouse events on the viewport, so the click goes there, at the
        // middle of the delegate's remove button within that row's cell.
        QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {},
            QueueDelegate::removeButtonRect(cell).center());
        settle();
    }
};

TEST_F(QueueViewTest, TheRemoveButtonRemovesItsOwnRowOfATrackQueuedTwice)
{
    const Track twice = fileTrack(QStringLiteral("X"), 20);
    sequencer->playAll({fileTrack(QStringLiteral("H"), 20), fileTrack(QStringLiteral("C"), 20),
        twice, fileTrack(QStringLiteral("Y"), 20), twice});
    // Moves the playing entry from H to C, so H becomes history and shows no row.
    sequencer->next();
    QueueView& view = open();
    ASSERT_EQ(rows(view), QStringList({"now C", "1 X", "2 Y", "3 X"}));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("queueCount"))->text(), "3");

    // Row 3 is the second X (entry 4). The expected entries show that only that row goes, and the
    // first X at entry 2 stays.
    clickRemove(view, 3);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"H", "C", "X", "Y"}))
        << "the history before the current entry stays";
    EXPECT_EQ(rows(view), QStringList({"now C", "1 X", "2 Y"}));
    EXPECT_EQ(coordinator->queue().size(), 2);

    clickRemove(view, 0); // the now-playing row has no button
    EXPECT_EQ(sequencer->entries().size(), 4);
}

TEST_F(QueueViewTest, DraggingTheThirdRowToTheTopRenumbersWithoutAReset)
{
    sequencer->playAll({fileTrack(QStringLiteral("C"), 20), fileTrack(QStringLiteral("A"), 20),
        fileTrack(QStringLiteral("B"), 20), fileTrack(QStringLiteral("X"), 20)});
    QueueView& view = open();
    // The spy starts after open(), so the view's first fill is not counted; a move must arrive as
    // row moves, never as a reset.
    QSignalSpy resets(&view.model(), &QAbstractItemModel::modelReset);

    // What a drop of row 3 above row 1 asks of the model.
    ASSERT_TRUE(view.model().moveRows({}, 3, 1, {}, 1));
    // Row 3 (X) goes before row 1 (A); the now-playing row 0 stays first, and A and B each move
    // one number down.
    settle();
    EXPECT_EQ(rows(view), QStringList({"now C", "1 X", "2 A", "3 B"}));
    EXPECT_EQ(titles(sequencer->upcomingEntries()), QStringList({"X", "A", "B"}));
    EXPECT_EQ(titles(coordinator->queue()), QStringList({"X", "A", "B"}));
    EXPECT_EQ(resets.count(), 0);

    EXPECT_FALSE(view.model().moveRows({}, 0, 1, {}, 3)) << "the now-playing row stays";
}

TEST_F(QueueViewTest, ClearingKeepsThePlayingEntryAndAnEmptyListShowsTheEmptyState)
{
    QueueView& view = open();
    EXPECT_TRUE(showsEmptyState(view));
    auto* clear = view.findChild<QPushButton*>(QStringLiteral("clearQueue"));
    EXPECT_FALSE(clear->isVisible());

    sequencer->playAll({fileTrack(QStringLiteral("C"), 20), fileTrack(QStringLiteral("A"), 20)});
    settle();
    EXPECT_FALSE(showsEmptyState(view));
    ASSERT_TRUE(clear->isVisible());
    QTest::mouseClick(clear, Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(view), QStringList({"now C"}));
    EXPECT_FALSE(clear->isVisible());
    EXPECT_FALSE(view.findChild<QLabel*>(QStringLiteral("queueCount"))->isVisible());

    sequencer->enqueue(fileTrack(QStringLiteral("B"), 20));
    // With playback stopped, no entry is playing, so the next rows number the first entry 1
    // instead of calling it "now".
    sequencer->stop();
    settle();
    EXPECT_EQ(rows(view), QStringList({"1 C", "2 B"})) << "nothing started: all are upcoming";
    QTest::mouseClick(clear, Qt::LeftButton);
    settle();
    EXPECT_TRUE(sequencer->entries().isEmpty());
    EXPECT_TRUE(showsEmptyState(view));
}

// After the last entry of a run has played to its end, the sequencer keeps it current and the
// player stands at its end: the queue calls nothing running. An entry added then waits as the
// first upcoming one, and a seek back into the finished track makes it run again.
TEST_F(QueueViewTest, AFinishedRunIsNotShownAsRunning)
{
    sequencer->playAll({fileTrack(QStringLiteral("C"), 2)});
    QueueView& view = open();
    ASSERT_EQ(rows(view), QStringList({"now C"}));

    // This runs the clock past the end of C. The sequencer keeps index 0, but the coordinator no
    // longer plays, so no row is shown.
    advanceTo(3);
    settle();
    ASSERT_FALSE(coordinator->isPlaying());
    ASSERT_EQ(sequencer->currentIndex(), 0);
    EXPECT_EQ(rows(view), QStringList());
    EXPECT_TRUE(showsEmptyState(view));

    sequencer->enqueue(fileTrack(QStringLiteral("B"), 2));
    settle();
    EXPECT_FALSE(coordinator->isPlaying());
    EXPECT_EQ(rows(view), QStringList({"1 B"}));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("queueCount"))->text(), "1");

    // Seeking back into C starts it again, so it shows as "now" once more, ahead of B.
    coordinator->seek(0.5);
    settle();
    ASSERT_TRUE(coordinator->isPlaying());
    EXPECT_EQ(rows(view), QStringList({"now C", "1 B"}));
}

} // namespace
