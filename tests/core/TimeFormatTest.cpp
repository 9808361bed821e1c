/*
 * formatTime rounds half a second up to whole seconds and writes minutes:seconds without folding
 * minutes into hours (3725 gives "62:05"); negative, NaN, infinite and huge inputs all give
 * "0:00".
 */
#include "core/TimeFormat.h"

#include <gtest/gtest.h>
#include <limits>

using namespace velvora;

TEST(FormatTimeTest, RoundsToWholeSecondsAndGuardsOddValues)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},
        {0.49, "0:00"},
        {0.5, "0:01"},
        {59.4, "0:59"},
        {59.5, "1:00"},
        {61, "1:01"},
        {187, "3:07"},
        {754.2, "12:34"},
        {3599.5, "60:00"},
        {3725, "62:05"},
        {-0.0, "0:00"},
        {-1, "0:00"},
        {-0.4, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {inf, "0:00"},
        {-inf, "0:00"},
        {1e300, "0:00"},
        {9.3e18, "0:00"},
    };
    // The seconds value goes into the failure message, because several cases expect the same text.
    for (const auto& c : cases)
        EXPECT_EQ(formatTime(c.seconds).toStdString(), c.text) << c.seconds;
}
