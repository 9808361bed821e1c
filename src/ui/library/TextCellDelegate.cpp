/*
 * Gives the library table's text cells their look: the model's tone role becomes palette colours
 * for plain and selected rows, wrapping is switched off in favour of right elision, and a semibold
 * role raises the weight. Subclasses draw the bare item background through paintBackground, paint
 * their own content over it, and read the table's spinner phase so every spinner turns in step.
 */
#include "ui/library/TextCellDelegate.h"

#include "ui/library/LibraryTableView.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/ViewSupport.h"

#include <QApplication>
#include <QPainter>

namespace velvora {

QColor toneColour(const QPalette& palette, CellTone tone, bool selected)
{
    if (selected) {
        QColor colour = palette.color(QPalette::HighlightedText);
        // On a selected row the highlighted text colour is only dimmed: secondary gets an opacity
        // of 0.8 and tertiary 0.6, while primary and accent stay opaque.
        if (tone == CellTone::secondary || tone == CellTone::tertiary)
            colour.setAlphaF(tone == CellTone::secondary ? 0.8f : 0.6f);
        return colour;
    }
    switch (tone) {
    case CellTone::primary:
        break;
    case CellTone::secondary:
        return secondaryColour(palette);
    // Tertiary is the secondary colour at 0.6 of its own alpha, so an alpha of 1.0 becomes 0.6.
    case CellTone::tertiary: {
        QColor colour = secondaryColour(palette);
        colour.setAlphaF(colour.alphaF() * 0.6f);
        return colour;
    }
    case CellTone::accent:
        return palette.color(QPalette::Highlight);
    }
    // Primary, and any tone value outside the enum, falls through to the palette's text colour.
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
    // Clearing the text, the icon and their feature flags makes the style draw only the row's
    // background and the cell's focus.
    QStyleOptionViewItem background = option;
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~QStyleOptionViewItem::HasDisplay;
    background.features &= ~QStyleOptionViewItem::HasDecoration;
    background.index = index;
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
}

int TextCellDelegate::spinnerPhase(const QStyleOptionViewItem& option)
{
    const auto* table = qobject_cast<const LibraryTableView*>(option.widget);
    // Any other view, or none, gets phase 0.
    return table ? table->spinnerPhase() : 0;
}

} // namespace velvora
