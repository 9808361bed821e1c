/*
 * A checkable button painted by hand as a rounded rectangle. It is filled with the accent at 22%
 * opacity when checked, or with the secondary colour at 12% otherwise, and its title is drawn in
 * the matching text colour.
 */
#include "ui/shell/Chip.h"

#include "ui/shell/ViewSupport.h"

#include <QPainter>
#include <QPainterPath>

namespace velvora {

Chip::Chip(const QString& title, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(title);
    setCheckable(true);
    setFont(captionFont(font()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tab-only focus keeps a mouse click from focusing the chip, so the accent outline shows only
    // during keyboard navigation.
    setFocusPolicy(Qt::TabFocus);
}

QSize Chip::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The padding of 8 on each side and 4 above and below matches the inset used when painting. A
    // 40 px wide title with a 14 px line height gives 56×22.
    return {metrics.horizontalAdvance(text()) + 16, metrics.height() + 8};
}

void Chip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor fill = isChecked() ? accent : secondaryColour(palette());
    fill.setAlphaF(isChecked() ? 0.22f : 0.12f);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, fill);
    if (hasFocus()) {
        painter.setPen(QPen(accent, 1));
        painter.drawPath(shape);
    }
    painter.setPen(isChecked() ? accent : palette().color(QPalette::WindowText));
    painter.drawText(rect().adjusted(8, 4, -8, -4), Qt::AlignCenter | Qt::TextSingleLine, text());
}

} // namespace velvora
