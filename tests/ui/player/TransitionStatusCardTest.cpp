#include "ui/player/TransitionStatusCard.h"

#include "QueueViewFixture.h"
#include "support/EventLoop.h"
#include "ui/player/TransitionCountdown.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace velvora;
using namespace velvora::test;

namespace {

TEST(TransitionCountdownText, RemainingTimeBeforeTheTransitionStarts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double duration, position, lead;
        const char* text;
    };
    const Case cases[] = {
        {200, 150, 30, "in 0:20"}, // ambient bridge, 30 s before the end
        {200, 150, 8, "in 0:42"}, // volume crossfade, fade limited to 8 s
        {10, 9.5, 0, "läuft gleich"}, // exactly 0.5 s left
        {10, 9.49, 0, "in 0:01"}, // 0.51 s left
        {200, 116.6, 0, "in 1:23"},
        {100, 120, 0, "läuft gleich"}, // past the end
        {100, 120, 30, "läuft gleich"},
        {0, 3, 5, "läuft gleich"}, // an Apple Music song whose duration is not known yet
        {nan, 0, 0, "läuft gleich"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(countdownText(c.duration, c.position, c.lead), QString::fromUtf8(c.text))
            << c.duration << " " << c.position << " " << c.lead;
}

TEST(TransitionLine, TheFirstCaseThatHoldsDecides)
{
    using Detail = NextTransitionLine::Detail;
    using Upcoming = std::optional<MixSequencer::UpcomingTransition>;
    const QString forced = QStringLiteral("erzwungen – Apple Music ♫");
    struct Case {
        bool queueMode;
        Upcoming upcoming;
        const char* title;
        Detail detail;
        const char* text;
        NamedColour colour;
    };
    const Case cases[] = {
        {false, Upcoming({TransitionKind::ambient, std::nullopt}), "Stoppt am Titelende",
            Detail::note, "Kein Übergang – Wiedergabe endet danach.", NamedColour::secondary},
        {true, std::nullopt, "Kein Folgetitel", Detail::note, "Letzter Titel der Warteschlange.",
            NamedColour::secondary},
        {true, Upcoming({TransitionKind::sequential, forced}), "Nacheinander", Detail::reason,
            "erzwungen – Apple Music ♫", NamedColour::secondary},
        {true, Upcoming({TransitionKind::ambient, std::nullopt}), "Ambient-Brücke",
            Detail::countdown, "", NamedColour::indigo},
        {true, Upcoming({TransitionKind::volume, std::nullopt}), "Volume-Crossfade",
            Detail::countdown, "", NamedColour::teal},
        {true, Upcoming({TransitionKind::overlap, std::nullopt}), "5-s-Overlap (Apple-Grenze)",
            Detail::countdown, "", NamedColour::orange},
    };
    for (const Case& c : cases) {
        const NextTransitionLine line = nextTransitionLine(c.queueMode, c.upcoming);
        EXPECT_EQ(line.title, QString::fromUtf8(c.title));
        EXPECT_EQ(line.detail, c.detail) << c.title;
        EXPECT_EQ(line.text, QString::fromUtf8(c.text)) << c.title;
        EXPECT_EQ(line.colour, c.colour) << c.title;
    }
}

TEST(TransitionLine, LeadTimesAndTheTargetText)
{
    CrossfadeProfile profile;
    profile.ambientOffset = 30;
    profile.fadeDuration = 15;
    EXPECT_EQ(transitionLeadTime(TransitionKind::ambient, profile), 30);
    EXPECT_EQ(transitionLeadTime(TransitionKind::volume, profile), 8);
    EXPECT_EQ(transitionLeadTime(TransitionKind::overlap, profile), 5);
    EXPECT_EQ(transitionLeadTime(TransitionKind::sequential, profile), 0);
    profile.fadeDuration = 5;
    EXPECT_EQ(transitionLeadTime(TransitionKind::volume, profile), 5);

    EXPECT_EQ(targetBPMText(121.5), "122 BPM");
    EXPECT_EQ(targetBPMText(120.4), "120 BPM");
}

class TransitionStatusCardTest : public QueueViewFixture {
protected:
    TransitionStatusCard& open()
    {
        auto card
            = std::make_unique<TransitionStatusCard>(*coordinator, *sequencer, apple, nullptr);
        card->resize(320, 200);
        card->show();
        // The window's activation arrives on its own time and repaints the focused control; it
        // must be over before a test counts paints.
        card->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(card.get()));
        auto& shown = *card;
        widget = std::move(card);
        settle();
        return shown;
    }
};

TEST_F(TransitionStatusCardTest, ChoosingAModeSetsItsFlagsAndLeavesShuffleAlone)
{
    changeProfile([](CrossfadeProfile& p) { p.shuffle = true; });
    auto* picker = open().findChild<QComboBox*>(QStringLiteral("modePicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "DJ-Modus");

    QTest::keyClick(picker, Qt::Key_End); // "Tanzschule"
    CrossfadeProfile profile = coordinator->profile();
    EXPECT_TRUE(profile.queueMode && profile.danceSchoolMode && !profile.repeatAll);
    EXPECT_TRUE(profile.shuffle);

    QTest::keyClick(picker, Qt::Key_Home); // "Einmal"
    profile = coordinator->profile();
    EXPECT_FALSE(profile.queueMode || profile.danceSchoolMode || profile.repeatAll);
    EXPECT_TRUE(profile.shuffle);
    EXPECT_EQ(storedSettings().profile, profile);

    settle();
    EXPECT_EQ(
        widget->findChild<QLabel*>(QStringLiteral("kindTitle"))->text(), "Stoppt am Titelende");
}

// Every mode shows whole in the picker ("Wiederholen", not "Wied…olen"), and its list is as
// wide as its longest entry.
TEST_F(TransitionStatusCardTest, EveryModeFitsThePickerAndItsList)
{
    auto* picker = open().findChild<QComboBox*>(QStringLiteral("modePicker"));
    ASSERT_NE(picker, nullptr);
    for (int i = 0; i < picker->count(); ++i) {
        const QString text = picker->itemText(i);
        SCOPED_TRACE(text.toStdString());
        picker->setCurrentIndex(i);
        settle();
        QStyleOptionComboBox option;
        option.initFrom(picker);
        option.currentText = text;
        option.currentIcon = picker->itemIcon(i);
        option.iconSize = picker->iconSize();
        option.frame = true;
        const QRect field = picker->style()->subControlRect(
            QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker);
        // The label draws the icon, a gap of 4 and the text, and elides what does not fit.
        EXPECT_GE(field.width(),
            picker->iconSize().width() + 4 + picker->fontMetrics().horizontalAdvance(text));
        EXPECT_GE(
            picker->view()->sizeHintForColumn(0), picker->fontMetrics().horizontalAdvance(text));
    }
    // The list draws a check column beside the icons that its items' size hint leaves out.
    picker->setCurrentIndex(0);
    picker->showPopup();
    settle();
    EXPECT_GE(
        picker->view()->width(), picker->view()->sizeHintForColumn(0) + picker->iconSize().width());
    picker->hidePopup();
}

TEST_F(TransitionStatusCardTest, APositionTickRepaintsOnlyTheCountdown)
{
    changeProfile([](CrossfadeProfile& p) { p.enabled = false; }); // a volume crossfade follows
    sequencer->playAll({fileTrack(QStringLiteral("A"), 30), fileTrack(QStringLiteral("B"), 30)});
    TransitionStatusCard& card = open();
    ASSERT_EQ(card.findChild<QLabel*>(QStringLiteral("kindTitle"))->text(), "Volume-Crossfade");
    auto* countdown = card.findChild<TransitionCountdown*>(QStringLiteral("countdown"));
    ASSERT_TRUE(countdown->isVisible());
    EXPECT_EQ(countdown->text(), "in 0:22");

    // Whatever the style or the platform still repaints on its own time after showing the card
    // (the window's activation, a control's first polish) is over before the count begins.
    for (int quiet = 0; quiet < 20; ++quiet) {
        PaintCounter settling(card);
        QTest::qWait(150);
        if (settling.painted.isEmpty())
            break;
    }
    PaintCounter counter(card);
    for (int tick = 0; tick < 12; ++tick) {
        clock.advance(PlaybackCoordinator::tickInterval);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(countdown->text(), "in 0:21");
    // Labels are transparent: what lies under the countdown repaints with it, nothing else.
    const QRect countdownRect(countdown->mapTo(&card, QPoint()), countdown->size());
    EXPECT_FALSE(counter.painted.isEmpty());
    EXPECT_TRUE(counter.painted.subtracted(countdownRect).isEmpty())
        << counter.painted.boundingRect().width() << "x" << counter.painted.boundingRect().height();
}

// The test runs on screens of 900 and 768 px and of the main window's smallest height (the
// offscreen platform's screen configuration beside this file). Wherever the card sits on them,
// the settings popup opens whole on the screen and leaves the gear free to close it again.
TEST_F(TransitionStatusCardTest, TheSettingsPopupLeavesTheGearFreeOnEveryScreen)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    std::vector<int> heights;
    for (const QScreen* screen : screens)
        heights.push_back(screen->availableGeometry().height());
    std::sort(heights.begin(), heights.end());
    ASSERT_EQ(heights, (std::vector<int>{600, 768, 900}))
        << "run with QT_QPA_PLATFORM=offscreen:configfile=" << VELVORA_SOURCE_DIR
        << "/tests/ui/player/screens.json";

    TransitionStatusCard& card = open();
    auto* gear = card.findChild<QToolButton*>(QStringLiteral("settingsButton"));
    ASSERT_NE(gear, nullptr);
    for (QScreen* screen : screens) {
        const QRect room = screen->availableGeometry();
        const int top = room.top();
        const int middle = room.center().y() - card.height() / 2;
        const int bottom = room.bottom() + 1 - card.frameGeometry().height();
        for (const int y : {top, middle, bottom}) {
            for (const int x : {room.left(), room.right() + 1 - card.frameGeometry().width()}) {
                card.move(x, y);
                ASSERT_TRUE(runUntil([&] { return gear->screen() == screen; }));
                const QRect gearRect(gear->mapToGlobal(QPoint(0, 0)), gear->size());
                SCOPED_TRACE(QStringLiteral("gear at %1,%2 on %3")
                                 .arg(gearRect.x())
                                 .arg(gearRect.y())
                                 .arg(screen->name())
                                 .toStdString());

                QTest::mouseClick(gear, Qt::LeftButton);
                QWidget* popup = card.settingsPopup();
                ASSERT_NE(popup, nullptr);
                ASSERT_TRUE(popup->isVisible());
                EXPECT_FALSE(popup->frameGeometry().intersects(gearRect));
                EXPECT_TRUE(room.contains(popup->frameGeometry()));
                popup->close();
                ASSERT_TRUE(runUntil([&] {
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    return card.settingsPopup() == nullptr;
                }));
            }
        }
    }
}

} // namespace
