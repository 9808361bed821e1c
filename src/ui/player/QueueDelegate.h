#pragma once

#include "ui/shell/RowPainting.h"

#include <QRect>
#include <QStyledItemDelegate>
#include <functional>

namespace velvora {

// Paints the queue's rows (the now-playing row and the numbered upcoming rows, each with its
// source symbol and title block) and hit-tests the remove button of an upcoming row, so that no
// row needs a widget of its own.
class QueueDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    // The side of the symbols a row shows.
    static constexpr int symbolSide = 14;

    using QStyledItemDelegate::QStyledItemDelegate;

    // Called with the row whose remove button was clicked.
    std::function<void(int row)> onRemove;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(
        const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

    // Where the remove button of an upcoming row lies in its cell.
    [[nodiscard]] static QRect removeButtonRect(const QRect& cell);

private:
    mutable SymbolPixmaps symbols_{symbolSide};
};

} // namespace velvora
