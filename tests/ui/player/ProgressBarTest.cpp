/*
 * Tests the progress bar: first the pure rules that turn a position into the played fraction and a
 * release point into a seek fraction, both clamped to 0 through 1, then the widget, which reports
 * a seek through onSeek only when the mouse button is released.
 */
#include "ui/player/ProgressBar.h"

#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

using namespace velvora;

namespace {

// 30 of 120 seconds gives 0.25; a position past the end clamps to 1, a negative or NaN position
// gives 0, and so does a total of zero or below.
TEST(ProgressBarRules, PlayedFractionStaysWithinTheBar)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double current, total, fraction;
    } cases[] = {
        {30, 120, 0.25},
        {130, 120, 1.0},
        {-5, 120, 0.0},
        {nan, 120, 0.0},
        {30, 0, 0.0},
        {30, -1, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playedFraction(c.current, c.total), c.fraction) << c.current << "/" << c.total;
}

// The fraction is x over the width, clamped: 50 of 200 gives 0.25, -40 gives 0, 500 gives 1; a
// zero width gives no fraction at all, not a division by zero.
TEST(ProgressBarRules, AReleaseGivesTheClampedFraction)
{
    const struct {
        double x, width;
        std::optional<double> fraction;
    } cases[] = {
        {0, 200, 0.0},
        {200, 200, 1.0},
        {50, 200, 0.25},
        {-40, 200, 0.0},
        {500, 200, 1.0},
        {10, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seekFraction(c.x, c.width), c.fraction) << c.x << " of " << c.width;
}

TEST(ProgressBarWidget, OnlyTheReleasePointSeeks)
{
    QWidget window;
    auto* bar = new ProgressBar(&window);
    bar->setGeometry(20, 20, 200, bar->minimumSizeHint().height());
    window.resize(400, 100);
    std::vector<double> seeks;
    bar->onSeek = [&](double fraction) { seeks.push_back(fraction); };

    // Each press starts at 100 pixels, half of the bar, yet the recorded seeks follow only the
    // release points: left of the bar gives 0, right of it gives 1, and 50 gives 0.25.
    const QPoint onBar(100, 3);
    // Dragged out to either side: the mouse is grabbed by the bar while pressed.
    QTest::mousePress(bar, Qt::LeftButton, {}, onBar);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(-30, 3));
    QTest::mousePress(bar, Qt::LeftButton, {}, onBar);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(260, 3));
    QTest::mousePress(bar, Qt::LeftButton, {}, onBar);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(50, 3));
    EXPECT_EQ(seeks, (std::vector<double>{0.0, 1.0, 0.25}));

    // At zero width the release has no fraction, so a press and release add no seek.
    bar->resize(0, bar->height());
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(0, 3));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(0, 3));
    EXPECT_EQ(seeks.size(), 3u);
}

} // namespace
