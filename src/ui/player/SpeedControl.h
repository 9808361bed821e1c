#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLayout;
class QSlider;
class QToolButton;

namespace velvora {

// What the tempo control shows: the target-BPM switch, the target (0 or less: none yet) and the
// loaded track's own BPM.
struct TempoState {
    bool enabled = false;
    double targetBPM = 0;
    std::optional<double> baseBPM;
};

// The two lines of the status block. `warning` marks the clamp line (drawn orange); `targetLine`
// says the first line is the large target figure rather than "Original".
struct TempoStatus {
    QString first;
    QString second;
    bool targetLine = false;
    bool warning = false;
    friend bool operator==(const TempoStatus&, const TempoStatus&) = default;
};

// The rules of the tempo control, pure so that they can be read as tables. Every figure comes
// from matchTempo, so the control always shows the rate that playback uses.
namespace tempo {

// " · doppelte Zeit", " · 4tel-Zeit", ... for an octave shift; empty for 0.
[[nodiscard]] QString octaveSuffix(std::int64_t shift);
// "+5 %", "-7 %", or "Original" when the rate rounds to no whole percent.
[[nodiscard]] QString percentLabel(float rate);
// The base folded into the target's octave (the fold matchTempo applies); the base itself
// without a target.
[[nodiscard]] double foldedBase(double base, double target);
[[nodiscard]] TempoStatus status(const TempoState& state, float lower, float upper);
// The rate the slider stands at: matchTempo's rate (1.0 without base or target).
[[nodiscard]] float sliderRate(const TempoState& state, float lower, float upper);
// The target a slider move to `rate` writes, folded in the current target's octave so that
// dragging never flips between half, normal and double time; none without a base BPM.
[[nodiscard]] std::optional<double> targetForRate(const TempoState& state, float rate);
// Button labels: round(preset × folded base), or "—" without a base BPM.
[[nodiscard]] QStringList presetLabels(const TempoState& state, const std::vector<float>& presets);
// The preset matching the current rate within 0.005, while the switch is on.
[[nodiscard]] std::optional<std::size_t> matchingPreset(
    const TempoState& state, const std::vector<float>& presets, float lower, float upper);

} // namespace tempo

// The tempo column of the player panel: a status block, a rate slider in steps of 0.005 and a
// row of preset buttons, and above them, when asked for, the mode picker "Tempo-Modus"
// ("Original" / "Ziel-BPM"), which the player panel leaves hidden. It never sets a rate: every
// user move becomes a new target BPM through onTargetBPM (and a pick of the mode a new switch
// through onEnabled), and the owner turns that into a rate. Showing a state writes nothing, so a
// target the slider cannot reach (120 BPM towards 170 clamps at 0.85) stays as stored.
class SpeedControl final : public QWidget {
    Q_OBJECT

public:
    static constexpr float sliderStep = 0.005f;

    SpeedControl(
        float lowerRate, float upperRate, std::vector<float> presets, QWidget* parent = nullptr);

    void setState(const TempoState& state);
    [[nodiscard]] const TempoState& state() const noexcept { return state_; }

    std::function<void(double bpm)> onTargetBPM;
    // The target-BPM switch as the mode picker sets it.
    std::function<void(bool enabled)> onEnabled;

    // The mode picker is hidden until this is set.
    void setShowModePicker(bool show);
    [[nodiscard]] bool showModePicker() const noexcept { return showModePicker_; }
    [[nodiscard]] QWidget* modePicker() const noexcept { return modePicker_; }
    [[nodiscard]] QToolButton* originalModeButton() const noexcept { return originalMode_; }
    [[nodiscard]] QToolButton* targetModeButton() const noexcept { return targetMode_; }

    [[nodiscard]] QSlider* slider() const noexcept { return slider_; }
    [[nodiscard]] const std::vector<QToolButton*>& presetButtons() const noexcept
    {
        return presetButtons_;
    }
    [[nodiscard]] QString statusText() const;

private:
    void buildModePicker(QLayout& layout);
    [[nodiscard]] float rateAt(int position) const;
    void sliderValueChanged(int position);

    float lower_;
    float upper_;
    std::vector<float> presets_;
    TempoState state_;
    // The folded base of the last refresh: a preset press applies the figure its label showed.
    double shownFoldedBase_ = 0;
    bool showModePicker_ = false;
    QWidget* modePicker_ = nullptr;
    QToolButton* originalMode_ = nullptr;
    QToolButton* targetMode_ = nullptr;
    QLabel* first_ = nullptr;
    QLabel* second_ = nullptr;
    QSlider* slider_ = nullptr;
    std::vector<QToolButton*> presetButtons_;
};

} // namespace velvora
