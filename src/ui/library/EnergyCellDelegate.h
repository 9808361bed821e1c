#pragma once

#include "ui/library/PaintedCellDelegate.h"

namespace velvora {

// Five blocks for the energy, filled up to the value; a dash without one.
class EnergyCellDelegate final : public PaintedCellDelegate {
    Q_OBJECT

public:
    using PaintedCellDelegate::PaintedCellDelegate;

protected:
    [[nodiscard]] bool hasContent(const QModelIndex& index) const override;
    void paintContent(QPainter& painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
};

} // namespace velvora
