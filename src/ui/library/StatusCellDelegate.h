#pragma once

#include "ui/library/PaintedCellDelegate.h"

namespace velvora {

// The processing badge of the status column.
class StatusCellDelegate final : public PaintedCellDelegate {
    Q_OBJECT

public:
    using PaintedCellDelegate::PaintedCellDelegate;

protected:
    void paintContent(QPainter& painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
};

} // namespace velvora
