/*
 * A cell has content only when the model's EnergyRole holds a valid value. paintContent then draws
 * five blocks 6 pixels wide with 2-pixel gaps: the ones below the value are filled and the rest
 * are outlined.
 */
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

bool EnergyCellDelegate::hasContent(const QModelIndex& index) const
{
    return index.data(TrackTableModel::EnergyRole).isValid();
}

void EnergyCellDelegate::paintContent(
    QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int energy = index.data(TrackTableModel::EnergyRole).toInt();
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QColor colour = toneColour(option.palette, CellTone::primary, selected);
    // The block height is the smaller of the cell height less 8 and the font's ascent, centred
    // vertically in the cell.
    const int height = std::min(option.rect.height() - 8, option.fontMetrics.ascent());
    const int top = option.rect.center().y() - height / 2;
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < blockCount; ++i) {
        // Block i starts 4 + i × 8 pixels from the left; block 2 starts at 20.
        const QRect block(
            option.rect.left() + 4 + i * (blockWidth + blockGap), top, blockWidth, height);
        // An energy of 3 fills blocks 0 to 2. Values above 5 fill all five, and values of 0 or
        // less fill none.
        if (i < energy) {
            painter.fillRect(block, colour);
        } else {
            painter.setPen(colour);
            painter.setBrush(Qt::NoBrush);
            // A pen-drawn rectangle covers one pixel more than its size, so it is shrunk by one to
            // match a filled block; antialiasing is off to keep the edges sharp.
            painter.drawRect(block.adjusted(0, 0, -1, -1));
        }
    }
}

} // namespace velvora
