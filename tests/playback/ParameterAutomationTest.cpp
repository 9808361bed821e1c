/*
 * Tests the automation that moves a float parameter to a target along one of four curves through
 * repeated timed steps, reading it by a getter and writing by a setter. Ramps are keyed by an
 * object pointer and a name. A new ramp on the same key replaces the running one and starts from
 * the current value. cancel, cancelObject, cancelAll and destruction stop ramps without a further
 * write. The tests drive a virtual clock, or a scheduler that fires the repeating step late, and
 * inspect every value written.
 */
#include "playback/ParameterAutomation.h"

#include "support/VirtualClock.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <vector>

using velvora::ParameterAutomation;
using velvora::Scheduler;
using velvora::TaskId;
using velvora::test::VirtualClock;
using Curve = ParameterAutomation::AnimationCurve;

namespace {

constexpr double kSlack = 1e-9; // lands just past a step's due time

// A parameter as an engine holds it: a value plus every value that was written into it.
struct Parameter {
    float value = 0.0f;
    // Every setter call appends here, so tests can count steps and check their direction.
    std::vector<float> writes;

    ParameterAutomation::Getter getter()
    {
        // The accessors capture this, so the Parameter must outlive any ramp using them.
        return [this] { return value; };
    }
    ParameterAutomation::Setter setter()
    {
        return [this](float v) {
            value = v;
            writes.push_back(v);
        };
    }
};

TEST(ParameterAutomationTest, CurveValues)
{
    // easeIn is t², easeOut is 1 − (1 − t)² (0.25 gives 0.4375), and easeInOut is 2t² up to the
    // middle and mirrored after it (0.75 gives 1 − 2·0.25² = 0.875).
    struct Case {
        Curve curve;
        double t, expected;
    } const cases[] = {
        {Curve::linear, 0.0, 0.0},
        {Curve::linear, 0.5, 0.5},
        {Curve::linear, 1.0, 1.0},
        {Curve::easeIn, 0.25, 0.0625},
        {Curve::easeIn, 0.5, 0.25},
        {Curve::easeIn, 1.0, 1.0},
        {Curve::easeOut, 0.25, 0.4375},
        {Curve::easeOut, 0.5, 0.75},
        {Curve::easeOut, 1.0, 1.0},
        {Curve::easeInOut, 0.0, 0.0},
        {Curve::easeInOut, 0.25, 0.125},
        {Curve::easeInOut, 0.5, 0.5},
        {Curve::easeInOut, 0.75, 0.875},
        {Curve::easeInOut, 1.0, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(ParameterAutomation::curveValue(c.curve, c.t), c.expected)
            << "curve " << int(c.curve) << " at t = " << c.t;
}

class RampCurveTest : public ::testing::TestWithParam<Curve> { };

TEST_P(RampCurveTest, FollowsTheCurveAt60HzAndEndsExactlyOnTheTarget)
{
    // Starting the clock at 100 s checks that ramp time counts from the ramp's start.
    VirtualClock clock(100.0);
    ParameterAutomation automation(clock);
    Parameter gain{0.9f, {}};
    const float from = 0.9f, target = 0.1f;
    const double duration = 2.0;
    automation.ramp({&gain, "gain"}, target, duration, GetParam(), gain.getter(), gain.setter());

    for (int i = 1; i <= 10; ++i) {
        const double elapsed = duration * i / 10.0;
        clock.advanceTo(100.0 + elapsed + kSlack);
        const double c = ParameterAutomation::curveValue(GetParam(), elapsed / duration);
        EXPECT_NEAR(gain.value, from + c * (target - from), 0.02) << "at " << elapsed << " s";
        if (i == 5) {
            // One second at 60 steps per second gives 60 writes.
            EXPECT_EQ(gain.writes.size(), 60u) << "one step every 1/60 s";
        }
    }
    // Exact equality: the last step writes the target itself, not an interpolated value.
    EXPECT_EQ(gain.value, target);
    EXPECT_FALSE(automation.isRunning({&gain, "gain"}));

    const auto writes = gain.writes.size();
    clock.advance(5.0);
    EXPECT_EQ(gain.writes.size(), writes) << "a finished ramp writes no more";
    EXPECT_EQ(clock.pendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllCurves, RampCurveTest,
    ::testing::Values(Curve::linear, Curve::easeIn, Curve::easeOut, Curve::easeInOut));

TEST(ParameterAutomationTest, ZeroOrNegativeDurationSetsTheTargetAtOnce)
{
    // NaN is included with the non-positive durations.
    for (const double duration : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        VirtualClock clock;
        ParameterAutomation automation(clock);
        Parameter gain{1.0f, {}};
        // A ramp is already running so that the immediate set must also end it.
        automation.ramp({&gain, "gain"}, 0.0f, 4.0, Curve::linear, gain.getter(), gain.setter());
        clock.advance(1.0);

        automation.ramp(
            {&gain, "gain"}, 0.7f, duration, Curve::linear, gain.getter(), gain.setter());
        EXPECT_EQ(gain.value, 0.7f);
        const auto writes = gain.writes.size();
        clock.advance(5.0);
        EXPECT_EQ(gain.writes.size(), writes) << "the running ramp was ended, none started";
        EXPECT_EQ(clock.pendingCount(), 0u);
    }
}

TEST(ParameterAutomationTest, ANewRampOnTheSameKeyContinuesFromTheCurrentValue)
{
    VirtualClock clock;
    ParameterAutomation automation(clock);
    // Both parameters use the name "gain" but different objects, so their keys differ.
    Parameter gain{0.0f, {}}, other{0.0f, {}};
    automation.ramp({&gain, "gain"}, 1.0f, 2.0, Curve::linear, gain.getter(), gain.setter());
    automation.ramp({&other, "gain"}, 1.0f, 2.0, Curve::linear, other.getter(), other.setter());
    clock.advanceTo(1.0 + kSlack);
    ASSERT_NEAR(gain.value, 0.5f, 1e-4);

    gain.writes.clear();
    // From 0.5 down to 0 over 1 s, the linear value after half a second is 0.25.
    automation.ramp({&gain, "gain"}, 0.0f, 1.0, Curve::linear, gain.getter(), gain.setter());
    clock.advanceTo(1.5 + kSlack);
    EXPECT_NEAR(gain.value, 0.25f, 1e-3);
    clock.advanceTo(3.0);

    // Only the new ramp wrote: a steady fall from 0.5 to exactly 0, no flutter upwards.
    ASSERT_FALSE(gain.writes.empty());
    // A first write below 0.5 shows the new ramp began at the current value and the old one wrote
    // nothing more.
    EXPECT_LT(gain.writes.front(), 0.5f);
    for (std::size_t i = 1; i < gain.writes.size(); ++i)
        EXPECT_LE(gain.writes[i], gain.writes[i - 1]) << "write " << i;
    EXPECT_EQ(gain.value, 0.0f);
    EXPECT_EQ(other.value, 1.0f) << "another object's ramp is left alone";
}

TEST(ParameterAutomationTest, CancellingFreezesValuesWhereTheyStand)
{
    VirtualClock clock;
    // Held in an optional so the automation can be destroyed mid-ramp.
    std::optional<ParameterAutomation> automation(std::in_place, clock);
    Parameter a{0.0f, {}}, b{0.0f, {}}, c{0.0f, {}}, d{0.0f, {}};
    const auto start = [&](Parameter& p, const void* object, const char* name) {
        automation->ramp({object, name}, 1.0f, 2.0, Curve::linear, p.getter(), p.setter());
    };
    // The two locals' addresses serve only as distinct object keys.
    const int engine = 0, chain = 0;
    start(a, &engine, "gain");
    start(b, &chain, "cutoff");
    start(c, &chain, "wet");
    start(d, &engine, "level");

    // Half a second into a 2 s linear ramp from 0 to 1 the value is 0.25.
    clock.advanceTo(0.5 + kSlack);
    automation->cancel({&engine, "gain"});
    automation->cancelObject(&chain);
    clock.advanceTo(1.0 + kSlack);
    EXPECT_NEAR(a.value, 0.25f, 1e-4);
    EXPECT_NEAR(b.value, 0.25f, 1e-4);
    EXPECT_NEAR(c.value, 0.25f, 1e-4);
    EXPECT_NEAR(d.value, 0.5f, 1e-4) << "only the named ramps stopped";

    automation->cancelAll();
    clock.advance(5.0);
    EXPECT_NEAR(d.value, 0.5f, 1e-4);
    EXPECT_EQ(clock.pendingCount(), 0u);

    start(a, &engine, "gain");
    automation.reset();
    EXPECT_EQ(clock.pendingCount(), 0u) << "ramps end with the automation";
}

// A scheduler whose single repeating step fires only when the test says, at any time it likes:
// a main thread so busy that the ramp's timer comes late.
class LateScheduler final : public Scheduler {
public:
    double time = 0;
    // Holds the one repeating step, which fireAt runs at any chosen time.
    std::optional<Task> task;
    bool cancelled = false;

    [[nodiscard]] double now() const override { return time; }
    // One-off and delayed tasks are dropped; only the repeating step matters here.
    void post(Task) override { }
    TaskId after(double, Task) override { return TaskId{}; }
    TaskId every(double, Task t) override
    {
        task = std::move(t);
        return TaskId{1};
    }
    void cancel(TaskId) override { cancelled = true; }
    void fireAt(double t)
    {
        time = t;
        (*task)();
    }
};

TEST(ParameterAutomationTest, LateStepsJumpToTheValueOfTheCurrentTime)
{
    LateScheduler scheduler;
    ParameterAutomation automation(scheduler);
    Parameter gain{0.0f, {}};
    automation.ramp({&gain, "gain"}, 1.0f, 2.0, Curve::easeOut, gain.getter(), gain.setter());

    // The step computes from now(): easeOut at half the duration gives 0.75, not the value of its
    // step count.
    scheduler.fireAt(1.0); // the first step, 59 steps late
    EXPECT_NEAR(gain.value, 0.75f, 1e-6);
    // Past the end, the step writes the target and cancels its repeat.
    scheduler.fireAt(7.0);
    EXPECT_EQ(gain.writes, (std::vector<float>{0.75f, 1.0f}));
    EXPECT_TRUE(scheduler.cancelled);
    EXPECT_FALSE(automation.isRunning({&gain, "gain"}));
}

TEST(ParameterAutomationTest, RefusesMissingAccessors)
{
    VirtualClock clock;
    ParameterAutomation automation(clock);
    Parameter gain;
    // The refusal comes before anything is scheduled, as the pending count shows.
    EXPECT_THROW(automation.ramp({&gain, "gain"}, 1.0f, 1.0, Curve::linear, gain.getter(), {}),
        std::invalid_argument);
    EXPECT_THROW(automation.ramp({&gain, "gain"}, 1.0f, 1.0, Curve::linear, {}, gain.setter()),
        std::invalid_argument);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

} // namespace
