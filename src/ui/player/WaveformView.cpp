/*
 * Draws a waveform as one rounded bar per value, centred vertically. Two full-size pictures, one
 * per colour, are rendered together when marked stale and rebuilt on the next paint. Painting
 * copies the played picture left of the boundary and the unplayed one right of it, and a progress
 * change repaints only the strip between the old and the new boundary. A left press followed by
 * its release goes to seekOnRelease with onSeek.
 */
#include "ui/player/WaveformView.h"

#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ProgressBar.h"
#include "ui/shell/ViewSupport.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace velvora {

int playedBarCount(double progress, std::size_t barCount) noexcept
{
    // !(progress >= 0) catches negative values and NaN, which compares false.
    if (barCount == 0 || !(progress >= 0))
        return 0;
    const double n = static_cast<double>(barCount);
    if (progress >= 1)
        return static_cast<int>(barCount);
    // Bar i is played when progress ≥ i ÷ n; compare the same way to avoid an off-by-one at a
    // boundary that floor(progress × n) would round differently.
    auto count = static_cast<std::size_t>(std::floor(progress * n));
    // Corrects the floored estimate upwards, then downwards. Example n = 3, progress 0.5: floor
    // gives 1, 0.5 ≥ 1/3 gives 2, 0.5 ≥ 2/3 fails, so bars 0 and 1 are coloured. At progress 0 the
    // first bar already counts.
    while (count + 1 <= barCount && progress >= static_cast<double>(count) / n)
        ++count;
    while (count > 0 && !(progress >= static_cast<double>(count - 1) / n))
        --count;
    return static_cast<int>(count);
}

WaveformView::WaveformView(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize WaveformView::sizeHint() const
{
    return {400, 38};
}

QSize WaveformView::minimumSizeHint() const
{
    return {40, 38};
}

void WaveformView::setSamples(std::vector<float> samples)
{
    // Same values keep the pictures and skip the repaint.
    if (samples == samples_)
        return;
    samples_ = std::move(samples);
    picturesStale_ = true;
    update();
}

int WaveformView::boundaryX() const
{
    if (samples_.empty())
        return 0;
    const double step = static_cast<double>(width()) / static_cast<double>(samples_.size());
    const int bars = playedBarCount(progress_, samples_.size());
    // Example: width 400, 100 values, progress 0.5 gives 51 bars and a boundary at 204.
    return static_cast<int>(std::ceil(step * bars));
}

void WaveformView::setProgress(double progress)
{
    const int before = boundaryX();
    progress_ = progress;
    const int after = boundaryX();
    if (before != after)
        update(QRect(std::min(before, after) - 1, 0, std::abs(after - before) + 2, height()));
}

void WaveformView::resizeEvent(QResizeEvent* event)
{
    picturesStale_ = true;
    QWidget::resizeEvent(event);
}

void WaveformView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        picturesStale_ = true;
    QWidget::changeEvent(event);
}

QImage WaveformView::barPicture(const QColor& colour) const
{
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels with the ratio set, so the painter below still works in logical
    // coordinates.
    QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const double n = static_cast<double>(samples_.size());
    const double w = width();
    const double h = height();
    const double step = w / n;
    // Leaves a 1 px gap between bars, but never narrows a bar below 1 px.
    const double barWidth = std::max(step - 1.0, 1.0);
    const double middle = h * 0.5;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        // Non-finite values draw as 0, and every bar is at least 2 px high, so silent slices still
        // show a line.
        const double value = std::isfinite(samples_[i]) ? samples_[i] : 0.0;
        const double barHeight = std::max(value * h, 2.0);
        painter.drawRoundedRect(
            QRectF(step * static_cast<double>(i), middle - barHeight * 0.5, barWidth, barHeight),
            0.5, 0.5);
    }
    return image;
}

void WaveformView::ensurePictures()
{
    if (!picturesStale_)
        return;
    picturesStale_ = false;
    // Null pictures make paintBars draw nothing.
    if (samples_.empty() || width() <= 0 || height() <= 0) {
        played_ = unplayed_ = QImage();
        return;
    }
    QColor dimmed = secondaryColour(palette());
    dimmed.setAlphaF(0.35f);
    played_ = barPicture(namedColour(NamedColour::accent, palette()));
    unplayed_ = barPicture(dimmed);
}

void WaveformView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintBars(painter);
}

void WaveformView::paintBars(QPainter& painter)
{
    ensurePictures();
    if (played_.isNull())
        return;
    const int boundary = boundaryX();
    const QRect left(0, 0, boundary, height());
    const QRect right(boundary, 0, width() - boundary, height());
    const qreal ratio = played_.devicePixelRatio();
    // The source rectangle must be in the picture's device pixels.
    const auto source = [ratio](const QRect& r) {
        return QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio);
    };
    // Point-and-source blits: no scaling, so the raster engine copies the pixels straight.
    if (!left.isEmpty())
        painter.drawImage(QPointF(left.topLeft()), played_, source(left));
    if (!right.isEmpty())
        painter.drawImage(QPointF(right.topLeft()), unplayed_, source(right));
}

void WaveformView::mousePressEvent(QMouseEvent* event)
{
    // Only a left press arms the seek on release.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void WaveformView::mouseReleaseEvent(QMouseEvent* event)
{
    seekOnRelease(*event, pressed_, width(), onSeek);
}

} // namespace velvora
