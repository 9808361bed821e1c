#pragma once

#include "core/CrossfadeProfile.h"
#include "ui/shell/OncePerTurn.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QSlider;
class QVBoxLayout;

namespace velvora {

class MixSequencer;
class PlaybackCoordinator;

// The order after moving the row at `index` one place up (-1) or down (+1); none when the move
// would leave the list. The row at its own place moves, so that of a kind standing twice the
// chosen copy moves.
[[nodiscard]] std::optional<QList<TransitionKind>> movedTransition(
    const QList<TransitionKind>& order, qsizetype index, int direction);

// One slider of the panel: a profile field over a range in fixed steps.
struct ProfileSlider {
    enum class Unit { seconds, hertz, percent };

    QString title;
    double minimum;
    double maximum;
    double step;
    Unit unit;
    std::function<double(const CrossfadeProfile&)> read;
    std::function<void(CrossfadeProfile&, double)> write;
};
[[nodiscard]] const std::vector<ProfileSlider>& profileSliders();

// The value beside a slider's title, cut towards zero: "14 s", "850 Hz", "28 %".
[[nodiscard]] QString sliderValueText(double value, ProfileSlider::Unit unit);

// Every playback and transition setting of the profile on one page: mode, shuffle, the order and
// switches of the transition kinds, durations and the ambient sound. Each control writes the
// whole profile back when the user moves it and only then; the page follows the profile once
// per event-loop turn, so opening it leaves a stored 14.9 s fade at 14.9 s.
class TransitionSettingsPanel final : public QWidget {
    Q_OBJECT

public:
    // The models must outlive the panel.
    TransitionSettingsPanel(
        PlaybackCoordinator& playback, MixSequencer& sequencer, QWidget* parent = nullptr);

private:
    struct PriorityRow {
        QWidget* row;
        QCheckBox* enabled;
        QLabel* icon;
        QLabel* title;
        QWidget* up;
        QWidget* down;
    };
    struct SliderGroup {
        QLabel* value;
        QSlider* slider;
    };

    void buildModes(QVBoxLayout& page);
    void buildPriorities(QVBoxLayout& page);
    void buildSliders(QVBoxLayout& page);
    void scheduleRefresh();
    void refresh();
    void refreshPriorityRows();
    void change(const std::function<void(CrossfadeProfile&)>& edit);
    void addPriorityRow();

    PlaybackCoordinator& playback_;
    MixSequencer& sequencer_;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};

    QButtonGroup* modes_ = nullptr;
    QCheckBox* shuffle_ = nullptr;
    QVBoxLayout* priorityList_ = nullptr;
    std::vector<PriorityRow> priorityRows_;
    std::vector<SliderGroup> sliders_;
};

} // namespace velvora
