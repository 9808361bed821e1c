#pragma once

#include "ui/library/TextCellDelegate.h"

namespace velvora {

// Five blocks for the energy, filled up to the value; a dash without one.
class EnergyCellDelegate final : public TextCellDelegate {
    Q_OBJECT

public:
    using TextCellDelegate::TextCellDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
};

} // namespace velvora
