/*
 * Tests how the transition settings panel shows and writes the crossfade profile. The panel is
 * reached through the status card's settings popup, as a user would open it. sliderValueText cuts
 * slider values towards zero before adding their unit. Opening the panel changes neither the
 * coordinator's profile nor the stored settings; only a user's move writes, and then only the
 * field it moved. The tests also check the priority row move buttons and that the wheel moves a
 * slider only once it has the focus.
 */
#include "ui/player/TransitionSettingsPanel.h"

#include "QueueViewFixture.h"
#include "ui/player/TransitionStatusCard.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

using namespace velvora;
using namespace velvora::test;

namespace {

TEST(SliderValueText, CutsTowardsZero)
{
    using Unit = ProfileSlider::Unit;
    struct Case {
        double value;
        Unit unit;
        const char* text;
    };
    const Case cases[] = {
        {30, Unit::seconds, "30 s"},
        {14.9, Unit::seconds, "14 s"},
        {850, Unit::hertz, "850 Hz"},
        {825.9, Unit::hertz, "825 Hz"},
        {double(0.6f), Unit::percent, "60 %"},
        {double(0.29f), Unit::percent, "28 %"},
        {0.5, Unit::percent, "50 %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sliderValueText(c.value, c.unit), QString::fromUtf8(c.text)) << c.value;
}

class TransitionSettingsPanelTest : public QueueViewFixture {
protected:
    // The card with its settings popup open; the panel inside it.
    TransitionSettingsPanel& openPanel()
    {
        auto card
            = std::make_unique<TransitionStatusCard>(*coordinator, *sequencer, apple, nullptr);
        card->show();
        // The panel is looked up in the popup only after toggleSettings() has opened it; the card
        // then goes into `widget`, which keeps it, and the panel inside it, alive for the test.
        card->toggleSettings();
        auto* panel = card->settingsPopup()->findChild<TransitionSettingsPanel*>();
        widget = std::move(card);
        settle();
        return *panel;
    }

    static QToolButton* moveButton(TransitionSettingsPanel& panel, int row, const char* which)
    {
        // Each priority row is a widget named "priorityRow<n>", holding tool buttons named "up"
        // and "down".
        return panel.findChild<QWidget*>(QStringLiteral("priorityRow%1").arg(row))
            ->findChild<QToolButton*>(QString::fromLatin1(which));
    }

    QSlider* slider(TransitionSettingsPanel& panel, int index)
    {
        // Sliders are named "slider<n>"; in these tests, 1 is the fade length and 4 is the reverb
        // share.
        return panel.findChild<QSlider*>(QStringLiteral("slider%1").arg(index));
    }
};

TEST_F(TransitionSettingsPanelTest, OpeningWritesNothingAndAUserMoveWritesItsStep)
{
    // 14.9 and 825 lie off the sliders' whole steps, so a slider that wrote its own snapped value
    // while opening would change them and fail the checks below.
    changeProfile([](CrossfadeProfile& p) {
        p.fadeDuration = 14.9;
        p.lowpassTargetHz = 825;
    });
    const CrossfadeProfile before = coordinator->profile();
    const TrackRepository::PlaybackSettings stored = storedSettings();
    QSignalSpy profileChanges(coordinator.get(), &PlaybackCoordinator::profileChanged);

    TransitionSettingsPanel& panel = openPanel();
    EXPECT_EQ(profileChanges.count(), 0);
    EXPECT_EQ(coordinator->profile(), before);
    EXPECT_EQ(storedSettings(), stored);
    QStringList texts;
    for (const QLabel* label : panel.findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("14 s") && texts.contains("825 Hz") && texts.contains("60 %"))
        << texts.join(u'|').toStdString();

    // The reverb share one page down from 60 %: hundredths, not only 0 or 1.
    QSlider* reverb = slider(panel, 4);
    ASSERT_NE(reverb, nullptr);
    // One page down from 0.6 must land on 0.5 exactly, in both the live and the stored profile,
    // while the fade and lowpass values keep their off-step values.
    QTest::keyClick(reverb, Qt::Key_PageDown);
    EXPECT_EQ(coordinator->profile().reverbTargetWet, 0.5f);
    EXPECT_EQ(storedSettings().profile.reverbTargetWet, 0.5f);
    EXPECT_EQ(coordinator->profile().fadeDuration, 14.9) << "an untouched slider keeps its value";
    EXPECT_EQ(coordinator->profile().lowpassTargetHz, 825.0f);
}

TEST_F(TransitionSettingsPanelTest, MoveButtonsAtTheEndsAreDisabledAndMoveTheirOwnRow)
{
    changeProfile([](CrossfadeProfile& p) {
        p.transitionOrder = {TransitionKind::ambient, TransitionKind::volume,
            TransitionKind::ambient, TransitionKind::overlap};
    });
    TransitionSettingsPanel& panel = openPanel();
    for (int row = 0; row < 4; ++row) {
        // Only the first row's up button and the last row's down button are disabled.
        EXPECT_EQ(moveButton(panel, row, "up")->isEnabled(), row > 0) << row;
        EXPECT_EQ(moveButton(panel, row, "down")->isEnabled(), row < 3) << row;
    }

    // The second "Ambient-Brücke" moves up, not the first one (which cannot).
    QTest::mouseClick(moveButton(panel, 2, "up"), Qt::LeftButton);
    EXPECT_EQ(coordinator->profile().transitionOrder,
        QList<TransitionKind>({TransitionKind::ambient, TransitionKind::ambient,
            TransitionKind::volume, TransitionKind::overlap}));

    // The panel catches up with the new order before row 2's button is looked up again, so the
    // second click moves the row that now holds volume.
    settle();
    QTest::mouseClick(moveButton(panel, 2, "down"), Qt::LeftButton);
    EXPECT_EQ(coordinator->profile().transitionOrder,
        QList<TransitionKind>({TransitionKind::ambient, TransitionKind::ambient,
            TransitionKind::overlap, TransitionKind::volume}));
}

// Scrolling through the panel past "Crossfade-/Überblend-Länge" stores nothing: the slider
// leaves the wheel unaccepted, and the application hands a real (spontaneous) wheel event that
// nobody accepted on to the scrolling panel. Once the slider has the focus (a click or Tab), the
// wheel moves it.
TEST_F(TransitionSettingsPanelTest, AWheelMovesOnlyAFocusedSlider)
{
    changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 15; });
    TransitionSettingsPanel& panel = openPanel();
    QSlider* fade = slider(panel, 1);
    ASSERT_NE(fade, nullptr);
    // The wheel is one notch down (−120) at the slider's middle. sendEvent delivers it as not
    // spontaneous, so, as the comment above says, it is not handed on to the panel, and its
    // accepted flag is the slider's own answer.
    const auto turnWheel = [&] {
        const QPointF at(fade->width() / 2.0, fade->height() / 2.0);
        QWheelEvent wheel(at, fade->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(fade, &wheel);
        return wheel.isAccepted();
    };

    ASSERT_FALSE(fade->hasFocus());
    EXPECT_FALSE(turnWheel()) << "left for the panel";
    EXPECT_EQ(coordinator->profile().fadeDuration, 15);
    EXPECT_EQ(storedSettings().profile.fadeDuration, 15);

    // Once focused, the slider takes the wheel and changes the fade length.
    fade->setFocus();
    EXPECT_TRUE(turnWheel());
    EXPECT_NE(coordinator->profile().fadeDuration, 15);
}

} // namespace
