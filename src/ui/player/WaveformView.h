#pragma once

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <functional>
#include <vector>

namespace velvora {

// How many bars, from the left, are drawn in the accent colour at `progress`: bar i is when
// progress ≥ i ÷ n, so the bar holding the position is already coloured; a progress that is not
// a number colours none.
[[nodiscard]] int playedBarCount(double progress, std::size_t barCount) noexcept;

// The waveform scrubber: one bar per slice value, accent-coloured up to the position and dimmed
// after it. The bars are painted once into a played and an unplayed picture (again only when the
// values, the size or the palette change), so a new position only moves the boundary between the
// two, and repaints only the strip between the old and the new boundary. A press seeks where it
// is released.
class WaveformView final : public QWidget {
    Q_OBJECT

public:
    explicit WaveformView(QWidget* parent = nullptr);

    void setSamples(std::vector<float> samples);
    [[nodiscard]] const std::vector<float>& samples() const noexcept { return samples_; }
    void setProgress(double progress);
    [[nodiscard]] double progress() const noexcept { return progress_; }

    // Without it the view only displays.
    std::function<void(double fraction)> onSeek;

    // Draws the bars at the current progress with the painter's origin at the view's top left
    // (what a paint event does, without the widget machinery around it).
    void paintBars(QPainter& painter);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The x where the unplayed bars begin, in device-independent pixels.
    [[nodiscard]] int boundaryX() const;
    void ensurePictures();
    [[nodiscard]] QImage barPicture(const QColor& colour) const;

    std::vector<float> samples_;
    double progress_ = 0;
    QImage played_;
    QImage unplayed_;
    bool picturesStale_ = true;
    bool pressed_ = false;
};

} // namespace velvora
