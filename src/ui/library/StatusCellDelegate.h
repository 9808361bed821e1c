#pragma once

#include "ui/library/TextCellDelegate.h"

namespace velvora {

// The processing badge of the status column.
class StatusCellDelegate final : public TextCellDelegate {
    Q_OBJECT

public:
    using TextCellDelegate::TextCellDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
};

} // namespace velvora
