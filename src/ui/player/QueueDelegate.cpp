/*
 * Paints each queue row straight onto the list's painter and answers clicks and tool tips by
 * hit-testing fixed rectangles inside the row's cell. From left to right a row holds a status
 * symbol (now-playing row) or a right-aligned position number, then the source symbol, then the
 * title block, and at the right edge either the "läuft" caption or the remove button. paint,
 * editorEvent and helpEvent all take their rectangles from sourceRect and removeButtonRect, which
 * are built from the same constants. A change to a constant therefore moves the drawing and the
 * hit areas together. Symbol pixmaps come from symbols_, asked by name, colour and the device's
 * pixel ratio.
 */
#include "ui/player/QueueDelegate.h"

#include "ui/player/QueueModel.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/RowPainting.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace velvora {

namespace {

// Pixel sizes of the row layout. The symbol column is as wide as the delegate's symbolSide, so
// each symbol fills its column exactly.
constexpr int sidePadding = 8;
constexpr int spacing = 8;
constexpr int positionWidth = 22;
constexpr int symbolWidth = QueueDelegate::symbolSide;
constexpr int buttonSize = 16;
constexpr int verticalPadding = 2;

// The source symbol's rectangle: after the status symbol or the position column.
QRect sourceRect(const QRect& cell, bool nowPlaying)
{
    // Example for a cell whose left edge is 0: an upcoming row puts the source symbol at 0 + 8 +
    // 22 + 8 = 38, spanning 38 to 51; the now-playing row puts it at 0 + 8 + 14 + 8 = 30.
    const int lead = nowPlaying ? symbolWidth : positionWidth;
    return {cell.left() + sidePadding + lead + spacing, cell.top(), symbolWidth, cell.height()};
}

} // namespace

QRect QueueDelegate::removeButtonRect(const QRect& cell)
{
    // QRect::right() is left + width - 1, so the +1 makes the button end exactly sidePadding
    // pixels before the cell's edge. For a cell from 0 to 299 the button spans 276 to 291 and is
    // centred vertically.
    return {cell.right() - sidePadding - buttonSize + 1,
        cell.top() + (cell.height() - buttonSize) / 2, buttonSize, buttonSize};
}

QSize QueueDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The index is ignored and the width is a nominal 200. The height adds the title and caption
    // line heights, a 1-pixel gap, the vertical padding above and below, and 6 more pixels.
    const QFontMetrics title(option.font);
    const QFontMetrics caption(captionFont(option.font));
    // Every row is as high as a row with an artist line, so the list can use uniform sizes.
    return {200, title.height() + 1 + caption.height() + 2 * verticalPadding + 6};
}

void QueueDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect cell = option.rect;
    const QPalette& palette = option.palette;
    // The pixel ratio is passed to symbols_, so the pixmaps match the target device's resolution.
    const qreal ratio = painter->device()->devicePixelRatioF();
    const bool nowPlaying = index.data(QueueModel::nowPlayingRole).toBool();
    const QColor secondary = secondaryColour(palette);
    // The lambda returns a reference to a pixmap held by symbols_, which is mutable because paint
    // is const.
    const auto symbol = [&](const QString& name, const QColor& colour) -> const QPixmap& {
        return symbols_.get(name, colour, ratio);
    };
    // Pairs with the restore at the end, so the font and pen set below do not leak into the view's
    // other painting.
    painter->save();

    // Text starts one spacing past the source symbol: at 51 + 1 + 8 = 60 for an upcoming row in a
    // cell starting at 0.
    int textLeft = sourceRect(cell, nowPlaying).right() + 1 + spacing;
    int textRight = cell.right() - sidePadding;
    if (nowPlaying) {
        // A faint 8% wash of the highlight colour marks the now-playing row; the selection itself
        // is never drawn.
        QColor tint = palette.color(QPalette::Highlight);
        tint.setAlphaF(0.08f);
        painter->fillRect(cell, tint);
        const bool bridge = index.data(QueueModel::bridgeRole).toBool();
        const QRect status(cell.left() + sidePadding, cell.top(), symbolWidth, cell.height());
        // While an ambient bridge runs, the row shows an indigo wind symbol in place of the play
        // symbol.
        painter->drawPixmap(centredSquare(status, symbolWidth),
            bridge ? symbol(QStringLiteral("wind"), namedColour(NamedColour::indigo, palette))
                   : symbol(QStringLiteral("play.fill"), palette.color(QPalette::Highlight)));
        // "läuft" is drawn right-aligned in a smaller font, and textRight is then pulled left by
        // its width plus a spacing, so the title stops before it.
        const QFont small = scaledFont(option.font, 0.75);
        const QString running = QStringLiteral("läuft");
        const int width = QFontMetrics(small).horizontalAdvance(running);
        painter->setFont(small);
        painter->setPen(secondary);
        painter->drawText(QRect(textRight - width + 1, cell.top(), width, cell.height()),
            Qt::AlignVCenter | Qt::AlignRight, running);
        textRight -= width + spacing;
    } else {
        const QRect position(cell.left() + sidePadding, cell.top(), positionWidth, cell.height());
        painter->setFont(option.font);
        painter->setPen(secondary);
        // positionRole is 1-based, so the third upcoming row reads "3.".
        painter->drawText(position, Qt::AlignVCenter | Qt::AlignRight,
            QString::number(index.data(QueueModel::positionRole).toInt()) + u'.');
        // The 14-pixel minus symbol is centred in the 16-pixel button rectangle that editorEvent
        // and helpEvent hit-test.
        painter->drawPixmap(centredSquare(removeButtonRect(cell), symbolWidth),
            symbol(QStringLiteral("minus.circle"), palette.color(QPalette::WindowText)));
        textRight = removeButtonRect(cell).left() - spacing;
    }

    // Apple Music tracks get a pink note and all others a secondary-coloured waveform; helpEvent
    // explains the same distinction in its tool tip.
    const bool apple = index.data(QueueModel::appleMusicRole).toBool();
    painter->drawPixmap(centredSquare(sourceRect(cell, nowPlaying), symbolWidth),
        apple ? symbol(QStringLiteral("music.note"), namedColour(NamedColour::pink, palette))
              : symbol(QStringLiteral("waveform"), secondary));

    // Title block: the artist line only when there is an artist; both lines cut to fit.
    const int width = std::max(0, textRight - textLeft);
    // The now-playing title is drawn demi-bold, and the width is clamped at zero so narrow cells
    // never produce a negative rectangle.
    paintTitleBlock(*painter, QRect(textLeft, cell.top(), width, cell.height()), palette,
        {.title = index.data(Qt::DisplayRole).toString(),
            .caption = index.data(QueueModel::artistRole).toString(),
            .titleFont = nowPlaying ? scaledFont(option.font, 1.0, QFont::DemiBold) : option.font,
            .captionFont = captionFont(option.font)});
    painter->restore();
}

bool QueueDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // The now-playing row has no remove button.
    if (index.data(QueueModel::nowPlayingRole).toBool())
        return false;
    // takeButtonClick gets the button's rectangle and a callback that reports the row through
    // onRemove, which may be unset. Its result is passed back to the view as this method's answer.
    return takeButtonClick(event, removeButtonRect(option.rect), [&] {
        if (onRemove)
            onRemove(index.row());
    });
}

bool QueueDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // Help events other than tool tips keep the base class's handling.
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const bool nowPlaying = index.data(QueueModel::nowPlayingRole).toBool();
    QString text;
    // The remove button is tested only on upcoming rows, because the now-playing row has none;
    // after that comes the source symbol.
    if (!nowPlaying && removeButtonRect(option.rect).contains(event->pos()))
        text = QStringLiteral("Aus Warteschlange entfernen");
    else if (sourceRect(option.rect, nowPlaying).contains(event->pos()))
        text = index.data(QueueModel::appleMusicRole).toBool()
            ? QStringLiteral("Apple Music")
            : QStringLiteral("Lokal (Stems/Time-Stretch)");
    // Returning true on both paths marks the event as handled. Pointer positions outside both
    // areas therefore hide any open tip rather than passing the event on.
    if (text.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // The tip appears at the pointer's screen position and belongs to the list view.
    QToolTip::showText(event->globalPos(), text, view);
    return true;
}

} // namespace velvora
