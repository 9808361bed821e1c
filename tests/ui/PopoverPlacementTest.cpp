/*
 * Checks popoverGeometry, which places a 360×560 popover next to a 24×24 gear anchor inside the
 * available screen rect. The table test pins exact rectangles: above the gear, then beside it,
 * then below it, and cut to the space when no place fits it whole. Every result must stay more
 * than popoverGap away from the gear and lie inside the room. A sweep then moves the gear across
 * three screen shapes and requires the whole popover to fit without covering the gear.
 */
#include "ui/shell/PopoverPlacement.h"

#include <QDebug>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

constexpr QSize popover(360, 560);
constexpr QSize gear(24, 24);

// Streams the rect through QDebug so that failure messages show readable geometry. nospace drops
// the separators QDebug would insert.
std::string text(const QRect& rect)
{
    QString out;
    QDebug(&out).nospace() << rect;
    return out.toStdString();
}

TEST(PopoverPlacement, AboveThenBesideThenBelowThenCut)
{
    struct Case {
        const char* what;
        QPoint gear;
        QRect room;
        QRect expected;
    };
    // In the first case the gear's centre is x 1312, so a centred popover would start at 1132 and
    // end at 1492, past 1440; it is pushed in to 1080. Its top at 236 puts its bottom at 796, 4 px
    // above the gear's top at 800.
    const Case cases[] = {
        {"room above: centred over the gear, pushed in from the screen's right edge", {1300, 800},
            {0, 0, 1440, 900}, {1080, 236, 360, 560}},
        {"middle of a 900-px screen: to the left, its top on the screen's", {1300, 450},
            {0, 0, 1440, 900}, {936, 0, 360, 560}},
        {"middle of a 768-px screen beside another one", {2740, 500}, {1440, 0, 1366, 768},
            {2376, 0, 360, 560}},
        {"the window's smallest height under a top bar: kept below the bar", {1000, 560},
            {0, 32, 1040, 568}, {636, 32, 360, 560}},
        {"bottom level with the gear's where the screen allows", {1000, 550}, {0, 0, 1440, 900},
            {636, 14, 360, 560}},
        {"near the left edge: to the right", {20, 450}, {0, 0, 1440, 900}, {48, 0, 360, 560}},
        {"no room above or beside: below", {188, 100}, {0, 0, 400, 900}, {20, 128, 360, 560}},
        {"nowhere whole: above, cut to the space there", {188, 300}, {0, 0, 400, 600},
            {20, 0, 360, 296}},
        {"taller than the screen: cut to its height", {1000, 250}, {0, 0, 1040, 500},
            {636, 0, 360, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect anchor(c.gear, gear);
        const QRect placed = popoverGeometry(anchor, popover, c.room);
        EXPECT_EQ(placed, c.expected) << text(placed);
        // The gear rect grows by popoverGap on every side, so a popover that comes closer than the
        // gap fails just like an overlap.
        EXPECT_FALSE(
            placed.intersects(anchor.adjusted(-popoverGap, -popoverGap, popoverGap, popoverGap)))
            << text(placed);
        EXPECT_TRUE(c.room.contains(placed)) << text(placed);
    }
}

// Wherever the window puts the gear on a screen down to the window's smallest height, the whole
// popover shows on the screen and leaves the gear free.
TEST(PopoverPlacement, WholeAndBesideTheGearWhereverItSits)
{
    const QRect rooms[] = {{0, 0, 1440, 900}, {1440, 0, 1366, 768}, {0, 32, 1040, 568}};
    for (const QRect& room : rooms) {
        // The gear steps by 8 px down and 40 px across. The +1 is needed because QRect's bottom()
        // and right() are inclusive, so the gear may sit on the room's last row and column.
        for (int y = room.top(); y + gear.height() <= room.bottom() + 1; y += 8) {
            for (int x = room.left(); x + gear.width() <= room.right() + 1; x += 40) {
                const QRect anchor(QPoint(x, y), gear);
                const QRect placed = popoverGeometry(anchor, popover, room);
                // Every room here is at least 560 px tall, so unlike the table's last two cases
                // the popover must never be cut.
                ASSERT_EQ(placed.size(), popover) << text(anchor) << " in " << text(room);
                ASSERT_FALSE(placed.intersects(anchor)) << text(anchor) << " in " << text(room);
                ASSERT_TRUE(room.contains(placed)) << text(anchor) << " in " << text(room);
            }
        }
    }
}

} // namespace
