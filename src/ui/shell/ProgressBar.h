#pragma once

#include <QMouseEvent>
#include <QWidget>
#include <functional>
#include <optional>

namespace velvora {

// The played share of a track: current ÷ total kept within 0 ... 1 (0 for a total of 0 or less,
// or a value that is not a number).
[[nodiscard]] double playedFraction(double current, double total) noexcept;

// Where a press released at x on a bar of `width` points: x ÷ width within 0 ... 1; none for a
// width of 0 or less.
[[nodiscard]] std::optional<double> seekFraction(double x, double width) noexcept;

// The release that ends a left-button press on a seekable bar of `width` points: lowers
// `pressed` and hands the release point's fraction to onSeek. Other releases do nothing.
void seekOnRelease(const QMouseEvent& event, bool& pressed, int width,
    const std::function<void(double fraction)>& onSeek);

// A thin capsule showing how far a track has played, with elapsed and total time beneath it. A
// press anywhere on the bar seeks where it is released (the fill does not follow the pointer).
// It repaints only when the fill's end pixel or one of the two texts changes, since the position
// moves ten times a second.
class ProgressBar final : public QWidget {
    Q_OBJECT

public:
    explicit ProgressBar(QWidget* parent = nullptr);

    void setTimes(double current, double total);
    [[nodiscard]] double current() const noexcept { return current_; }
    [[nodiscard]] double total() const noexcept { return total_; }

    // Without it the bar only displays.
    std::function<void(double fraction)> onSeek;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    [[nodiscard]] QRect barRect() const;
    [[nodiscard]] int fillWidth() const;
    [[nodiscard]] QRect timeRect() const;

    double current_ = 0;
    double total_ = 0;
    QString currentText_;
    QString totalText_;
    bool pressed_ = false;
};

} // namespace velvora
