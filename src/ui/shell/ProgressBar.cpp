/*
 * A progress capsule with the elapsed and total times beneath it, plus the helpers it rests on,
 * which clamp fractions to 0 … 1 for the fill and for seeking. setTimes repaints only where the
 * fill or a text changed. A left press on the bar is remembered until its release, and the
 * release's x becomes the fraction handed to onSeek.
 */
#include "ui/shell/ProgressBar.h"

#include "core/TimeFormat.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace velvora {

namespace {

constexpr int kBarHeight = 6;
constexpr int kRowGap = 4;

QFont timeFont(const QFont& base)
{
    return digitsFont(base, 0.8);
}

} // namespace

double playedFraction(double current, double total) noexcept
{
    // Written as !(total > 0) so that a NaN total also gives 0; for example, 30 of 120 gives 0.25.
    if (!(total > 0))
        return 0.0;
    const double fraction = current / total;
    if (!(fraction >= 0))
        return 0.0;
    return fraction > 1 ? 1.0 : fraction;
}

std::optional<double> seekFraction(double x, double width) noexcept
{
    if (!(width > 0))
        return std::nullopt;
    double fraction = x / width;
    // Clamped in this order so that a NaN also falls to 0. On a width of 300, x 150 gives 0.5, x
    // −10 gives 0, and x 400 (a release past the right edge) gives 1.
    if (fraction > 1)
        fraction = 1;
    if (!(fraction >= 0))
        fraction = 0;
    return fraction;
}

void seekOnRelease(const QMouseEvent& event, bool& pressed, int width,
    const std::function<void(double fraction)>& onSeek)
{
    if (!pressed || event.button() != Qt::LeftButton)
        return;
    // Lowered before the callback, so a release that cannot seek still ends the press.
    pressed = false;
    const std::optional<double> fraction = seekFraction(event.position().x(), width);
    if (fraction && onSeek)
        onSeek(*fraction);
}

ProgressBar::ProgressBar(QWidget* parent)
    : QWidget(parent)
    , currentText_(formatTime(0))
    , totalText_(formatTime(0))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ProgressBar::sizeHint() const
{
    return {200, minimumSizeHint().height()};
}

QSize ProgressBar::minimumSizeHint() const
{
    // The bar, the gap and one line of the smaller digits font. With a fixed vertical policy, this
    // is the height the widget gets.
    return {40, kBarHeight + kRowGap + QFontMetrics(timeFont(font())).height()};
}

QRect ProgressBar::barRect() const
{
    return {0, 0, width(), kBarHeight};
}

QRect ProgressBar::timeRect() const
{
    return {0, kBarHeight + kRowGap, width(), height() - kBarHeight - kRowGap};
}

int ProgressBar::fillWidth() const
{
    // The played share of the width in whole pixels: 0.25 of a 200-point bar fills 50.
    return static_cast<int>(std::lround(playedFraction(current_, total_) * width()));
}

void ProgressBar::setTimes(double current, double total)
{
    const int oldFill = fillWidth();
    current_ = current;
    total_ = total;
    const int newFill = fillWidth();
    // Both fills start at the left edge, and each ends in a rounded cap that lies inside the
    // strip between the two ends only when it did not move: the whole of the larger fill is
    // repainted, so that neither an old cap nor a square stump of it is left behind.
    if (newFill != oldFill)
        update(QRect(0, 0, std::max(oldFill, newFill) + 1, kBarHeight));
    const QString currentText = formatTime(current);
    const QString totalText = formatTime(total);
    // The texts are compared after formatting, so a position change that leaves both strings alike
    // repaints nothing beneath the bar.
    if (currentText != currentText_ || totalText != totalText_) {
        currentText_ = currentText;
        totalText_ = totalText;
        update(timeRect());
    }
}

void ProgressBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF bar = barRect();
    const double radius = bar.height() / 2.0;
    QColor track = secondaryColour(palette());
    track.setAlphaF(0.18f);
    painter.setBrush(track);
    painter.drawRoundedRect(bar, radius, radius);
    const int fill = fillWidth();
    // An empty fill draws nothing, leaving only the track.
    if (fill > 0) {
        painter.setBrush(namedColour(NamedColour::accent, palette()));
        painter.drawRoundedRect(QRectF(0, 0, fill, bar.height()), radius, radius);
    }
    painter.setFont(timeFont(font()));
    painter.setPen(secondaryColour(palette()));
    const QRect times = timeRect();
    painter.drawText(times, Qt::AlignLeft | Qt::AlignVCenter, currentText_);
    painter.drawText(times, Qt::AlignRight | Qt::AlignVCenter, totalText_);
}

void ProgressBar::mousePressEvent(QMouseEvent* event)
{
    // The capsule is only 6 points high; the gap beneath it takes presses too.
    pressed_ = event->button() == Qt::LeftButton
        && barRect().adjusted(0, 0, 0, kRowGap).contains(event->position().toPoint());
    // Accepted either way, so the press does not propagate to the parent.
    event->accept();
}

void ProgressBar::mouseReleaseEvent(QMouseEvent* event)
{
    seekOnRelease(*event, pressed_, width(), onSeek);
}

} // namespace velvora
