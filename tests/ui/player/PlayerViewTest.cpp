/*
 * Tests the player panel in two layers: first the pure rules behind it (which status line wins,
 * which entry "next" starts, which hold buttons show, how a volume level becomes text), then the
 * real widget on the fixture's coordinator and sequencer. Each widget test opens the panel, drives
 * the coordinator, the clock or simulated keys and clicks, and calls settle so queued refreshes
 * and repaints run before it checks labels, enabled and visible states, paint events or what the
 * coordinator stored. The cover test swaps in a counting decoder to see how often, and on which
 * thread, the picture is decoded.
 */
#include "PlayerViewFixture.h"
#include "ui/player/HoldRow.h"
#include "ui/player/PlayerArtwork.h"
#include "ui/player/SpeedControl.h"
#include "ui/player/VolumeColumn.h"
#include "ui/player/WaveformView.h"
#include "ui/shell/PlayerBarParts.h"
#include "ui/shell/ProgressBar.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QThread>
#include <QToolButton>
#include <atomic>
#include <map>

using namespace velvora;

namespace {

// Icon name expected for the hold and for both ambient-bridge status lines.
const QString kWind = QStringLiteral("wind");

// The cases show the precedence: a set first flag gives the hold line whatever else is set; the
// second flag with both following flags gives the run-out line; the second flag alone gives the
// bridge line; only the fourth flag gives the pause line; with just an upcoming name there is no
// icon, only "Als Nächstes"; with everything empty there is no line at all.
TEST(PlayerStatusLine, TheFirstStateThatHoldsDecides)
{
    const std::optional<QString> upcoming = QStringLiteral("Tango");
    const std::optional<QString> none;
    // The bridge line names the upcoming entry first, falls back to the last field ("Q") when
    // there is none, and shows a dash when both are empty.
    const struct {
        const char* name;
        PlayerStatusInput input;
        std::optional<PlayerStatusLine> line;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"upcoming", {false, false, false, false, upcoming, none},
            PlayerStatusLine{QString(), QStringLiteral("Als Nächstes: Tango")}},
        {"hold wins over bridge and pause", {true, true, true, true, upcoming, none},
            PlayerStatusLine{
                kWind, QStringLiteral("Ambient gehalten – »Weiter« für nächsten Titel")}},
        {"dance-school bridge wins over upcoming", {false, true, true, true, upcoming, none},
            PlayerStatusLine{kWind, QStringLiteral("Titel läuft aus – danach Ambient-Halt")}},
        {"bridge names the upcoming entry",
            {false, true, false, false, upcoming, QStringLiteral("Q")},
            PlayerStatusLine{kWind, QStringLiteral("Ambient-Brücke – als Nächstes: Tango")}},
        {"bridge falls back to the queued title",
            {false, true, false, false, none, QStringLiteral("Q")},
            PlayerStatusLine{kWind, QStringLiteral("Ambient-Brücke – als Nächstes: Q")}},
        {"bridge with nothing next", {false, true, false, false, none, none},
            PlayerStatusLine{kWind, QStringLiteral("Ambient-Brücke – als Nächstes: —")}},
        {"single pause", {false, false, false, true, upcoming, none},
            PlayerStatusLine{QStringLiteral("pause.circle"),
                QStringLiteral("Titel pausiert (Tanzschulmodus) – »Weiter« für nächsten")}},
    };
    // SCOPED_TRACE labels a failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(playerStatusLine(c.input), c.line);
    }
}

// Current 0 of 3 gives 1; current 2 of 3 is the last entry, so nothing follows; no current entry
// also gives nothing, even with three listed.
TEST(PlayerNextButton, StartsTheEntryAfterTheCurrentOne)
{
    const struct {
        std::optional<qsizetype> current;
        qsizetype count;
        std::optional<qsizetype> next;
    } cases[] = {
        {0, 3, 1}, {2, 3, std::nullopt}, // the last entry
        {std::nullopt, 3, std::nullopt}, // listed but none started
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextEntryIndex(c.current, c.count), c.next);
}

TEST(PlayerHoldButtons, FollowTheHoldAndThePause)
{
    using B = HoldButton;
    // Holding decides alone: it always shows "continue in track" and "next track", whether or not
    // a pause is awaited; only awaiting shows resume; neither shows "hold ambient".
    const struct {
        bool holding;
        bool awaiting;
        std::vector<HoldButton> shown;
    } cases[] = {
        {false, false, {B::holdAmbient}},
        {true, false, {B::continueInTrack, B::nextTrack}},
        {false, true, {B::resume}},
        {true, true, {B::continueInTrack, B::nextTrack}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holdButtons(c.holding, c.awaiting), c.shown) << c.holding << c.awaiting;
}

// The level is scaled to percent and rounded to the nearest whole number: 0.005 becomes 0.5 and
// rounds up to "1 %", 0.994 becomes 99.4 and rounds down to "99 %".
TEST(PlayerVolumeText, IsTheRoundedPercentage)
{
    const std::pair<float, const char*> cases[]
        = {{0.0f, "0 %"}, {0.3f, "30 %"}, {0.005f, "1 %"}, {0.994f, "99 %"}, {1.0f, "100 %"}};
    for (const auto& [level, text] : cases)
        EXPECT_EQ(volumePercentText(level), QString::fromUtf8(text)) << level;
}

using PlayerViewTest = test::PlayerViewFixture;

// With no track, the title shows the placeholder, play is disabled, the hold row is hidden and the
// progress bar stands where the waveform would be.
TEST_F(PlayerViewTest, BeforeAnyTrackThePanelShowsNothingToPlay)
{
    open();
    EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("Kein Track geladen"));
    EXPECT_FALSE(view->playButton()->isEnabled());
    EXPECT_FALSE(view->holdRow()->isVisible());
    EXPECT_TRUE(view->progressBar()->isVisible());
    EXPECT_FALSE(view->waveform()->isVisible());
}

TEST_F(PlayerViewTest, SpaceTogglesPlaybackOnlyWithATrackLoaded)
{
    open();
    QApplication::setActiveWindow(view.get());
    // Key clicks are checked only once the view is the active window, so the space key reaches it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Without a track the first space press must neither load nor start anything.
    QTest::keyClick(view.get(), Qt::Key_Space);
    settle();
    EXPECT_FALSE(coordinator->hasTrack());
    EXPECT_FALSE(coordinator->isPlaying());

    playFile(2.0);
    ASSERT_TRUE(coordinator->isPlaying());
    // With a track playing, each press flips playback: first pause, then play again.
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_FALSE(coordinator->isPlaying());
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_TRUE(coordinator->isPlaying());
}

TEST_F(PlayerViewTest, ShowingTheModelWritesNothingBack)
{
    // The target BPM is set before the view exists, so the panel's first refresh has to show the
    // adjusted rate without writing it back.
    coordinator->setTargetBPMEnabled(true);
    coordinator->setTargetBPM(170);
    playFile(2.0, 120.0);
    open();
    // 120 towards 170 folds to 240 and clamps at 0.85; showing that must not store 204.
    EXPECT_EQ(coordinator->targetBPM(), 170.0);
    EXPECT_EQ(view->speedControl()->slider()->value(), 0);

    // The one expected write is setMasterVolume's own; the refresh that updates the "40 %" label
    // must add none.
    const std::size_t writes = volume.written().size();
    coordinator->setMasterVolume(0.4f);
    settle();
    EXPECT_EQ(view->volumeColumn()->masterValue()->text(), QStringLiteral("40 %"));
    EXPECT_EQ(volume.written().size(), writes + 1) << "the refresh wrote the system volume";
}

TEST_F(PlayerViewTest, AmbientSliderMovesInHundredths)
{
    open();
    QSlider* slider = view->volumeColumn()->ambientSlider();
    EXPECT_EQ(view->volumeColumn()->ambientValue()->text(), QStringLiteral("30 %"));
    // One single step moves the ambient level by a hundredth: 30 % becomes 31 %, stored as 0.31.
    slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    settle();
    EXPECT_NEAR(coordinator->profile().ambientVolumePct, 0.31f, 1e-6f);
    EXPECT_EQ(view->volumeColumn()->ambientValue()->text(), QStringLiteral("31 %"));
}

// Without the sound server's client nothing can move the computer's volume: "Gesamt" is off
// and its tool tip says why, instead of a slider that silently does nothing.
TEST_F(PlayerViewTest, WithoutTheVolumeClientGesamtIsOffAndSaysWhy)
{
    // Availability is read when a volume column is built, so the flag is set before open.
    volume.available = false;
    open();
    QSlider* master = view->volumeColumn()->masterSlider();
    EXPECT_FALSE(master->isEnabled());
    // The reason sits in the tool tip of the slider's parent widget, and names the volume client.
    EXPECT_TRUE(master->parentWidget()->toolTip().contains(QStringLiteral("„pactl“")))
        << master->parentWidget()->toolTip().toStdString();
    EXPECT_TRUE(view->volumeColumn()->ambientSlider()->isEnabled());

    volume.available = true;
    // A new column built after the client comes back shows the reachable case: enabled and no
    // mention of the client.
    VolumeColumn reachable(*coordinator);
    EXPECT_TRUE(reachable.masterSlider()->isEnabled());
    EXPECT_FALSE(
        reachable.masterSlider()->parentWidget()->toolTip().contains(QStringLiteral("pactl")));
}

TEST_F(PlayerViewTest, APositionTickRepaintsOnlyTheWaveformBoundaryAndTheTime)
{
    // playFile also delivers the waveform scan, so the waveform is visible once the panel opens.
    playFile(4.0);
    open();
    ASSERT_FALSE(coordinator->waveform().empty());
    ASSERT_TRUE(view->waveform()->isVisible());

    // Counts paint events per widget; returning false lets every paint go through unchanged.
    struct PaintCounter : QObject {
        std::map<QObject*, int> paints;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints[watched];
            return false;
        }
    } counter;
    const QList<QWidget*> widgets = view->findChildren<QWidget*>();
    for (QWidget* widget : widgets)
        widget->installEventFilter(&counter);
    // A painted widget is allowed if it is the waveform, the elapsed label or any of their
    // ancestors, found by walking up the parent chain from each.
    const auto mayPaint = [&](QObject* widget) {
        for (QObject* allowed :
            {static_cast<QObject*>(view->waveform()), static_cast<QObject*>(view->elapsedLabel())})
            for (QObject* o = allowed; o; o = o->parent())
                if (o == widget)
                    return true;
        return false;
    };

    // Halfway through the 4-second track both the played boundary and the elapsed text change.
    coordinator->playhead().setPosition(2.0);
    settle();
    EXPECT_GT(counter.paints[view->waveform()], 0);
    EXPECT_GT(counter.paints[view->elapsedLabel()], 0);
    for (const auto& [widget, count] : counter.paints)
        EXPECT_TRUE(mayPaint(widget))
            << widget->metaObject()->className() << " " << widget->objectName().toStdString();

    // A tick that moves neither the boundary pixel nor the text repaints nothing.
    counter.paints.clear();
    coordinator->playhead().setPosition(2.0001);
    settle();
    EXPECT_TRUE(counter.paints.empty());
}

TEST_F(PlayerViewTest, HoldRowShowsTheStemsSwitchesOfTheCoordinator)
{
    // A stem track makes the coordinator use stems, which is what shows the hold row.
    coordinator->play(stemTrack(QStringLiteral("Rumba"), 4.0));
    clock.runPending();
    open();
    ASSERT_TRUE(coordinator->usingStems());
    ASSERT_TRUE(view->holdRow()->isVisible());
    const auto shown = view->holdRow()->visibleHoldButtons();
    // Nothing is held yet, so the only hold button is "Ambient halten".
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->text(), QStringLiteral("Ambient halten"));

    // The switch works both ways: a click turns drums off in the coordinator, and turning them on
    // in the coordinator checks the switch after a refresh.
    view->holdRow()->drumsSwitch()->click();
    EXPECT_FALSE(coordinator->drumsEnabled());
    coordinator->setDrumsEnabled(true);
    settle();
    EXPECT_TRUE(view->holdRow()->drumsSwitch()->isChecked());
}

} // namespace

// The cover is read, decoded and cut to size on a worker, once per file: the position tick
// repaints the panel ten times a second, and a paint must not decode or scale a picture.
TEST_F(PlayerViewTest, TheCoverIsDecodedOnceOnAWorkerNotInEveryPaint)
{
    PlayerView& view = open();
    auto* artwork = view.findChild<PlayerArtwork*>();
    ASSERT_TRUE(artwork);
    std::atomic<int> decodes = 0;
    std::atomic<bool> decodedOnMainThread = false;
    QThread* mainThread = QThread::currentThread();
    // The decoder wraps the real decode to count calls and note whether any call ran on the main
    // thread; both counters are atomic because the call runs on a worker.
    artwork->setDecoder([&](const QString& path, int pixelSize) {
        ++decodes;
        if (QThread::currentThread() == mainThread)
            decodedOnMainThread = true;
        return PlayerArtwork::decode(path, pixelSize);
    });
    // Polls for up to five seconds, keeping the event loop running between short sleeps, and
    // reports whether a picture arrived.
    const auto waitForPicture = [&] {
        QElapsedTimer waited;
        waited.start();
        while (!artwork->hasPicture() && waited.elapsed() < 5000) {
            QApplication::processEvents();
            QThread::msleep(5);
        }
        return artwork->hasPicture();
    };

    // A solid red cover, so its centre stays red however the picture is cropped or scaled.
    QImage cover(300, 200, QImage::Format_RGB32);
    cover.fill(Qt::red);
    const QString coverPath = home.filePath(QStringLiteral("cover.png"));
    ASSERT_TRUE(cover.save(coverPath));
    Track withCover = fileTrack(QStringLiteral("Rumba"), 5);
    withCover.artworkPath = Location::fromLocalFile(coverPath);

    coordinator->play(withCover);
    clock.runPending();
    settle();
    ASSERT_TRUE(waitForPicture());
    // Twenty forced repaints and position ticks must not add a single decode.
    for (int i = 0; i < 20; ++i) {
        artwork->repaint();
        clock.advance(PlaybackCoordinator::tickInterval);
        settle();
    }
    EXPECT_EQ(decodes.load(), 1);
    EXPECT_FALSE(decodedOnMainThread.load());
    // The centre pixel of the rendered widget shows that the decoded cover is the one drawn.
    const QImage shown = artwork->grab().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::red));

    // A track without a cover shows the placeholder; the cover of the next one is read anew.
    coordinator->play(fileTrack(QStringLiteral("Tango"), 5));
    clock.runPending();
    settle();
    // A track without a cover clears the picture.
    EXPECT_FALSE(artwork->hasPicture());
    coordinator->play(withCover);
    clock.runPending();
    settle();
    ASSERT_TRUE(waitForPicture());
    artwork->repaint();
    // Playing the first cover again decodes it a second time: the decode happens once per play,
    // not once for all time.
    EXPECT_EQ(decodes.load(), 2);
}
