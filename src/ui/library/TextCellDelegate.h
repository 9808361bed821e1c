#pragma once

#include "ui/library/TrackCells.h"

#include <QStyledItemDelegate>

namespace velvora {

// The colour of a cell text in the palette, for a selected row or not.
[[nodiscard]] QColor toneColour(const QPalette& palette, CellTone tone, bool selected);

// A one-line text cell in its tone, semibold where the model says so. The base of the table's
// other cell delegates, which paint their content over the background it draws.
class TextCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    // Draws the row's background and focus of the cell, without content.
    static void paintBackground(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);
    // The step of the library table's spinners, so that all spinners of the table turn
    // together; 0 in any other view.
    [[nodiscard]] static int spinnerPhase(const QStyleOptionViewItem& option);
};

} // namespace velvora
