/*
 * Checks that twoLineText breaks a long summary into exactly two lines that each fit the width,
 * ending the second with an ellipsis, and returns a short text unchanged.
 */
#include "ui/library/SummaryLabel.h"

#include <QFontMetrics>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

TEST(SmartPlaylistSummaryText, LongSummariesTakeAtMostTwoLines)
{
    const QFont font;
    const QString text = QStringLiteral("Langsamer Walzer, Wiener Walzer, Tango, Slowfox, "
                                        "Quickstep, Cha-Cha-Cha, Rumba, Samba, Jive · 80–140 BPM");
    // The width of this prefix forces a break inside the list of styles.
    const int width = QFontMetrics(font).horizontalAdvance(QStringLiteral("Langsamer Walzer, W"));
    const QString shown = SummaryLabel::twoLineText(text, font, width);
    const QStringList lines = shown.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(1).endsWith(QChar(0x2026)));
    for (const QString& line : lines)
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), width);
    EXPECT_EQ(SummaryLabel::twoLineText(QStringLiteral("Alle Titel"), font, 400),
        QStringLiteral("Alle Titel"));
}

} // namespace
