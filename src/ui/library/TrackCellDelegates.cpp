/*
 * Paints the library table's cells: the shared text look (tone colours, no wrapping, semibold), an
 * energy cell drawn as five blocks, and a status cell drawn as a processing badge. The energy and
 * status paths first apply the text style and draw the bare item background, then paint their
 * content over it inside a saved painter state.
 */
#include "ui/library/TrackCellDelegates.h"

#include "ui/library/LibraryTableView.h"
#include "ui/library/ProcessingBadge.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/ViewSupport.h"

#include <QApplication>
#include <QPainter>

namespace velvora {

namespace {

// Five blocks six wide with two between span 5 × 6 + 4 × 2 = 38 points, starting 4 points past the
// cell's left edge.
constexpr int blockCount = 5;
constexpr int blockWidth = 6;
constexpr int blockGap = 2;

// The library table's shared spinner step, or 0 for any other view.
int spinnerPhaseOf(const QStyleOptionViewItem& option)
{
    const auto* table = qobject_cast<const LibraryTableView*>(option.widget);
    return table ? table->spinnerPhase() : 0;
}

} // namespace

QColor toneColour(const QPalette& palette, CellTone tone, bool selected)
{
    // A selected row sets an absolute opacity on the highlighted text colour (0.8 for secondary,
    // 0.6 for tertiary) rather than multiplying it.
    if (selected) {
        QColor colour = palette.color(QPalette::HighlightedText);
        if (tone == CellTone::secondary || tone == CellTone::tertiary)
            colour.setAlphaF(tone == CellTone::secondary ? 0.8f : 0.6f);
        return colour;
    }
    switch (tone) {
    case CellTone::primary:
        break;
    case CellTone::secondary:
        return secondaryColour(palette);
    case CellTone::tertiary: {
        QColor colour = secondaryColour(palette);
        colour.setAlphaF(colour.alphaF() * 0.6f);
        return colour;
    }
    case CellTone::accent:
        return palette.color(QPalette::Highlight);
    }
    return palette.color(QPalette::Text);
}

void TextCellDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->features &= ~QStyleOptionViewItem::WrapText;
    option->textElideMode = Qt::ElideRight;
    const auto tone = static_cast<CellTone>(index.data(TrackTableModel::ToneRole).toInt());
    option->palette.setColor(QPalette::Text, toneColour(option->palette, tone, false));
    option->palette.setColor(QPalette::HighlightedText, toneColour(option->palette, tone, true));
    if (index.data(TrackTableModel::SemiboldRole).toBool())
        option->font.setWeight(QFont::DemiBold);
}

void TextCellDelegate::paintBackground(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    QStyleOptionViewItem background = option;
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~QStyleOptionViewItem::HasDisplay;
    background.features &= ~QStyleOptionViewItem::HasDecoration;
    background.index = index;
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
}

void EnergyCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QVariant energy = index.data(TrackTableModel::EnergyRole);
    // Without an energy value the cell falls back to painting the display text like any text cell.
    if (!energy.isValid()) {
        TextCellDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    paintBackground(painter, opt, index);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    // The blocks use the primary text colour, or the highlighted text colour on a selected row.
    const QColor colour = toneColour(opt.palette, CellTone::primary, selected);
    // The block height is the font's ascent, but at least 4 points stay free above and below: a
    // 20-point row with an ascent of 14 gives min(12, 14) = 12, centred on the row.
    const int height = std::min(opt.rect.height() - 8, opt.fontMetrics.ascent());
    const int top = opt.rect.center().y() - height / 2;
    painter->save();
    // With antialiasing off the block edges land on whole pixels.
    painter->setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < blockCount; ++i) {
        const QRect block(
            opt.rect.left() + 4 + i * (blockWidth + blockGap), top, blockWidth, height);
        // Blocks below the energy are filled and the rest outlined: 3 fills blocks 0 to 2 and
        // outlines 3 and 4, any value above 5 fills all five, and 0 or less outlines all.
        if (i < energy.toInt()) {
            painter->fillRect(block, colour);
        } else {
            painter->setPen(colour);
            painter->setBrush(Qt::NoBrush);
            // A one-pixel outline reaches one pixel past the rectangle's right and bottom edges,
            // so shrinking it by one keeps outlined blocks the size of filled ones.
            painter->drawRect(block.adjusted(0, 0, -1, -1));
        }
    }
    painter->restore();
}

void StatusCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    paintBackground(painter, opt, index);
    const ProcessingBadgeState state{
        static_cast<ProcessingBadgeState::Kind>(index.data(TrackTableModel::BadgeKindRole).toInt()),
        index.data(TrackTableModel::BadgeProgressRole).toDouble()};
    // Saving and restoring keeps the font change away from later cells painted with the same
    // painter.
    painter->save();
    painter->setFont(opt.font);
    paintProcessingBadge(*painter, opt.rect, state, opt.palette, spinnerPhaseOf(option));
    painter->restore();
}

} // namespace velvora
