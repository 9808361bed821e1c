#pragma once

#include <QStyledItemDelegate>

namespace velvora {

// Paints the rows of the sidebar's list by their SidebarView::RowKind: headers in a small
// secondary font, placeholder texts in the callout font and the secondary colour, entries as
// usual with their count in a capsule at the right edge.
class SidebarDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(
        const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace velvora
