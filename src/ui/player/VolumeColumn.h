#pragma once

#include "ui/shell/PlayerBarParts.h"

#include <QWidget>

class QLabel;
class QSlider;

namespace velvora {

class PlaybackCoordinator;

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

    [[nodiscard]] QSlider* masterSlider() const noexcept { return master_.slider; }
    [[nodiscard]] QSlider* ambientSlider() const noexcept { return ambient_.slider; }
    [[nodiscard]] QLabel* masterValue() const noexcept { return master_.value; }
    [[nodiscard]] QLabel* ambientValue() const noexcept { return ambient_.value; }

private:
    PlaybackCoordinator& playback_;
    VolumeBlock master_;
    VolumeBlock ambient_;
};

} // namespace velvora
