/*
 * Drives the Apple Music player bar on the fake player and the real playback coordinator from
 * AppleMusicViewFixture. It checks that the labels, transport buttons and play symbol follow the
 * player's queue and status. It also checks that the volume label and slider show the
 * coordinator's master volume and write it back only on user input. Each change is followed by
 * settle() so that queued refreshes reach the widgets before anything is read.
 */
#include "ui/applemusic/AppleMusicPlayerBar.h"

#include "AppleMusicViewFixture.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/ProgressBar.h"

#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>

using namespace velvora;
using namespace velvora::test;

namespace {

class AppleMusicPlayerBarTest : public AppleMusicViewFixture {
protected:
    // The bar is shown at the player area's height; the fixture owns it and drops it before the
    // controller in TearDown.
    AppleMusicPlayerBar& open()
    {
        return show(std::make_unique<AppleMusicPlayerBar>(controller(), *coordinator),
            {1100, sizes::playerAreaHeight});
    }

    // Enabled states of previous, play and next, in that order, so that one comparison checks all
    // three.
    static std::vector<bool> transport(const AppleMusicPlayerBar& bar)
    {
        return {bar.previousButton()->isEnabled(), bar.playButton()->isEnabled(),
            bar.nextButton()->isEnabled()};
    }
};

TEST_F(AppleMusicPlayerBarTest, TheTransportFollowsTheCurrentEntryAndThePlayButtonTheStatus)
{
    AppleMusicPlayerBar& bar = open();
    EXPECT_EQ(bar.titleLabel()->text(), QStringLiteral("Apple Music"));
    EXPECT_EQ(bar.subtitleLabel()->text(), QStringLiteral("Kein Titel geladen"));
    // With an empty queue all three are disabled and both labels show fixed placeholder text.
    EXPECT_EQ(transport(bar), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(bar.playSymbol(), QStringLiteral("play.fill"));

    // A single entry is enough to enable previous and next as well as play.
    MusicSong bare = song(QStringLiteral("1"), QStringLiteral("Bolero"));
    player.setQueue({bare});
    settle();
    EXPECT_EQ(bar.titleLabel()->text(), QStringLiteral("Bolero"));
    EXPECT_EQ(bar.subtitleLabel()->text(), QStringLiteral("Artist 1"));
    EXPECT_EQ(transport(bar), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(bar.playSymbol(), QStringLiteral("play.fill"));

    player.setStatus(MusicPlayer::PlaybackStatus::playing);
    settle();
    EXPECT_EQ(bar.playSymbol(), QStringLiteral("pause.fill"));
    // The buttons depend on the entry alone, not on whether Apple Music is the active player.
    EXPECT_FALSE(controller().isActive());
    // The click reaches the fake player, which records it as skipNext.
    QTest::mouseClick(bar.nextButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(player.calls().contains(QStringLiteral("skipNext")));
}

TEST_F(AppleMusicPlayerBarTest, TheVolumeReadsInWholePercentAndTheSliderStoresIt)
{
    AppleMusicPlayerBar& bar = open();
    // 0.125 shows 13 % and 0.1234 shows 12 %, so the label rounds to the nearest whole percent.
    const struct {
        float volume;
        const char* text;
    } cases[]
        = {{0.0f, "0 %"}, {0.5f, "50 %"}, {0.125f, "13 %"}, {1.0f, "100 %"}, {0.1234f, "12 %"}};
    for (const auto& c : cases) {
        coordinator->setMasterVolume(c.volume);
        settle();
        EXPECT_EQ(bar.volumeLabel()->text(), QString::fromUtf8(c.text)) << c.volume;
        // Showing a volume writes nothing back, not even the slider's rounded value.
        EXPECT_EQ(coordinator->masterVolume(), c.volume);
    }
    // Counts the writes so far, so that the key press below can be shown to add exactly one.
    const auto writes = volume.written().size();

    bar.volumeSlider()->setFocus();
    // Home moves the focused slider to its minimum, which stores 0 once.
    QTest::keyClick(bar.volumeSlider(), Qt::Key_Home);
    settle();
    EXPECT_FLOAT_EQ(coordinator->masterVolume(), 0.0f);
    EXPECT_EQ(volume.written().size(), writes + 1);
    EXPECT_EQ(bar.volumeLabel()->text(), QStringLiteral("0 %"));
}

} // namespace
