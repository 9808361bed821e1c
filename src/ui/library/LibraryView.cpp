#include "ui/library/LibraryView.h"

#include "core/DebugLog.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "ui/library/ColumnLayout.h"
#include "ui/library/CommentCellDelegate.h"
#include "ui/library/CommentEditing.h"
#include "ui/library/EmptyLibraryPanel.h"
#include "ui/library/EnergyCellDelegate.h"
#include "ui/library/LibraryHeaderBar.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryToolbar.h"
#include "ui/library/SearchBar.h"
#include "ui/library/StatusCellDelegate.h"
#include "ui/library/TextCellDelegate.h"
#include "ui/library/TrackContextMenu.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/AboutDialog.h"
#include "ui/shell/CommandPanels.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHideEvent>
#include <QItemSelection>
#include <QMainWindow>
#include <QMenu>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velvora {

const QString LibraryView::columnLayoutKey = QStringLiteral("libraryColumnCustomization");

LibraryView::LibraryView(
    const LibraryServices& services, std::unique_ptr<QSettings> settings, QWidget* parent)
    : QWidget(parent)
    , services_(services)
    , settings_(settings ? std::move(settings) : std::make_unique<QSettings>())
    , state_(new LibraryScreenState(services.library, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    toolbar_ = new LibraryToolbar(services_.library, services_.python, services_.ui, this);
    layout->addWidget(toolbar_);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    main_ = buildMainContent();
    stack_->addWidget(main_);
    emptyPanel_ = new EmptyLibraryPanel(stack_);
    stack_->addWidget(emptyPanel_);

    connect(emptyPanel_, &EmptyLibraryPanel::addFilesRequested, this,
        [this] { services_.ui.setShowImporter(true); });
    connect(emptyPanel_, &EmptyLibraryPanel::connectRequested, this, [this] {
        // A full read, also after a failed or a finished one.
        guarded(QStringLiteral("Musikbibliothek verbinden"), [&] { services_.library.load(); });
    });

    new CommandPanels(services_.ui, services_.python, DebugLog::shared(), *this);
    sheets_ = new ProposalSheets(services_.library, *this);
    actions_ = new LibraryTrackActions(services_, *state_, *this);
    headerContent_ = new LibraryHeaderBar(*actions_, *state_, *headerBar_);
    for (const auto signal :
        {&LibraryScreenState::marksChanged, &LibraryScreenState::manualOrderChanged})
        connect(state_, signal, headerContent_, &LibraryHeaderBar::scheduleRefresh);
    connect(headerContent_, &LibraryHeaderBar::manualOrderRequested, state_,
        [this] { state_->setPlaylistManualOrder(true); });
    connect(toolbar_, &LibraryToolbar::aboutRequested, this, [this] { setShowAbout(true); });
    connectIntake();
    connectModels();
    table_->applyColumnLayout(ColumnLayout::defaults());
    restoreColumnLayout();
    refresh();
}

LibraryView::~LibraryView()
{
    // What is typed in an editor is kept when the screen closes.
    comments_->close();
    // A tool bar handed to the main window goes with the screen.
    if (toolbarInWindow_)
        delete toolbar_.data();
}

QWidget* LibraryView::buildMainContent()
{
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Padding and background as the search bar's below the table; the header bar fills it with
    // one line, or two where one is too narrow for its labels.
    headerBar_ = new QWidget(content);
    headerBar_->setAutoFillBackground(true);
    headerBar_->setBackgroundRole(QPalette::Window);
    auto* headerLines = new QVBoxLayout(headerBar_);
    headerLines->setSpacing(6);
    headerLines->setContentsMargins(10, 6, 10, 6);
    headerBar_->setMinimumHeight(fontMetrics().height() + 20);
    column->addWidget(headerBar_);
    column->addWidget(dividerLine(content));

    table_ = new LibraryTableView(content);
    model_
        = new TrackTableModel(services_.library, services_.processing, services_.sequencer, table_);
    table_->setModel(model_);
    table_->setItemDelegate(new TextCellDelegate(table_));
    auto* controls = new ControlsCellDelegate(table_);
    controls->onButton
        = [this](int row, ControlsCellDelegate::Button button) { buttonClicked(row, button); };
    table_->setItemDelegateForColumn(col(TrackColumn::controls), controls);
    table_->setItemDelegateForColumn(col(TrackColumn::energy), new EnergyCellDelegate(table_));
    table_->setItemDelegateForColumn(col(TrackColumn::status), new StatusCellDelegate(table_));
    auto* comment = new CommentCellDelegate(table_);
    comments_ = std::make_unique<CommentEditing>(*table_, *model_, *comment, services_.library);
    table_->setItemDelegateForColumn(col(TrackColumn::comment), comment);
    showSortOrder();
    column->addWidget(table_, 1);

    column->addWidget(dividerLine(content));
    searchBar_ = new SearchBar(services_.library, content);
    column->addWidget(searchBar_);
    return content;
}

void LibraryView::connectModels()
{
    LibraryCoordinator& library = services_.library;
    connect(
        state_, &LibraryScreenState::rowsOutdatedByLibrary, this, &LibraryView::scheduleRefresh);
    connect(state_, &LibraryScreenState::orderChanged, this, [this] { refresh(false); });
    connect(state_, &LibraryScreenState::sortKeysReady, this, &LibraryView::scheduleRefresh);
    // The read's state decides between the table and a panel; the rows do not depend on it.
    connect(&library, &LibraryCoordinator::stateChanged, this, &LibraryView::scheduleRefresh);
    connect(&library, &LibraryCoordinator::importFailed, this, &LibraryView::showImportFailure);
    connect(&library, &LibraryCoordinator::editNotStored, this, &LibraryView::showEditNotStored);
    connect(&library, &LibraryCoordinator::importsAlreadyInLibrary, this,
        &LibraryView::showAlreadyInLibrary);
    const auto outdates = [this](bool& dirty) {
        return [this, &dirty] {
            dirty = true;
            scheduleRefresh();
        };
    };
    connect(
        &library, &LibraryCoordinator::downloadingTrackIDsChanged, this, outdates(downloadsDirty_));
    connect(&services_.processing, &ProcessingQueue::jobsChanged, this, outdates(badgesDirty_));
    for (const auto signal :
        {&ProcessingQueue::completedTrackIDsChanged, &ProcessingQueue::failedTrackIDsChanged})
        connect(&services_.processing, signal, this, outdates(badgesDirty_));
    for (const auto signal : {&MixSequencer::currentIndexChanged, &MixSequencer::entriesChanged})
        connect(&services_.sequencer, signal, this, outdates(currentDirty_));

    connect(
        table_, &LibraryTableView::rowDoubleClicked, this, [this](int row, const QString& title) {
            guarded(QStringLiteral("Doppelklick"), [&] { handleDoubleClick(row, title); });
        });
    connect(table_, &LibraryTableView::columnLayoutEdited, this, &LibraryView::saveColumnLayout);
    connect(
        table_, &LibraryTableView::rowContextMenuRequested, this, &LibraryView::showRowContextMenu);
    connect(table_->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
        &LibraryView::sortIndicatorChanged);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &LibraryView::tableSelectionChanged);
    // A click on a row that is already the only one marked changes nothing in the table, yet it
    // still drops marks that a search hides.
    connect(table_, &QAbstractItemView::pressed, this, [this] {
        if (!extendingMarks())
            takeShownMarks();
    });
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        rebuilding_ = true;
        comments_->rowsAboutToBeRebuilt();
    });
    connect(model_, &QAbstractItemModel::modelReset, this, &LibraryView::rowsRebuilt);
    connect(model_, &TrackTableModel::spinningChanged, this, &LibraryView::updateSpinners);
}

// --- Rows ---

void LibraryView::scheduleRefresh()
{
    refreshTurn_.request();
}

void LibraryView::refresh(bool mayWaitForKeys)
{
    guarded(QStringLiteral("Bibliothek anzeigen"), [&] {
        // A large library that is new to the screen waits for its sort keys, which workers make
        // meanwhile; until then the screen shows what it showed.
        if (mayWaitForKeys && state_->rowsOutdated() && state_->waitsForSortKeys())
            return;
        updateContent();
        // Reading the section of a large library and ordering its rows are each as long as a
        // turn should be; the rows wait for the next turn, the table shows the old ones meanwhile.
        if (mayWaitForKeys && state_->rowsOutdated() && state_->readsLargeSection()) {
            state_->updateSection();
            scheduleRefresh();
            return;
        }
        if (state_->rowsOutdated()) {
            // A new set of rows brings its badges, downloads and current track along.
            badgesDirty_ = downloadsDirty_ = currentDirty_ = false;
            updateRows();
            return;
        }
        if (std::exchange(badgesDirty_, false))
            model_->refreshBadges();
        if (std::exchange(downloadsDirty_, false))
            model_->refreshDownloads();
        if (std::exchange(currentDirty_, false))
            model_->refreshCurrent();
    });
}

void LibraryView::updateContent()
{
    using Mode = EmptyLibraryPanel::Mode;
    content_ = state_->content();
    if (content_ == Content::table) {
        stack_->setCurrentWidget(main_);
        return;
    }
    const Mode mode = content_ == Content::loading ? Mode::loading
        : content_ == Content::failed              ? Mode::failed
                                                   : Mode::noTracks;
    emptyPanel_->present(mode, services_.library.state().message);
    stack_->setCurrentWidget(emptyPanel_);
}

void LibraryView::updateRows()
{
    state_->updateRows();
    searchBar_->showCount(state_->sectionSize(), rowCap);
    model_->setRows(state_->rows());
}

void LibraryView::sortIndicatorChanged(int logical, Qt::SortOrder order)
{
    const auto column = static_cast<TrackColumn>(logical);
    if (logical < 0 || logical >= trackColumnCount || !columnSpec(column).sortable()) {
        const QSignalBlocker blocker(table_->horizontalHeader());
        showSortOrder();
        return;
    }
    state_->sortBy({column, order});
}

void LibraryView::showSortOrder()
{
    const TrackSortOrder order = state_->sortOrder();
    table_->horizontalHeader()->setSortIndicator(col(order.column), order.order);
}

// --- Marks ---

void LibraryView::tableSelectionChanged(
    const QItemSelection& selected, const QItemSelection& deselected)
{
    if (restoringSelection_ || rebuilding_)
        return;
    if (!extendingMarks()) {
        takeShownMarks();
        return;
    }
    const auto ids = [this](const QItemSelection& ranges) {
        QList<QUuid> found;
        for (const QItemSelectionRange& range : ranges) {
            for (int row = range.top(); row <= range.bottom(); ++row)
                found.append(displayedTracks().at(row).id);
        }
        return found;
    };
    state_->changeMarks(ids(deselected), ids(selected));
}

bool LibraryView::extendingMarks()
{
    return QGuiApplication::keyboardModifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
}

void LibraryView::takeShownMarks()
{
    // A plain click marks what it marks and nothing else, also not tracks that a search hides
    // at the moment; Ctrl and Shift add to the marks and keep the hidden ones.
    QSet<QUuid> shown;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        shown.insert(displayedTracks().at(index.row()).id);
    state_->setMarks(std::move(shown));
}

void LibraryView::rowsRebuilt()
{
    rebuilding_ = false;
    restoreSelection();
    updateSpinners();
    comments_->rowsRebuilt();
}

void LibraryView::restoreSelection()
{
    QItemSelection marked;
    const int last = trackColumnCount - 1;
    for (int row = 0; row < displayedTracks().size(); ++row) {
        if (selection().contains(displayedTracks().at(row).id))
            marked.select(model_->index(row, 0), model_->index(row, last));
    }
    restoringSelection_ = true;
    table_->selectionModel()->select(marked, QItemSelectionModel::ClearAndSelect);
    restoringSelection_ = false;
}

void LibraryView::updateSpinners()
{
    table_->setSpinningCells(model_->spinningCells());
}

// --- Actions ---

void LibraryView::handleDoubleClick(int row, const QString& columnTitle)
{
    const std::optional<Track> track = state_->rowAt(row);
    if (!track)
        return;
    if (columnTitle == commentColumnTitle())
        comments_->begin(*track);
    else
        actions_->playFromRow(*track);
}

void LibraryView::buttonClicked(int row, ControlsCellDelegate::Button button)
{
    const std::optional<Track> track = state_->rowAt(row);
    if (!track)
        return;
    guarded(QStringLiteral("Titel abspielen"), [&] {
        switch (button) {
        case ControlsCellDelegate::Button::play:
            actions_->playNow(*track);
            break;
        case ControlsCellDelegate::Button::queue:
            actions_->enqueue(*track);
            break;
        case ControlsCellDelegate::Button::download:
            actions_->download(*track);
            break;
        }
    });
}

// --- Context menus ---

QMenu* LibraryView::contextMenu(const QSet<QUuid>& ids, QWidget* parent)
{
    const QList<Track> tracks = state_->rowsAmong(ids);
    if (tracks.isEmpty())
        return nullptr;
    if (tracks.size() == 1)
        return makeTrackContextMenu(*actions_, tracks.first(), parent);
    return makeMultiSelectionMenu(*actions_, tracks, parent);
}

void LibraryView::showRowContextMenu(int row, const QPoint& globalPosition)
{
    guarded(QStringLiteral("Kontextmenü öffnen"), [&] {
        QMenu* menu = contextMenu(contextMenuIDs(row), this);
        if (!menu)
            return;
        // Deleted on the turn after it closes, once its chosen item has run.
        connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
        menu->popup(globalPosition);
    });
}

// --- About ---

void LibraryView::setShowAbout(bool shown)
{
    showAbout_ = shown;
    followSheetFlag(
        shown, about_, [this] { return new AboutDialog(this); }, this,
        [this] { showAbout_ = false; });
}

// --- Column layout and start ---

void LibraryView::restoreColumnLayout()
{
    const QByteArray stored = settings_->value(columnLayoutKey).toByteArray();
    if (stored.isEmpty())
        return;
    // An unreadable value leaves the current layout; it stays stored until the next change.
    if (const std::optional<ColumnLayout> layout = ColumnLayout::fromJson(stored))
        table_->applyColumnLayout(*layout);
}

void LibraryView::saveColumnLayout()
{
    settings_->setValue(columnLayoutKey, table_->columnLayout().toJson());
}

void LibraryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    placeToolbar();
    installDropTarget();
    restoreColumnLayout();
    if (!loadStarted_) {
        loadStarted_ = true;
        startLoad();
    }
}

void LibraryView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The window's tool bar belongs to this screen alone. A minimised window hides nothing.
    if (toolbarInWindow_ && toolbar_ && !event->spontaneous())
        toolbar_->hide();
}

void LibraryView::placeToolbar()
{
    if (!toolbar_)
        return;
    if (!toolbarInWindow_) {
        auto* mainWindow = qobject_cast<QMainWindow*>(window());
        if (!mainWindow)
            return; // stays above the header bar
        layout()->removeWidget(toolbar_);
        mainWindow->addToolBar(Qt::TopToolBarArea, toolbar_);
        toolbarInWindow_ = true;
    }
    toolbar_->show();
}

void LibraryView::startLoad()
{
    // The library does not wait for the Python check: nothing in it depends on the stem tools,
    // and the check runs an interpreter that loads PyTorch, which takes seconds on a warm machine
    // and up to its time limit when it hangs. Until the status is known the stem actions treat
    // the environment as not ready.
    guarded(QStringLiteral("Python-Status prüfen"), [&] { services_.python.refreshStatus(); });
    guarded(QStringLiteral("Bibliothek laden"), [&] { services_.library.loadIfNeeded(); });
}

} // namespace velvora
