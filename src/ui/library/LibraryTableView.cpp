/*
 * Sets up the library's track table and keeps the header's column state in line with each column's
 * spec. The constructor fixes the table's behaviour, seeds `widths_` and routes header signals to
 * `sectionResized` and `sectionMoved`. Those handlers clamp widths and put the controls column
 * back at the front. The `arranging_` flag marks the program's own moves and resizes, so only the
 * user's changes emit `columnLayoutEdited`. One timer advances `spinnerPhase_` and repaints just
 * the cells passed to `setSpinningCells`.
 */
#include "ui/library/LibraryTableView.h"

#include "ui/library/ProcessingBadgePainter.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

namespace velvora {

namespace {

// A full turn takes `spinnerSteps` ticks of this interval, because `advanceSpinners` wraps the
// phase after that many steps.
constexpr int spinnerInterval = 80; // ms; one turn in about 0.65 s

} // namespace

LibraryTableView::LibraryTableView(QWidget* parent)
    : QTableView(parent)
{
    // Seeds `widths_` from each spec's ideal width, so a column shown before any layout is applied
    // has a width to come back to; `at()` throws if a spec's column is not below
    // `trackColumnCount`.
    for (const TrackColumnSpec& spec : trackColumns())
        widths_.at(static_cast<std::size_t>(spec.column)) = spec.idealWidth;
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The comment editor opens on a double-click through the screen, never by Qt's triggers.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setFrameShape(QFrame::NoFrame);
    setAlternatingRowColors(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows have a fixed height of the font height plus 10 px, so a 16 px font gives 26 px rows.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 10);

    QHeaderView* header = horizontalHeader();
    header->setSectionsMovable(true);
    // Only blocks dragging the first visual section itself; `sectionMoved` handles a section
    // dropped in front of it.
    header->setFirstSectionMovable(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The header knows only this one minimum, the title column's; tighter per-column limits come
    // from `clampWidth` in `sectionResized`.
    header->setMinimumSectionSize(columnSpec(TrackColumn::title).minWidth);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::sectionResized, this, &LibraryTableView::sectionResized);
    connect(header, &QHeaderView::sectionMoved, this, &LibraryTableView::sectionMoved);
    connect(header, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        // Built afresh on each request and deleted when it closes, so repeated right-clicks do not
        // pile up menus under the view.
        QMenu* menu = makeColumnMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(horizontalHeader()->mapToGlobal(position));
    });

    // The timer is only configured here; `setSpinningCells` starts and stops it.
    spinnerTimer_.setInterval(spinnerInterval);
    connect(&spinnerTimer_, &QTimer::timeout, this, &LibraryTableView::advanceSpinners);
}

void LibraryTableView::applyColumnLayout(const ColumnLayout& layout)
{
    QHeaderView* header = horizontalHeader();
    // Logical indices are taken as `TrackColumn` values, which holds only when the model has
    // exactly the table's columns, so any other model is left untouched.
    if (header->count() != trackColumnCount)
        return;
    // Keeps the moves and resizes below from announcing `columnLayoutEdited` through the header
    // handlers.
    arranging_ = true;
    // Sections are placed slot by slot. Moving a section to slot v shifts only slots v and after,
    // so earlier slots stay put. Columns missing from the layout end up behind the listed ones in
    // their old order.
    for (int visual = 0; visual < layout.entries.size(); ++visual) {
        const ColumnLayout::Entry& entry = layout.entries.at(visual);
        const int logical = col(entry.column);
        header->moveSection(header->visualIndex(logical), visual);
        widths_.at(static_cast<std::size_t>(logical)) = entry.width;
        // Unhidden first because `sectionResized` skips hidden sections. A width outside the spec
        // is clamped there and stored over `entry.width`, for example 5 becomes the column's
        // minimum. The section is then hidden again if the entry says so.
        header->setSectionHidden(logical, false);
        header->resizeSection(logical, entry.width);
        header->setSectionHidden(logical, !entry.visible);
    }
    // Set again after every layout so the user can never drag the controls column's width.
    header->setSectionResizeMode(col(TrackColumn::controls), QHeaderView::Fixed);
    arranging_ = false;
}

ColumnLayout LibraryTableView::columnLayout() const
{
    const QHeaderView* header = horizontalHeader();
    ColumnLayout layout;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        // Widths come from `widths_`, not the header, so a hidden column reports its remembered
        // width instead of 0.
        layout.entries.append({static_cast<TrackColumn>(logical), !header->isSectionHidden(logical),
            widths_.at(static_cast<std::size_t>(logical))});
    }
    return layout;
}

void LibraryTableView::setColumnShown(TrackColumn column, bool shown)
{
    // A column that may not be hidden can still be shown.
    if (!columnSpec(column).hidable && !shown)
        return;
    QHeaderView* header = horizontalHeader();
    const int logical = col(column);
    // Nothing changes and nothing is announced when the section is already in the requested state.
    if (header->isSectionHidden(logical) == !shown)
        return;
    header->setSectionHidden(logical, !shown);
    if (shown)
        header->resizeSection(logical, widths_.at(static_cast<std::size_t>(logical)));
    emit columnLayoutEdited();
}

QMenu* LibraryTableView::makeColumnMenu()
{
    auto* menu = new QMenu(this);
    // Entries follow the current visual order. Fixed columns get no entry, and columns that may
    // not be hidden appear checked but disabled.
    for (int visual = 0; visual < horizontalHeader()->count(); ++visual) {
        const auto column = static_cast<TrackColumn>(horizontalHeader()->logicalIndex(visual));
        const TrackColumnSpec& spec = columnSpec(column);
        if (spec.fixed)
            continue;
        QAction* action = menu->addAction(spec.titleText());
        action->setCheckable(true);
        action->setChecked(!isColumnHidden(col(column)));
        action->setEnabled(spec.hidable);
        connect(action, &QAction::toggled, this,
            [this, column](bool checked) { setColumnShown(column, checked); });
    }
    return menu;
}

void LibraryTableView::setSpinningCells(const QList<QPersistentModelIndex>& cells)
{
    spinningCells_ = cells;
    // A running timer is not restarted, because `start()` would reset its interval and delay the
    // next tick while the list changes often.
    if (cells.isEmpty())
        spinnerTimer_.stop();
    else if (!spinnerTimer_.isActive())
        spinnerTimer_.start();
}

void LibraryTableView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    // The base call may scroll both ways; only its vertical scroll is kept.
    const int horizontal = horizontalScrollBar()->value();
    QTableView::scrollTo(index, hint);
    horizontalScrollBar()->setValue(horizontal);
}

void LibraryTableView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    const int row = rowAt(position.y());
    const int column = columnAt(position.x());
    QTableView::mouseDoubleClickEvent(event);
    // `rowAt` gives -1 below the rows and `columnAt` gives -1 right of the last column, which
    // produces the empty title.
    if (row < 0 || !model())
        return;
    // `columnAt` yields a logical index, which `headerData` expects, so moved columns still report
    // their own title.
    const QString title
        = column >= 0 ? model()->headerData(column, Qt::Horizontal).toString() : QString();
    emit rowDoubleClicked(row, title);
}

void LibraryTableView::mousePressEvent(QMouseEvent* event)
{
    // Swallowing the right button's press and release keeps the selection unchanged; the menu
    // comes through `contextMenuEvent`.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void LibraryTableView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void LibraryTableView::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // With no current index the row is -1.
        const int row = currentIndex().isValid() ? currentIndex().row() : -1;
        const QRect cell = visualRect(currentIndex());
        emit rowContextMenuRequested(row, viewport()->mapToGlobal(cell.center()));
        return;
    }
    emit rowContextMenuRequested(rowAt(event->pos().y()), event->globalPos());
}

void LibraryTableView::sectionResized(int logical, int, int newSize)
{
    if (logical < 0 || logical >= trackColumnCount)
        return;
    QHeaderView* header = horizontalHeader();
    // Hiding a section reports size 0 (sometimes before it counts as hidden); the width to
    // come back to stays. The user cannot make a section that narrow.
    if (newSize == 0 || header->isSectionHidden(logical))
        return;
    const TrackColumnSpec& spec = columnSpec(static_cast<TrackColumn>(logical));
    // Example: a drag to 20 px on a column whose minimum is 40 stores 40 and resizes to 40. That
    // call comes back here with equal sizes and only then may emit.
    const int allowed = spec.clampWidth(newSize);
    widths_.at(static_cast<std::size_t>(logical)) = allowed;
    if (allowed != newSize) {
        header->resizeSection(logical, allowed); // comes back here with the allowed width
        return;
    }
    // Resizes made by `applyColumnLayout` stay silent.
    if (!arranging_)
        emit columnLayoutEdited();
}

void LibraryTableView::sectionMoved(int, int, int)
{
    QHeaderView* header = horizontalHeader();
    const int controls = col(TrackColumn::controls);
    if (header->visualIndex(controls) != 0) {
        // Nothing goes before the controls: put them back in front.
        const bool wasArranging = arranging_;
        arranging_ = true;
        header->moveSection(header->visualIndex(controls), 0);
        arranging_ = wasArranging;
    }
    if (!arranging_)
        emit columnLayoutEdited();
}

void LibraryTableView::advanceSpinners()
{
    // The phase runs from 0 to `spinnerSteps - 1`. Only the rectangles of still-valid spinning
    // cells are repainted, not the whole viewport.
    spinnerPhase_ = (spinnerPhase_ + 1) % spinnerSteps;
    for (const QPersistentModelIndex& cell : std::as_const(spinningCells_)) {
        if (cell.isValid())
            viewport()->update(visualRect(cell));
    }
}

} // namespace velvora
