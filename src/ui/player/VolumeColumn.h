#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QSlider;

namespace velvora {

class PlaybackCoordinator;

// "30 %" for 0.3: the level times 100 in single precision, halves away from zero.
[[nodiscard]] QString volumePercentText(float level);

// The tool tip of an overall-volume slider that is off because the computer's volume cannot be
// reached.
[[nodiscard]] QString systemVolumeUnavailableText();

// Turns an overall-volume control off, with the reason as its tool tip, when the computer's
// volume cannot be reached; a slider that moves nothing would leave the user guessing.
void showSystemVolumeAvailability(QWidget& control, QSlider& slider, bool available);

// The overall (system) volume and the ambient level, each a slider with its value. Refreshing
// from the coordinator writes nothing: the overall volume is the computer's, and writing it back
// on every notification would fight the user's other mixer.
class VolumeColumn final : public QWidget {
    Q_OBJECT

public:
    // Slider positions: the overall volume is as good as continuous; the ambient level moves in
    // hundredths, fine enough for the bed and still a whole percent per step.
    static constexpr int masterSteps = 1000;
    static constexpr int ambientSteps = 100;

    explicit VolumeColumn(PlaybackCoordinator& playback, QWidget* parent = nullptr);

    void refresh();

    [[nodiscard]] QSlider* masterSlider() const noexcept { return masterSlider_; }
    [[nodiscard]] QSlider* ambientSlider() const noexcept { return ambientSlider_; }
    [[nodiscard]] QLabel* masterValue() const noexcept { return masterValue_; }
    [[nodiscard]] QLabel* ambientValue() const noexcept { return ambientValue_; }

private:
    PlaybackCoordinator& playback_;
    QSlider* masterSlider_ = nullptr;
    QSlider* ambientSlider_ = nullptr;
    QLabel* masterValue_ = nullptr;
    QLabel* ambientValue_ = nullptr;
};

} // namespace velvora
