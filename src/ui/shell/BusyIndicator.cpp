/*
 * Draws eight dots round a circle and, while running, moves the darkest dot one place every 80 ms,
 * with the dots behind it fading. setRunning, showEvent and hideEvent all end in updateTimer, so
 * the timer ticks only while the indicator is both running and visible. A stopped indicator paints
 * every dot at a flat 30% opacity.
 */
#include "ui/shell/BusyIndicator.h"

#include <QPainter>
#include <algorithm>

namespace velvora {

namespace {

constexpr int dotCount = 8;
constexpr int side = 16;

} // namespace

BusyIndicator::BusyIndicator(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(side, side);
    timer_.setInterval(80); // one turn in about 0.65 s
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % dotCount;
        update();
    });
}

void BusyIndicator::setRunning(bool running)
{
    // Setting the same state again would repaint for nothing, so it returns early.
    if (running_ == running)
        return;
    running_ = running;
    updateTimer();
    update();
}

QSize BusyIndicator::sizeHint() const
{
    return {side, side};
}

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QPointF centre = QRectF(rect()).center();
    const qreal radius = std::min(width(), height()) / 2.0;
    const qreal dot = radius / 4.5;
    QColor colour = palette().color(QPalette::WindowText);
    for (int i = 0; i < dotCount; ++i) {
        // The dot at the current step is darkest; the ones behind it fade like a trail.
        const int age = (step_ - i + dotCount) % dotCount;
        colour.setAlphaF(running_ ? 1.0 - age * 0.1 : 0.3);
        painter.setBrush(colour);
        painter.save();
        painter.translate(centre);
        painter.rotate(i * 360.0 / dotCount);
        // The dot's centre sits one dot radius inside the edge, so the dot just touches the rim.
        // At side 16, radius 8 and dot about 1.78 put its centre about 6.2 px above the centre.
        painter.drawEllipse(QPointF(0, dot - radius), dot, dot);
        painter.restore();
    }
}

void BusyIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateTimer();
}

void BusyIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateTimer();
}

void BusyIndicator::updateTimer()
{
    if (running_ && isVisible())
        timer_.start();
    else
        timer_.stop();
}

} // namespace velvora
