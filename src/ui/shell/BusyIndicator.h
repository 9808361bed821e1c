#pragma once

#include <QTimer>
#include <QWidget>

namespace velvora {

// A small spinning ring of dots that says "work is under way". It animates only while it is
// running and visible, so a hidden indicator costs no timer ticks.
class BusyIndicator final : public QWidget {
    Q_OBJECT

public:
    explicit BusyIndicator(QWidget* parent = nullptr);

    [[nodiscard]] bool isRunning() const noexcept { return running_; }
    void setRunning(bool running);

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    QTimer timer_;
    int step_ = 0;
    bool running_ = true;
};

} // namespace velvora
