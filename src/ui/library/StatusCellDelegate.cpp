/*
 * Paints the status column's processing badge: the badge kind and progress that the model gives
 * through its badge roles become a badge state, drawn over the cell's rectangle in the option's
 * font.
 */
#include "ui/library/StatusCellDelegate.h"

#include "ui/library/ProcessingBadgePainter.h"
#include "ui/library/TrackTableModel.h"

#include <QPainter>

namespace velvora {

void StatusCellDelegate::paintContent(
    QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ProcessingBadgeState state{
        static_cast<ProcessingBadgeState::Kind>(index.data(TrackTableModel::BadgeKindRole).toInt()),
        index.data(TrackTableModel::BadgeProgressRole).toDouble()};
    painter.setFont(option.font);
    paintProcessingBadge(painter, option.rect, state, option.palette, spinnerPhase(option));
}

} // namespace velvora
