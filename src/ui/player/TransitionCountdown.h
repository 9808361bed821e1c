#pragma once

#include <QLabel>
#include <QString>

namespace velvora {

class AppleMusicPlayhead;
class Playhead;

// "in 1:23" while more than half a second is left before the transition starts, else
// "läuft gleich". A remaining time that is not a number counts as none.
[[nodiscard]] QString countdownText(double duration, double position, double leadTime);

// The countdown of the next-transition line. It alone follows the two playheads, so that a
// position tick redraws one short text and nothing else of the card.
class TransitionCountdown final : public QLabel {
    Q_OBJECT

public:
    // The playheads must outlive the countdown.
    TransitionCountdown(
        Playhead& localPlayhead, AppleMusicPlayhead& applePlayhead, QWidget* parent = nullptr);

    // Fixed by the card whenever it recomputes its line.
    void setInputs(double localDuration, bool currentIsApple, double leadTime);

private:
    void refresh();

    Playhead& local_;
    AppleMusicPlayhead& apple_;
    double localDuration_ = 0;
    bool currentIsApple_ = false;
    double leadTime_ = 0;
};

} // namespace velvora
