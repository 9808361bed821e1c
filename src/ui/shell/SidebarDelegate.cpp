/*
 * Paints sidebar rows by their kind. Header and placeholder rows are drawn with smaller fonts in
 * the secondary colour and without any selection look. Entries with a positive count get a capsule
 * badge at the right edge, and their text is elided to leave room for it. sizeHint raises each
 * row's height to at least one text line plus padding, with more padding for headers.
 */
#include "ui/shell/SidebarDelegate.h"

#include "ui/shell/SidebarView.h"
#include "ui/shell/ViewSupport.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>

namespace velvora {

namespace {

constexpr int rowPadding = 10; // vertical, around one line of text
constexpr int headerPadding = 14;
constexpr int badgePadding = 6; // around the number, horizontally
constexpr int badgeMargin = 8; // from the row's right edge
constexpr int badgeGap = 6; // between the row's text and the badge

QFont headerFont(const QFont& font)
{
    return scaledFont(font, 0.85, QFont::DemiBold);
}

QFont calloutFont(const QFont& font)
{
    return scaledFont(font, 0.9);
}

QFont badgeFont(const QFont& font)
{
    return scaledFont(font, 0.85);
}

} // namespace

void SidebarDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const SidebarView::RowKind kind = SidebarView::rowKindOf(index);
    // Header and placeholder rows drop the selected, hover and focus states, so they never show a
    // highlight. Their font metrics are rebuilt to match the smaller font before the style draws
    // them.
    if (kind != SidebarView::RowKind::entry) {
        opt.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_HasFocus);
        opt.font
            = kind == SidebarView::RowKind::header ? headerFont(opt.font) : calloutFont(opt.font);
        opt.fontMetrics = QFontMetrics(opt.font);
        opt.palette.setColor(QPalette::Text, secondaryColour(opt.palette));
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        return;
    }
    const qlonglong count = index.data(SidebarView::CountRole).toLongLong();
    // A missing CountRole reads as 0, so rows without a count and rows counting zero are drawn as
    // plain items.
    if (count <= 0) {
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        return;
    }

    const QString number = QString::number(count);
    const QFont font = badgeFont(opt.font);
    const QFontMetrics metrics(font);
    const int height = metrics.height() + 2;
    // The badge is never narrower than it is tall, so a single digit gets a circle. Example: a
    // height of 16 and a digit 7 wide give max(16, 7 + 12) = 19. Because right() + 1 is the row's
    // outer edge, in a row 200 wide starting at x 0 the badge starts at 200 - 8 - 19 = 173.
    const int width = std::max(height, metrics.horizontalAdvance(number) + 2 * badgePadding);
    const QRect badge(opt.rect.right() + 1 - badgeMargin - width,
        opt.rect.top() + (opt.rect.height() - height) / 2, width, height);

    // The text gives way to the badge; the selection highlight still spans the whole row.
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
    const int textMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    // Clamped at 0, so a very narrow row elides its text away instead of passing a negative width.
    const int room = badge.left() - badgeGap - textRect.left() - 2 * textMargin;
    opt.text = opt.fontMetrics.elidedText(opt.text, opt.textElideMode, std::max(room, 0));
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const bool selected = opt.state & QStyle::State_Selected;
    QColor fill = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // The fill is a translucent version of the text colour, stronger on the highlighted
    // background. A radius of half the height rounds both ends fully.
    fill.setAlphaF(selected ? 0.25F : 0.12F);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(badge, height / 2.0, height / 2.0);
    painter->setPen(
        selected ? opt.palette.color(QPalette::HighlightedText) : secondaryColour(opt.palette));
    painter->setFont(font);
    painter->drawText(badge, Qt::AlignCenter, number);
    painter->restore();
}

QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const int line = option.fontMetrics.height();
    const int padding = SidebarView::rowKindOf(index) == SidebarView::RowKind::header
        ? headerPadding
        : rowPadding;
    // Example: a 16-pixel line gives at least 30 for a header and 26 for any other row; a taller
    // base hint is kept.
    size.setHeight(std::max(size.height(), line + padding));
    return size;
}

} // namespace velvora
