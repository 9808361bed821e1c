/*
 * Turns a TempoState (the target-BPM switch, the target and the track's own BPM) into the tempo
 * column's texts, slider position and preset buttons, and turns user input back into a new target
 * BPM or switch value. The free functions in velvora::tempo compute every figure from matchTempo
 * or foldedBase without touching widgets. SpeedControl builds its widgets once, and setState
 * repaints all of them from one state under signal blockers. User input leaves only through
 * onTargetBPM and onEnabled, and state_ changes only in setState, so the owner has to call
 * setState again before the widgets follow a move.
 */
#include "ui/player/SpeedControl.h"

#include "core/TempoMatch.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"
#include "ui/shell/WheelNeedsFocus.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace velvora::tempo {

namespace {

// Separator placed between the parts of the second status line and in front of every octave
// suffix.
const QString kDot = QStringLiteral(" · ");

// A base BPM counts only when it is present and above zero; a stored 0 or a negative value is
// treated like a missing one.
bool hasBase(const TempoState& state)
{
    return state.baseBPM && *state.baseBPM > 0;
}

double base(const TempoState& state)
{
    return state.baseBPM.value_or(0.0);
}

long long whole(double value)
{
    return std::llround(value);
}

} // namespace

// Shifts 1 and -1 get their own words; larger shifts print the factor 2^|shift|, e.g. 2 gives " ·
// 4fach-Zeit" and -3 gives " · 8tel-Zeit".
QString octaveSuffix(std::int64_t shift)
{
    if (shift == 0)
        return {};
    if (shift == 1)
        return kDot + QStringLiteral("doppelte Zeit");
    if (shift == -1)
        return kDot + QStringLiteral("halbe Zeit");
    const auto factor = [](std::int64_t k) {
        // From 63 on, 1 << k no longer fits in int64_t, so the power of two is built as a double
        // and printed without decimals.
        return k >= 63 ? QStringLiteral("%1").arg(std::ldexp(1.0, static_cast<int>(k)), 0, 'f', 0)
                       : QString::number(std::int64_t{1} << k);
    };
    if (shift > 0)
        return kDot + factor(shift) + QStringLiteral("fach-Zeit");
    return kDot + factor(-shift) + QStringLiteral("tel-Zeit");
}

QString percentLabel(float rate)
{
    // Rate 1.05 gives (1.05 - 1) × 100 ≈ 5 and "+5 %"; rate 0.996 gives -0.4, which rounds to 0
    // and reads "Original".
    const long long percent = whole((static_cast<double>(rate) - 1.0) * 100.0);
    if (percent == 0)
        return QStringLiteral("Original");
    // Only a positive figure gets an explicit "+"; a negative one carries its own minus from arg,
    // e.g. "-7 %".
    return QStringLiteral("%1%2 %").arg(percent > 0 ? QStringLiteral("+") : QString()).arg(percent);
}

double foldedBase(double base, double target)
{
    // Moves the base by the whole number of octaves nearest to the target: base 60 towards 128
    // gives log2(2.13) ≈ 1.09, rounded to 1, so 120; base 170 towards 90 gives ≈ -0.92, rounded to
    // -1, so 85.
    if (base > 0 && target > 0)
        return base * std::exp2(std::round(std::log2(target / base)));
    return base;
}

// Three cases in order: switch off shows "Original"; switch on without a usable base shows the
// target and the note that the track runs at 100 %; otherwise the match decides between a plain
// line and the clamp line with warning set.
TempoStatus status(const TempoState& state, float lower, float upper)
{
    if (!state.enabled)
        return {QStringLiteral("Original"), QStringLiteral("jeder Titel mit 100 %"), false, false};
    const QString target = QStringLiteral("%1 BPM").arg(whole(state.targetBPM));
    if (!hasBase(state))
        return {target, QStringLiteral("Titel ohne BPM → läuft 100 %"), true, false};
    const TempoMatch match = matchTempo(base(state), state.targetBPM, lower, upper);
    const QString song = QStringLiteral("Lied %1").arg(whole(base(state)));
    if (!match.clamped)
        return {target, song + octaveSuffix(match.octaveShift) + kDot + percentLabel(match.rate),
            true, false};
    return {target,
        song + QStringLiteral(" → läuft %1").arg(match.resultingBPM)
            + octaveSuffix(match.octaveShift) + QStringLiteral(" · max ±15 %"),
        true, true};
}

float sliderRate(const TempoState& state, float lower, float upper)
{
    return matchTempo(base(state), state.targetBPM, lower, upper).rate;
}

std::optional<double> targetForRate(const TempoState& state, float rate)
{
    if (!hasBase(state))
        return std::nullopt;
    // The target is the rate times the folded base, rounded to whole BPM: rate 1.05 with base 60
    // and target 128 folds to 120 and writes 126.
    return static_cast<double>(
        whole(static_cast<double>(rate) * foldedBase(base(state), state.targetBPM)));
}

QStringList presetLabels(const TempoState& state, const std::vector<float>& presets)
{
    QStringList labels;
    const double folded = foldedBase(base(state), state.targetBPM);
    for (const float preset : presets)
        labels << (hasBase(state) ? QString::number(whole(static_cast<double>(preset) * folded))
                                  : QStringLiteral("—"));
    return labels;
}

std::optional<std::size_t> matchingPreset(
    const TempoState& state, const std::vector<float>& presets, float lower, float upper)
{
    if (!state.enabled)
        return std::nullopt;
    const float rate = sliderRate(state, lower, upper);
    // The tolerance 0.005 equals sliderStep; the first preset within it wins, and with the switch
    // off no preset is tinted.
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (std::fabs(rate - presets[i]) < 0.005f)
            return i;
    return std::nullopt;
}

} // namespace velvora::tempo

namespace velvora {

SpeedControl::SpeedControl(
    float lowerRate, float upperRate, std::vector<float> presets, QWidget* parent)
    : QWidget(parent)
    , lower_(lowerRate)
    , upper_(upperRate)
    , presets_(std::move(presets))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    buildModePicker(*layout);

    auto* statusBlock = new QWidget(this);
    statusBlock->setFixedHeight(32);
    auto* statusLayout = new QVBoxLayout(statusBlock);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(1);
    first_ = new QLabel(statusBlock);
    second_ = new QLabel(statusBlock);
    first_->setAlignment(Qt::AlignCenter);
    second_->setAlignment(Qt::AlignCenter);
    const QFont small = scaledFont(font(), 0.8);
    second_->setFont(small);
    statusLayout->addWidget(first_);
    statusLayout->addWidget(second_);
    layout->addWidget(statusBlock);

    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setFixedWidth(220);
    // One slider unit per sliderStep from lower_ upwards: bounds 0.85 and 1.15 give the range 0
    // ... 60, with 30 at rate 1.0.
    slider_->setRange(0, static_cast<int>(std::lround((upper_ - lower_) / sliderStep)));
    slider_->setToolTip(QStringLiteral("Tempo"));
    takeWheelOnlyWhenFocused(*slider_);
    layout->addWidget(slider_, 0, Qt::AlignHCenter);
    // Connected after the range is set, and every refresh runs under a signal blocker: only the
    // user's moves reach the target.
    connect(slider_, &QSlider::valueChanged, this, &SpeedControl::sliderValueChanged);

    auto* presetRow = new QHBoxLayout;
    presetRow->setSpacing(8);
    presetRow->addStretch(1);
    for (std::size_t i = 0; i < presets_.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setFont(small);
        connect(button, &QToolButton::clicked, this, [this, i] {
            // Without a positive base the labels read "—", so the press does nothing.
            if (!(state_.baseBPM && *state_.baseBPM > 0) || !onTargetBPM)
                return;
            // Uses the folded base of the last refresh, so the target written is exactly the
            // figure the button showed: preset 1.05 with a shown base of 120 gives 126.
            const double bpm = std::round(shownFoldedBase_ * presets_[i]);
            guarded(QStringLiteral("Tempo setzen"), [&] { onTargetBPM(bpm); });
        });
        presetButtons_.push_back(button);
        presetRow->addWidget(button);
    }
    presetRow->addStretch(1);
    layout->addLayout(presetRow);
    setState(state_);
}

void SpeedControl::buildModePicker(QLayout& layout)
{
    // A segmented picker: two checkable buttons side by side, one of them always checked.
    modePicker_ = new QWidget(this);
    modePicker_->setObjectName(QStringLiteral("tempoModePicker"));
    modePicker_->setAccessibleName(QStringLiteral("Tempo-Modus"));
    modePicker_->setFixedWidth(220);
    auto* segments = new QHBoxLayout(modePicker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* group = new QButtonGroup(modePicker_);
    const auto segment = [&](const QString& title, bool enabled) {
        auto* button = new QToolButton(modePicker_);
        button->setText(title);
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        segments->addWidget(button);
        // Each segment writes its fixed value: Original sends false, Ziel-BPM sends true, even
        // when that value is already set.
        connect(button, &QToolButton::clicked, this, [this, enabled] {
            if (onEnabled)
                guarded(QStringLiteral("Tempo-Modus setzen"), [&] { onEnabled(enabled); });
        });
        return button;
    };
    originalMode_ = segment(QStringLiteral("Original"), false);
    targetMode_ = segment(QStringLiteral("Ziel-BPM"), true);
    modePicker_->setVisible(false);
    layout.addWidget(modePicker_);
    layout.setAlignment(modePicker_, Qt::AlignHCenter);
}

void SpeedControl::setShowModePicker(bool show)
{
    showModePicker_ = show;
    modePicker_->setVisible(show);
}

float SpeedControl::rateAt(int position) const
{
    // Inverse of the mapping in setState: position 40 with lower_ 0.85 gives 1.05.
    return lower_ + static_cast<float>(position) * sliderStep;
}

void SpeedControl::sliderValueChanged(int position)
{
    // Nothing is written without a base or without a listener; state_ is not touched here, so the
    // labels keep the old figures until the owner calls setState.
    const std::optional<double> bpm = tempo::targetForRate(state_, rateAt(position));
    if (bpm && onTargetBPM)
        guarded(QStringLiteral("Tempo setzen"), [&] { onTargetBPM(*bpm); });
}

QString SpeedControl::statusText() const
{
    return first_->text() + u'\n' + second_->text();
}

void SpeedControl::setState(const TempoState& state)
{
    state_ = state;
    const TempoStatus status = tempo::status(state_, lower_, upper_);
    QFont big = scaledFont(font(), 1.4, QFont::Bold);
    // The target figure uses the system's fixed-width family, so its digits keep their width as
    // the figure changes.
    if (status.targetLine)
        big.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
    first_->setFont(big);
    first_->setForegroundRole(status.targetLine ? QPalette::WindowText : QPalette::PlaceholderText);
    first_->setText(status.first);
    QPalette secondPalette = second_->palette();
    secondPalette.setColor(QPalette::WindowText,
        status.warning ? namedColour(NamedColour::orange, palette()) : secondaryColour(palette()));
    second_->setPalette(secondPalette);
    second_->setText(status.second);

    {
        // The picker shows the switch as it stands; only a click writes it.
        const QSignalBlocker originalBlocker(originalMode_);
        const QSignalBlocker targetBlocker(targetMode_);
        originalMode_->setChecked(!state_.enabled);
        targetMode_->setChecked(state_.enabled);
    }

    const bool active = state_.enabled && state_.baseBPM && *state_.baseBPM > 0;
    {
        const QSignalBlocker blocker(slider_);
        const float rate = tempo::sliderRate(state_, lower_, upper_);
        // Rounds the rate to the nearest slider step, e.g. rate 1.05 with lower_ 0.85 gives 0.2 /
        // 0.005 = position 40.
        slider_->setValue(static_cast<int>(std::lround((rate - lower_) / sliderStep)));
    }
    slider_->setEnabled(active);

    // Stored for the preset buttons' clicks, which run later against this same figure.
    shownFoldedBase_ = tempo::foldedBase(state_.baseBPM.value_or(0.0), state_.targetBPM);
    const QStringList labels = tempo::presetLabels(state_, presets_);
    const std::optional<std::size_t> tinted
        = tempo::matchingPreset(state_, presets_, lower_, upper_);
    for (std::size_t i = 0; i < presetButtons_.size(); ++i) {
        QToolButton* button = presetButtons_[i];
        button->setText(labels[static_cast<qsizetype>(i)]);
        button->setEnabled(active);
        // Starting from a fresh copy of the widget palette clears the tint of a preset that
        // matched in the previous refresh.
        QPalette buttonPalette = palette();
        // An empty optional never equals i, so nothing is tinted with the switch off or without a
        // match.
        if (tinted == i) {
            buttonPalette.setColor(QPalette::Button, namedColour(NamedColour::accent, palette()));
            buttonPalette.setColor(
                QPalette::ButtonText, palette().color(QPalette::HighlightedText));
        }
        button->setPalette(buttonPalette);
        button->setAutoRaise(false);
        button->setCheckable(false);
    }
}

} // namespace velvora
