/*
 * Tests how the waveform view splits bars into played and unplayed, first by counting, then in
 * painted pixels. Bar i of n stands at i / n and counts as played once that is at or below the
 * progress; progress past 1 counts every bar, and negative or NaN progress counts none. The
 * picture tests paint the view into an image and read each bar's middle pixel.
 */
#include "ui/player/WaveformView.h"

#include "ui/shell/PlayerVocabulary.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>
#include <limits>

using namespace velvora;

namespace {

TEST(WaveformBars, TheBarHoldingThePositionIsAlreadyPlayed)
{
    const struct {
        double progress;
        std::size_t bars;
        int played;
    } cases[] = {
        {0.0, 220, 1},
        {1.0, 220, 220},
        {1.5, 220, 220},
        {0.5, 4, 3}, // 0, 0.25 and 0.5 are at or below the progress
        {0.49, 4, 2},
        {-0.1, 4, 0},
        {std::numeric_limits<double>::quiet_NaN(), 4, 0},
        {0.5, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playedBarCount(c.progress, c.bars), c.played) << c.progress << " " << c.bars;
}

class WaveformPicture : public testing::Test {
protected:
    // The view painted into an image; the bars are all full height, so each bar's middle pixel
    // shows its colour.
    QImage paintAt(double progress)
    {
        view.setProgress(progress);
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        view.render(&image);
        return image;
    }
    QColor barColour(const QImage& image, int bar) const
    {
        const double step = static_cast<double>(view.width()) / bars;
        // At 880 px and 220 bars each bar is 4 px wide, so bar i is read at x = 4i + 1 on the
        // middle row.
        return image.pixelColor(static_cast<int>(step * bar + step / 2 - 0.5), view.height() / 2);
    }

    static constexpr int bars = 220;
    WaveformView view;
};

TEST_F(WaveformPicture, PlayedBarsAreAccentAndTheRestDimmed)
{
    view.resize(880, 38);
    view.setSamples(std::vector<float>(bars, 1.0f));
    const QColor accent = namedColour(NamedColour::accent, view.palette());

    QImage start = paintAt(0.0);
    EXPECT_EQ(barColour(start, 0), accent);
    EXPECT_NE(barColour(start, 1), accent);
    // A dimmed bar still differs from the white fill, so it is drawn and not left out.
    EXPECT_NE(barColour(start, 1), QColor(Qt::white)) << "the dimmed bar is drawn";

    QImage end = paintAt(1.0);
    for (int i = 0; i < bars; ++i)
        ASSERT_EQ(barColour(end, i), accent) << i;

    // Moving back repaints from the cached pictures, not from stale pixels.
    QImage back = paintAt(0.5);
    // At 0.5, bars 0 to 110 stand at or below 110 / 220, so 111 bars are accent and bar 111 is the
    // first dimmed one.
    EXPECT_EQ(barColour(back, 110), accent);
    EXPECT_NE(barColour(back, 111), accent);
}

} // namespace
