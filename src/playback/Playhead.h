#pragma once

#include <QObject>

namespace velvora {

// The playback position on its own, so that the ten position updates a second notify only the
// views that show the position, not everything that watches the coordinator.
class Playhead final : public QObject {
    Q_OBJECT
    Q_PROPERTY(double position READ position WRITE setPosition NOTIFY positionChanged)

public:
    explicit Playhead(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

    [[nodiscard]] double position() const noexcept { return position_; }
    // Seconds. Notifies on every assignment.
    void setPosition(double seconds);

signals:
    void positionChanged(double seconds);

private:
    double position_ = 0;
};

} // namespace velvora
