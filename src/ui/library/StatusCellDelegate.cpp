#include "ui/library/StatusCellDelegate.h"

#include "ui/library/ProcessingBadgePainter.h"
#include "ui/library/TrackTableModel.h"

#include <QPainter>

namespace velvora {

void StatusCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    paintBackground(painter, opt, index);
    const ProcessingBadgeState state{
        static_cast<ProcessingBadgeState::Kind>(index.data(TrackTableModel::BadgeKindRole).toInt()),
        index.data(TrackTableModel::BadgeProgressRole).toDouble()};
    painter->save();
    painter->setFont(opt.font);
    paintProcessingBadge(*painter, opt.rect, state, opt.palette, spinnerPhase(option));
    painter->restore();
}

} // namespace velvora
