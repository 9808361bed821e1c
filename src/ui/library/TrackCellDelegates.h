#pragma once

#include "ui/library/TrackCells.h"

#include <QStyledItemDelegate>

namespace velvora {

// The colour of a cell text in the palette, for a selected row or not.
[[nodiscard]] QColor toneColour(const QPalette& palette, CellTone tone, bool selected);

// A one-line text cell in its tone, semibold where the model says so.
class TextCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    // Draws the row's background and focus of the cell, without content.
    static void paintBackground(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);
};

// Five blocks for the energy, filled up to the value; a dash without one.
class EnergyCellDelegate final : public TextCellDelegate {
    Q_OBJECT

public:
    using TextCellDelegate::TextCellDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
};

// The processing badge of the status column.
class StatusCellDelegate final : public TextCellDelegate {
    Q_OBJECT

public:
    using TextCellDelegate::TextCellDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
};

} // namespace velvora
