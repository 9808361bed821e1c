/*
 * Tests the tempo rules and the speed control widget with a rate range of 0.85 to 1.15 and four
 * presets. A table of tempo states checks the two status lines, the warning, the preset labels and
 * which preset is tinted. Slider rates are then turned into target BPM. The widget tests check
 * that only a user's slider move, preset click or mode pick calls the owner's callbacks, and that
 * setState only shows a state.
 */
#include "ui/player/SpeedControl.h"

#include <QSlider>
#include <QToolButton>
#include <gtest/gtest.h>
#include <vector>

using namespace velvora;

namespace {

constexpr float kLower = 0.85f;
constexpr float kUpper = 1.15f;
const std::vector<float> kPresets{0.85f, 0.93f, 1.0f, 1.07f};

TempoState on(std::optional<double> base, double target)
{
    // The order is enabled, target, base, the same as the literal `{false, 126, 120.0}` used for
    // the off state.
    return {true, target, base};
}

TEST(TempoRules, StatusLinesAndPresetLabels)
{
    const struct {
        TempoState state;
        const char* first;
        const char* second;
        bool warning;
        const char* presets;
        int tinted; // -1: none
    } cases[] = {
        {{false, 126, 120.0}, "Original", "jeder Titel mit 100 %", false, "102 112 120 128", -1},
        {on(std::nullopt, 126), "126 BPM", "Titel ohne BPM → läuft 100 %", false, "— — — —", 2},
        {on(0.0, 126), "126 BPM", "Titel ohne BPM → läuft 100 %", false, "— — — —", 2},
        {on(120.0, 126), "126 BPM", "Lied 120 · +5 %", false, "102 112 120 128", -1},
        {on(62.0, 122), "122 BPM", "Lied 62 · doppelte Zeit · -2 %", false, "105 115 124 133", -1},
        {on(124.0, 124), "124 BPM", "Lied 124 · Original", false, "105 115 124 133", 2},
        {on(120.0, 240), "240 BPM", "Lied 120 · doppelte Zeit · Original", false, "204 223 240 257",
            2},
        {on(120.0, 140), "140 BPM", "Lied 120 → läuft 138 · max ±15 %", true, "102 112 120 128",
            -1},
        {on(120.0, 170), "170 BPM", "Lied 120 → läuft 204 · doppelte Zeit · max ±15 %", true,
            "204 223 240 257", 0},
        {on(120.0, 112), "112 BPM", "Lied 120 · -7 %", false, "102 112 120 128", 1},
        {on(100.0, 400), "400 BPM", "Lied 100 · 4fach-Zeit · Original", false, "340 372 400 428",
            2},
        {on(100.0, 25), "25 BPM", "Lied 100 · 4tel-Zeit · Original", false, "21 23 25 27", 2},
        {on(120.0, 0), "0 BPM", "Lied 120 · Original", false, "102 112 120 128", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        const TempoStatus status = tempo::status(c.state, kLower, kUpper);
        EXPECT_EQ(status.first, QString::fromUtf8(c.first));
        EXPECT_EQ(status.second, QString::fromUtf8(c.second));
        EXPECT_EQ(status.warning, c.warning);
        EXPECT_EQ(tempo::presetLabels(c.state, kPresets).join(u' '), QString::fromUtf8(c.presets));
        // The tinted preset is an optional index, mapped to −1 when there is none so that it
        // compares with the table.
        const auto tinted = tempo::matchingPreset(c.state, kPresets, kLower, kUpper);
        EXPECT_EQ(tinted ? static_cast<int>(*tinted) : -1, c.tinted);
    }
    // 1.004 rounds to 100 %, so it is labelled "Original" and not "+0 %".
    EXPECT_EQ(tempo::percentLabel(1.004f), QStringLiteral("Original"));
}

TEST(TempoRules, ASliderMoveStaysInTheTargetsOctave)
{
    const struct {
        TempoState state;
        float rate;
        std::optional<double> target;
    } cases[] = {
        {on(60.0, 126), 1.05f, 126.0},
        {on(60.0, 126), 0.9f, 108.0},
        {on(120.0, 0), 1.1f, 132.0},
        {on(std::nullopt, 126), 1.1f, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tempo::targetForRate(c.state, c.rate), c.target) << c.rate;
}

TEST(SpeedControlWidget, WritesOnlyWhatTheUserMoves)
{
    SpeedControl control(kLower, kUpper, kPresets);
    std::vector<double> written;
    control.onTargetBPM = [&](double bpm) { written.push_back(bpm); };

    control.setState(on(120.0, 170));
    control.setState(on(60.0, 126));
    // The streamed front() only runs when the expectation fails, which is when `written` is not
    // empty.
    EXPECT_TRUE(written.empty()) << "showing a state wrote " << written.front();
    EXPECT_TRUE(control.slider()->isEnabled());

    // 0.9 is step 10 above 0.85.
    control.slider()->setValue(10);
    // With the state from base 60 and target 126, the slider's 0.9 gives 0.9 × 120 = 108, and
    // preset 1 gives 0.93 × 120 = 111.6, written as 112.
    control.presetButtons()[1]->click(); // 0.93 × 120
    EXPECT_EQ(written, (std::vector<double>{108.0, 112.0}));

    control.setState({false, 126, 120.0});
    // In the off state, the slider and the preset buttons are disabled.
    EXPECT_FALSE(control.slider()->isEnabled());
    EXPECT_FALSE(control.presetButtons()[0]->isEnabled());
}

// The mode picker "Tempo-Modus" stands above the status only when asked for; a pick switches
// `enabled` through its binding, and showing a state picks nothing.
TEST(SpeedControlWidget, TheModePickerSwitchesTheTargetMode)
{
    SpeedControl control(kLower, kUpper, kPresets);
    std::vector<bool> switched;
    control.onEnabled = [&](bool enabled) { switched.push_back(enabled); };
    control.show();
    ASSERT_NE(control.modePicker(), nullptr);
    // The picker exists from the start but stays hidden until setShowModePicker(true).
    EXPECT_FALSE(control.modePicker()->isVisible()) << "the player panel's control has none";

    control.setShowModePicker(true);
    EXPECT_TRUE(control.modePicker()->isVisible());
    EXPECT_EQ(control.modePicker()->width(), 220);
    EXPECT_EQ(control.originalModeButton()->text(), QStringLiteral("Original"));
    EXPECT_EQ(control.targetModeButton()->text(), QStringLiteral("Ziel-BPM"));

    control.setState({false, 126, 120.0});
    EXPECT_TRUE(control.originalModeButton()->isChecked());
    EXPECT_FALSE(control.targetModeButton()->isChecked());
    control.setState(on(120.0, 126));
    EXPECT_TRUE(control.targetModeButton()->isChecked());
    EXPECT_TRUE(switched.empty()) << "showing the switch wrote it";

    control.originalModeButton()->click();
    // The owner answers the first pick by sending the off state, so the click on the target button
    // that follows is a switch out of that state, as it would be in use.
    control.setState({false, 126, 120.0}); // the owner's answer
    control.targetModeButton()->click();
    EXPECT_EQ(switched, (std::vector<bool>{false, true}));
}

} // namespace
