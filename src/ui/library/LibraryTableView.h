#pragma once

#include "ui/library/ColumnLayout.h"

#include <QList>
#include <QPersistentModelIndex>
#include <QTableView>
#include <QTimer>
#include <array>

class QMenu;

namespace velvora {

// The library's track table. It reports a double-click on a row with the title of the column
// under the pointer, enforces each column's own width limits (the header knows only global
// ones), keeps the controls column first and fixed, offers the column menu on the header, and
// turns the small spinners of its cells with one timer that runs only while a cell spins.
//
// The column layout is applied and read here; a change the user makes (move, resize, hide,
// show) is announced with columnLayoutEdited(), a layout applied by the program is not.
class LibraryTableView final : public QTableView {
    Q_OBJECT

public:
    explicit LibraryTableView(QWidget* parent = nullptr);

    // Call after setModel(): the model must have the table's columns.
    void applyColumnLayout(const ColumnLayout& layout);
    [[nodiscard]] ColumnLayout columnLayout() const;
    // As the header's column menu does.
    void setColumnShown(TrackColumn column, bool shown);
    // The header's column menu, built afresh; the caller owns it.
    [[nodiscard]] QMenu* makeColumnMenu();

    // The cells whose spinners turn; an empty list stops the timer.
    void setSpinningCells(const QList<QPersistentModelIndex>& cells);
    [[nodiscard]] bool isSpinnerRunning() const noexcept { return spinnerTimer_.isActive(); }
    [[nodiscard]] int spinnerPhase() const noexcept { return spinnerPhase_; }

    // Brings the row into view but keeps the horizontal position: a row is marked as a whole,
    // so a click on a cut-off cell must not shift the columns sideways.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

signals:
    // `columnTitle` is the header title of the column under the pointer, "" right of the last
    // column. Nothing is reported for the header or the empty area below the rows.
    void rowDoubleClicked(int row, const QString& columnTitle);
    void columnLayoutEdited();
    // A context menu was asked for over the row (-1 below the rows), to be shown at the global
    // position. A right-click leaves the marks as they are.
    void rowContextMenuRequested(int row, const QPoint& globalPosition);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void sectionResized(int logical, int oldSize, int newSize);
    void sectionMoved(int logical, int oldVisual, int newVisual);
    void advanceSpinners();

    // Each column's width to come back to: a hidden section reports 0.
    std::array<int, trackColumnCount> widths_{};
    QTimer spinnerTimer_;
    QList<QPersistentModelIndex> spinningCells_;
    int spinnerPhase_ = 0;
    // Set while the program itself moves or resizes sections.
    bool arranging_ = false;
};

} // namespace velvora
