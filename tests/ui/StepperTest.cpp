/*
 * Checks Stepper on its own: the static stepped() rule for moving a value one step inside a range,
 * the static integerText() labels, and a live widget whose buttons emit valueStepped only when
 * clicked. The cases are tables run in loops, and each failure prints its input.
 */
#include "ui/shell/Stepper.h"

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

TEST(Stepper, StepsStayInTheRangeAndLeaveTheEndsAlone)
{
    const Stepper::Range bpm{30, 260, 1};
    const Stepper::Range years{1900, 2100, 1};
    // Each row gives a value, a range, a direction and the expected result; nullopt means the step
    // does nothing. 95.5 up gives 96.5, so a fraction is kept. 259.5 up stops at 260. 1850 lies
    // below the years range: down gives nothing, while up lands on 1900.
    const struct {
        double value;
        Stepper::Range range;
        int direction;
        std::optional<double> result;
    } cases[] = {
        {80, bpm, +1, 81},
        {95.5, bpm, +1, 96.5},
        {95.5, bpm, -1, 94.5},
        {30, bpm, -1, std::nullopt},
        {260, bpm, +1, std::nullopt},
        {259.5, bpm, +1, 260},
        {1850, years, -1, std::nullopt},
        {1850, years, +1, 1900},
        {2300, years, +1, std::nullopt},
        {2300, years, -1, 2100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Stepper::stepped(c.value, c.range, c.direction), c.result)
            << c.value << " " << c.direction;
}

TEST(Stepper, LabelsWritePlainIntegers)
{
    // 95.7 writes 95 and -0.5 writes 0 with no minus sign, so the fraction is dropped rather than
    // rounded.
    const struct {
        double value;
        const char* text;
    } cases[] = {{1990, "1990"}, {95.7, "95"}, {-0.5, "0"}, {123456, "123456"}};
    for (const auto& c : cases)
        EXPECT_EQ(Stepper::integerText(c.value), QLatin1String(c.text));
}

TEST(Stepper, ShowsTheFallbackAndWritesOnlyWhenStepped)
{
    // The fallback 80 is shown between prefix and suffix while no value is set, and setValue
    // changes the label without emitting.
    Stepper stepper(QStringLiteral("ab "), QStringLiteral(" BPM"), {30, 260, 1}, 80);
    QSignalSpy stepped(&stepper, &Stepper::valueStepped);
    EXPECT_EQ(stepper.text(), QStringLiteral("ab 80 BPM"));
    stepper.setValue(95.5);
    EXPECT_EQ(stepper.text(), QStringLiteral("ab 95 BPM"));
    EXPECT_TRUE(stepped.isEmpty());

    QTest::mouseClick(stepper.upButton(), Qt::LeftButton);
    ASSERT_EQ(stepped.size(), 1);
    EXPECT_EQ(stepped.first().first().toDouble(), 96.5);
    EXPECT_EQ(stepper.value(), 96.5);

    // With no value, stepping down starts from the fallback: 80 down gives 79.
    stepper.setValue(std::nullopt);
    QTest::mouseClick(stepper.downButton(), Qt::LeftButton);
    EXPECT_EQ(stepper.value(), 79.0);
    // At the top of the range the up button is disabled.
    stepper.setValue(260);
    EXPECT_FALSE(stepper.upButton()->isEnabled());
}

} // namespace
