#pragma once

#include "ui/library/TextCellDelegate.h"

namespace velvora {

// A cell whose content is drawn rather than written: the row's background, then paintContent
// over it with the cell's options (tone, font, selection); a cell without content is shown as
// text.
class PaintedCellDelegate : public TextCellDelegate {
    Q_OBJECT

public:
    using TextCellDelegate::TextCellDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const final;

protected:
    [[nodiscard]] virtual bool hasContent(const QModelIndex&) const { return true; }
    // The painter's state is saved around the call.
    virtual void paintContent(
        QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const = 0;
};

} // namespace velvora
