/*
 * Painting and hit-testing helpers for rows that views draw themselves: a title with an optional
 * caption, centred squares, clicks on drawn buttons, and a cache of tinted symbol pixmaps of one
 * side length.
 */
#include "ui/shell/RowPainting.h"

#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <algorithm>

namespace velvora {

void paintTitleBlock(
    QPainter& painter, const QRect& area, const QPalette& palette, const TitleBlock& block)
{
    const int width = std::max(0, area.width());
    const QFontMetrics titleMetrics(block.titleFont);
    const QFontMetrics captionMetrics(block.captionFont);
    // keepEmptyCaption reserves the caption line even without text, so rows with and without a
    // caption centre their titles alike.
    const bool withCaption = block.keepEmptyCaption || !block.caption.isEmpty();
    const int blockHeight
        = titleMetrics.height() + (withCaption ? block.lineGap + captionMetrics.height() : 0);
    // Centred vertically: a 16-point title, a 2-point gap and a 14-point caption make 32, so in a
    // 40-high area the block starts 4 points down.
    int y = area.top() + (area.height() - blockHeight) / 2;
    // Saved and restored so that the caller's font and pen are left as they were.
    painter.save();
    painter.setFont(block.titleFont);
    painter.setPen(palette.color(QPalette::Text));
    painter.drawText(QRect(area.left(), y, width, titleMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        titleMetrics.elidedText(block.title, Qt::ElideRight, width));
    if (withCaption) {
        y += titleMetrics.height() + block.lineGap;
        painter.setFont(block.captionFont);
        painter.setPen(secondaryColour(palette));
        painter.drawText(QRect(area.left(), y, width, captionMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            captionMetrics.elidedText(block.caption, Qt::ElideRight, width));
    }
    painter.restore();
}

QRect centredSquare(const QRect& rect, int side)
{
    return {rect.left() + (rect.width() - side) / 2, rect.top() + (rect.height() - side) / 2, side,
        side};
}

bool takeButtonClick(const QEvent* event, const QRect& button, const std::function<void()>& clicked)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseButtonDblClick)
        return false;
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !button.contains(mouse->position().toPoint()))
        return false;
    // A press, release or double click on the button is always taken, so the view does not act on
    // it too; only the release calls clicked.
    if (type == QEvent::MouseButtonRelease && clicked)
        clicked();
    return true;
}

const QPixmap& SymbolPixmaps::get(const QString& name, const QColor& colour, qreal ratio)
{
    // One pixmap per name, ARGB colour and device pixel ratio; the side length is fixed for the
    // whole cache.
    const QString key = name + u'|' + colour.name(QColor::HexArgb) + u'|' + QString::number(ratio);
    auto found = pixmaps_.find(key);
    if (found == pixmaps_.end())
        found
            = pixmaps_.insert(key, icons::symbol(name, colour).pixmap(QSize(side_, side_), ratio));
    return *found;
}

} // namespace velvora
