/*
 * Paints a drawn cell: the row's background first, then the subclass's paintContent with options
 * initialised from the index, between a painter save and restore; cells without content paint as
 * text.
 */
#include "ui/library/PaintedCellDelegate.h"

#include <QPainter>

namespace velvora {

void PaintedCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!hasContent(index)) {
        TextCellDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    paintBackground(painter, opt, index);
    painter->save();
    paintContent(*painter, opt, index);
    painter->restore();
}

} // namespace velvora
