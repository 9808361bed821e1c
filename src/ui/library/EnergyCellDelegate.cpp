#include "ui/library/EnergyCellDelegate.h"

#include "ui/library/TrackTableModel.h"

#include <QPainter>
#include <algorithm>

namespace velvora {

namespace {

constexpr int blockCount = 5;
constexpr int blockWidth = 6;
constexpr int blockGap = 2;

} // namespace

void EnergyCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QVariant energy = index.data(TrackTableModel::EnergyRole);
    if (!energy.isValid()) {
        TextCellDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    paintBackground(painter, opt, index);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    const QColor colour = toneColour(opt.palette, CellTone::primary, selected);
    const int height = std::min(opt.rect.height() - 8, opt.fontMetrics.ascent());
    const int top = opt.rect.center().y() - height / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < blockCount; ++i) {
        const QRect block(
            opt.rect.left() + 4 + i * (blockWidth + blockGap), top, blockWidth, height);
        if (i < energy.toInt()) {
            painter->fillRect(block, colour);
        } else {
            painter->setPen(colour);
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(block.adjusted(0, 0, -1, -1));
        }
    }
    painter->restore();
}

} // namespace velvora
