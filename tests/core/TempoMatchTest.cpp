#include "core/TempoMatch.h"

#include "core/Numeric.h"

#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace velvora;

namespace {

constexpr float lower = 0.85f;
constexpr float upper = 1.15f;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct Case {
    double base;
    double target;
    TempoMatch expected;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.base << " -> " << c.target;
}

class MatchTempoTable : public testing::TestWithParam<Case> { };

TEST_P(MatchTempoTable, FoldsThenClampsInFloat)
{
    const Case& c = GetParam();
    const TempoMatch m = matchTempo(c.base, c.target, lower, upper);
    EXPECT_EQ(m.octaveShift, c.expected.octaveShift);
    EXPECT_EQ(m.resultingBPM, c.expected.resultingBPM);
    EXPECT_EQ(m.clamped, c.expected.clamped);
    EXPECT_EQ(m.rate, c.expected.rate); // bit-exact: the rate is defined in float arithmetic
}

INSTANTIATE_TEST_SUITE_P(WorkedResults, MatchTempoTable,
    testing::Values(Case{120, 100, {0, 102, true, lower}},
        Case{60, 125, {1, 125, false, static_cast<float>(125.0 / 120.0)}},
        Case{174, 87, {-1, 87, false, 1.0f}},
        Case{200, 90, {-1, 90, false, static_cast<float>(0.9)}},
        Case{120, 240, {1, 240, false, 1.0f}},
        // Within 0.0005 past a bound plays at the bound unreported; a little further is clamped.
        Case{120, 138.05, {0, 138, false, upper}}, Case{120, 138.1, {0, 138, true, upper}},
        Case{120, 101.95, {0, 102, false, lower}}, Case{120, 101.9, {0, 102, true, lower}},
        // The octave flips at a quotient of sqrt(2), before the bounds are applied.
        Case{100, 141.42, {0, 115, true, upper}}, Case{100, 141.43, {1, 170, true, lower}},
        Case{100, 70.72, {0, 85, true, lower}},
        Case{100, 70.70, {-1, 57, true, upper}} /* 1.15f * 50 lies just below 57.5 */));

INSTANTIATE_TEST_SUITE_P(NoTempo, MatchTempoTable,
    testing::Values(Case{0, 120, {0, 0, false, 1.0f}}, Case{128.5, 0, {0, 129, false, 1.0f}},
        Case{-2.5, 100, {0, -3, false, 1.0f}}, Case{128.5, -90, {0, 129, false, 1.0f}}));

// Values no caller should pass must still give the unmatched result, never undefined arithmetic.
INSTANTIATE_TEST_SUITE_P(OutOfRange, MatchTempoTable,
    testing::Values(Case{nan, 120, {0, 0, false, 1.0f}}, Case{120.4, nan, {0, 120, false, 1.0f}},
        Case{inf, 120, {0, 0, false, 1.0f}}, Case{-inf, 120, {0, 0, false, 1.0f}},
        Case{120.4, inf, {0, 120, false, 1.0f}}, Case{1e300, -1, {0, 0, false, 1.0f}},
        Case{0.4, DBL_MAX, {0, 0, false, 1.0f}}, // quotient overflows
        Case{DBL_MAX, DBL_MIN, {0, 0, false, 1.0f}}, // quotient underflows
        Case{DBL_MIN, DBL_MAX, {0, 0, false, 1.0f}}));

TEST(MatchTempoTest, BoundsDecideTheRate)
{
    struct {
        double base, target;
        float lower, upper;
        TempoMatch expected;
    } const cases[] = {
        // Crossed bounds give the upper one.
        {120, 120, 1.2f, 0.8f, {0, 96, true, 0.8f}},
        {120, 100, 1.2f, 0.8f, {0, 96, true, 0.8f}},
        // Infinite or huge bounds that push the result past 64 bits give the unmatched result.
        {120, 180, 1e30f, INFINITY, {0, 120, false, 1.0f}},
        {1e18, 1.5e18, 1e6f, 1e7f, {0, 1000000000000000000, false, 1.0f}},
        // NaN bounds never win a comparison, so the wanted rate stands.
        {100, 110, NAN, NAN, {0, 110, false, 1.1f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " -> " << c.target);
        EXPECT_EQ(matchTempo(c.base, c.target, c.lower, c.upper), c.expected);
    }
}

// The shared rounding behind resultingBPM: halves away from zero, and nothing outside int64.
TEST(RoundedToInt64Test, RoundsHalvesAwayAndRefusesWhatDoesNotFit)
{
    constexpr double twoTo63 = 9223372036854775808.0;
    struct {
        double value;
        std::optional<std::int64_t> expected;
    } const cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {2.4999999999999996, 2},
        {-0.0, 0},
        {-twoTo63, std::numeric_limits<std::int64_t>::min()},
        {std::nextafter(twoTo63, 0.0), 9223372036854774784},
        {twoTo63, std::nullopt},
        {std::nextafter(-twoTo63, -inf), std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {nan, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundedToInt64(c.value), c.expected) << c.value;
    EXPECT_EQ(roundedToHundredths(74.666666), 74.67);
    EXPECT_EQ(roundedToHundredths(-0.125), -0.13);
}

} // namespace
