/*
 * Draws each queue row from left to right: a right-aligned number, a 32-point cover, a title block
 * and a remove symbol. Clicks and tooltips over that symbol become actions. removeButtonRect is
 * the single place the button's geometry is computed, so painting, hit-testing and the tooltip all
 * agree on it. A click inside the button calls onRemove with the row. Covers come from
 * paintArtworkThumb, using the cache given at construction.
 */
#include "ui/applemusic/AppleQueueRowDelegate.h"

#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/ArtworkThumb.h"
#include "ui/applemusic/UpcomingEntriesModel.h"
#include "ui/shell/RowPainting.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace velvora {

namespace {

constexpr int sidePadding = 8;
constexpr int spacing = 8;
constexpr int verticalPadding = 2;
// buttonSide is the clickable square; buttonSymbol is the icon drawn centred inside it.
constexpr int buttonSide = 20;
constexpr int buttonSymbol = 16;

} // namespace

AppleQueueRowDelegate::AppleQueueRowDelegate(ArtworkCache* cache, QObject* parent)
    : QStyledItemDelegate(parent)
    , cache_(cache)
    , symbols_(buttonSymbol)
{
}

QRect AppleQueueRowDelegate::removeButtonRect(const QRect& cell)
{
    // The button is right-aligned inside sidePadding and centred vertically. For a cell at x 0
    // that is 300 wide and 40 high, it lands at (272, 10), 20 by 20.
    return {cell.right() + 1 - sidePadding - buttonSide,
        cell.top() + (cell.height() - buttonSide) / 2, buttonSide, buttonSide};
}

QSize AppleQueueRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // Every row is 32 + 2·2 + 4 = 40 high, whatever the entry.
    return {200, artworkSize + 2 * verticalPadding + 4};
}

void AppleQueueRowDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect cell = option.rect;
    const QPalette& palette = option.palette;
    // save and restore keep the font and pen set for the number from leaking into later painting.
    painter->save();

    // The number: the row's place among the upcoming entries, counted from 1.
    const QFont digits = digitsFont(option.font, 0.9);
    const QFontMetrics digitMetrics(digits);
    // The width of "000." in the digits font, so numbers of up to three digits share one right
    // edge. Row 0 shows "1.".
    const int numberWidth = digitMetrics.horizontalAdvance(QStringLiteral("000."));
    const QRect number(cell.left() + sidePadding, cell.top(), numberWidth, cell.height());
    painter->setFont(digits);
    painter->setPen(secondaryColour(palette));
    painter->drawText(
        number, Qt::AlignVCenter | Qt::AlignRight, QString::number(index.row() + 1) + u'.');

    const QRect artwork(number.right() + 1 + spacing,
        cell.top() + (cell.height() - artworkSize) / 2, artworkSize, artworkSize);
    // An invalid variant means the entry has no cover, so paintArtworkThumb gets nullopt and draws
    // the placeholder.
    const QVariant key = index.data(UpcomingEntriesModel::artworkRole);
    paintArtworkThumb(*painter, artwork, cache_,
        key.isValid() ? std::optional(MusicArtwork{key.toString()}) : std::nullopt, palette);

    const QRect button = removeButtonRect(cell);
    // The pixmap is requested at the device's pixel ratio so the symbol stays sharp on dense
    // screens, and it is centred in the button square.
    painter->drawPixmap(centredSquare(button, buttonSymbol).topLeft(),
        symbols_.get(QStringLiteral("minus.circle"), palette.color(QPalette::WindowText),
            painter->device()->devicePixelRatioF()));

    // Title, and the subtitle under it only when there is one.
    const int textLeft = artwork.right() + 1 + spacing;
    // Clamped at zero, so a cell too narrow for number, cover and button gives an empty text
    // rectangle instead of a negative width.
    const int width = std::max(0, button.left() - spacing - textLeft);
    paintTitleBlock(*painter, QRect(textLeft, cell.top(), width, cell.height()), palette,
        {.title = index.data(Qt::DisplayRole).toString(),
            .caption = index.data(UpcomingEntriesModel::subtitleRole).toString(),
            .titleFont = option.font,
            .captionFont = captionFont(option.font)});
    painter->restore();
}

bool AppleQueueRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // takeButtonClick judges the event against the button rectangle. onRemove is optional; while
    // it is empty the button does nothing.
    return takeButtonClick(event, removeButtonRect(option.rect), [&] {
        if (onRemove)
            onRemove(index.row());
    });
}

bool AppleQueueRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // Other help events, such as What's This, keep the default handling.
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    if (removeButtonRect(option.rect).contains(event->pos()))
        QToolTip::showText(event->globalPos(), QStringLiteral("Aus Warteschlange entfernen"), view);
    else
        QToolTip::hideText();
    // Every tooltip event is taken here. Away from the button the tooltip is hidden, so rows show
    // no other tooltip.
    return true;
}

} // namespace velvora
