/*
 * Checks DanceStyle: how normalizedBPM folds a measured tempo into a style's tempo window, the
 * order, display names and windows of all 18 styles, and exact parsing of stored raw values.
 */
#include "core/DanceStyle.h"

#include <QSet>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace velvora;

namespace {

// The tempo is tried at several factors. The candidate inside the window that lies nearest the
// centre wins and is rounded to two decimals. Examples: kizomba 112 × 2/3 = 74.666… is kept as
// 74.67, samba 66.5 × 1.5 = 99.75, and zouk 264 / 3 = 88.
TEST(DanceStyleTest, NormalizedBPMFoldsIntoTheWindow)
{
    struct {
        DanceStyle style;
        double bpm;
        double expected;
    } const cases[] = {
        {DanceStyle::wienerWalzer, 88.5, 177},
        {DanceStyle::langsamerWalzer, 172, 86},
        {DanceStyle::salsa, 100, 200},
        {DanceStyle::discofox, 125, 125},
        // Rounded to two decimals.
        {DanceStyle::kizomba, 112, 74.67},
        {DanceStyle::samba, 66.5, 99.75},
        // Two candidates inside: the one nearer the centre wins.
        {DanceStyle::westCoastSwing, 60, 120},
        {DanceStyle::zouk, 264, 88},
        // Both bounds count as inside; on equal distance the smaller factor stays.
        {DanceStyle::merengue, 480, 120},
        // Nothing inside: all nine candidates compete, the earlier of a tie stays.
        {DanceStyle::merengue, 112, 112},
        {DanceStyle::blues, 1000, 250},
        // Not positive: unchanged, not rounded.
        {DanceStyle::tango, 0, 0},
        {DanceStyle::tango, -5.555, -5.555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << rawValue(c.style).toStdString() << " " << c.bpm);
        EXPECT_EQ(normalizedBPM(c.style, c.bpm), c.expected);
    }
    // NaN is not positive either and comes back as NaN, which EXPECT_EQ could not compare, hence
    // isnan.
    EXPECT_TRUE(
        std::isnan(normalizedBPM(DanceStyle::jive, std::numeric_limits<double>::quiet_NaN())));
}

TEST(DanceStyleTest, CasesKeepTheirOrderNamesAndWindows)
{
    const auto cases = allCases<DanceStyle>();
    ASSERT_EQ(cases.size(), 18u);
    EXPECT_EQ(cases.front(), DanceStyle::langsamerWalzer);
    EXPECT_EQ(cases.back(), DanceStyle::blues);

    struct {
        DanceStyle style;
        const char* displayName;
        double lower, upper;
    } const samples[] = {
        {DanceStyle::langsamerWalzer, "Langsamer Walzer", 82, 90},
        {DanceStyle::chaChaCha, "Cha-Cha-Cha", 118, 130},
        {DanceStyle::pasoDoble, "Paso Doble", 116, 126},
        {DanceStyle::westCoastSwing, "West Coast Swing", 86, 128},
        {DanceStyle::blues, "Blues", 58, 82},
    };
    for (const auto& s : samples) {
        EXPECT_EQ(displayName(s.style), QString::fromUtf8(s.displayName));
        EXPECT_EQ(tempoWindow(s.style).lower, s.lower);
        EXPECT_EQ(tempoWindow(s.style).upper, s.upper);
    }
    EXPECT_EQ(tempoWindow(DanceStyle::kizomba).centre(), 84);

    // Styles serve as set members (smart-playlist rules, menus).
    const QSet<DanceStyle> distinct(cases.begin(), cases.end());
    // A count of 18 shows that the set's hashing and equality tell every style apart.
    EXPECT_EQ(distinct.size(), 18);

    for (DanceStyle style : cases) {
        EXPECT_FALSE(displayName(style).isEmpty());
        EXPECT_LT(tempoWindow(style).lower, tempoWindow(style).upper);
    }
}

// Every style survives rawValue then fromRawValue. Parsing takes only the exact raw value, with no
// case folding, no trimming and no display names, and the empty string gives nullopt.
TEST(DanceStyleTest, ParsingIsExact)
{
    for (DanceStyle style : allCases<DanceStyle>())
        EXPECT_EQ(fromRawValue<DanceStyle>(rawValue(style)), style);
    for (const char* text : {"Salsa", "salsa ", " salsa", "SALSA", "Langsamer Walzer", ""})
        EXPECT_EQ(fromRawValue<DanceStyle>(QString::fromUtf8(text)), std::nullopt) << text;
    EXPECT_EQ(fromRawValue<DanceStyle>(QStringLiteral("salsa")), DanceStyle::salsa);
}

} // namespace
