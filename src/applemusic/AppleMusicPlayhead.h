#pragma once

#include <QObject>

namespace velvora {

// Position and duration (seconds) of the current Apple Music song, written by
// AppleMusicController and read by the views that show a running position and by the mix
// sequencer. Every write notifies, also one that changes nothing.
class AppleMusicPlayhead final : public QObject {
    Q_OBJECT
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)

public:
    using QObject::QObject;

    [[nodiscard]] double position() const noexcept { return position_; }
    [[nodiscard]] double duration() const noexcept { return duration_; } // 0 while unknown

    void setPosition(double seconds);
    void setDuration(double seconds);

signals:
    void positionChanged(double position);
    void durationChanged(double duration);

private:
    double position_ = 0;
    double duration_ = 0;
};

} // namespace velvora
