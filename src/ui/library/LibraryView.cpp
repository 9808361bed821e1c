#include "ui/library/LibraryView.h"

#include "core/DebugLog.h"
#include "core/TrackCapabilities.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "ui/library/ColumnLayout.h"
#include "ui/library/CommentCellDelegate.h"
#include "ui/library/EmptyLibraryPanel.h"
#include "ui/library/LibraryHeaderBar.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryToolbar.h"
#include "ui/library/SearchBar.h"
#include "ui/library/TrackCellDelegates.h"
#include "ui/library/TrackContextMenu.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/AboutDialog.h"
#include "ui/shell/CommandPanels.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QItemSelection>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace velvora {

namespace {

// The bars above and below the table share their padding and background.
QWidget* bar(QWidget* parent, int spacing)
{
    auto* widget = new QWidget(parent);
    widget->setAutoFillBackground(true);
    widget->setBackgroundRole(QPalette::Window);
    auto* layout = new QHBoxLayout(widget);
    layout->setSpacing(spacing);
    layout->setContentsMargins(10, 6, 10, 6);
    return widget;
}

} // namespace

const QString LibraryView::columnLayoutKey = QStringLiteral("libraryColumnCustomization");

LibraryView::LibraryView(
    const LibraryServices& services, std::unique_ptr<QSettings> settings, QWidget* parent)
    : QWidget(parent)
    , services_(services)
    , settings_(settings ? std::move(settings) : std::make_unique<QSettings>())
    , shownSection_(services.library.selection())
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
    actions_ = new LibraryTrackActions(services_, *this, *this);
    headerContent_ = new LibraryHeaderBar(*actions_, *this, *headerBar_);
    connect(this, &LibraryView::marksChanged, headerContent_, &LibraryHeaderBar::scheduleRefresh);
    connect(
        this, &LibraryView::manualOrderChanged, headerContent_, &LibraryHeaderBar::scheduleRefresh);
    connect(headerContent_, &LibraryHeaderBar::manualOrderRequested, this,
        [this] { setPlaylistManualOrder(true); });
    connect(toolbar_, &LibraryToolbar::aboutRequested, this, [this] { setShowAbout(true); });
    filePicker_ = systemFilePicker();
    connect(&services_.ui, &UICommands::showImporterChanged, this, [this](bool shown) {
        if (shown)
            openImporter();
    });
    if (services_.ui.showImporter())
        QTimer::singleShot(0, this, &LibraryView::openImporter);
    connectModels();
    table_->applyColumnLayout(ColumnLayout::defaults());
    restoreColumnLayout();
    refresh();
}

LibraryView::~LibraryView()
{
    // What is typed in an editor is kept when the screen closes. The editor's own loss of focus
    // comes only after this object's state is gone, so the delegate is cut off from it first.
    if (editingComment_)
        commitComment(*editingComment_);
    commentDelegate_->hooks = {};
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

    headerBar_ = bar(content, 8);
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
    commentDelegate_ = new CommentCellDelegate(table_);
    commentDelegate_->hooks = {
        [this](const QUuid& id, const QString& stored) { return commentDrafts_.value(id, stored); },
        [this](const QUuid& id, const QString& text) { commentDrafts_.insert(id, text); },
        [this](const QUuid& id) { commitComment(id); },
        [this](const QUuid& id, bool reverted) { commentEditorEnded(id, reverted); },
    };
    table_->setItemDelegateForColumn(col(TrackColumn::comment), commentDelegate_);
    table_->horizontalHeader()->setSortIndicator(col(sortOrder_.column), sortOrder_.order);
    column->addWidget(table_, 1);

    column->addWidget(dividerLine(content));
    searchBar_ = new SearchBar(services_.library, content);
    column->addWidget(searchBar_);
    return content;
}

void LibraryView::connectModels()
{
    LibraryCoordinator& library = services_.library;
    const auto rowsChanged = [this] {
        sectionDirty_ = rowsDirty_ = true;
        scheduleRefresh();
    };
    for (const auto signal :
        {&LibraryCoordinator::tracksChanged, &LibraryCoordinator::searchTextChanged,
            &LibraryCoordinator::playlistsChanged, &LibraryCoordinator::smartPlaylistsChanged,
            &LibraryCoordinator::appleMusicTracksChanged, &LibraryCoordinator::modelChanged})
        connect(&library, signal, this, rowsChanged);
    // Kept sort keys belong to the tracks as they were; they go at once, before anything sorts.
    for (const auto signal :
        {&LibraryCoordinator::tracksChanged, &LibraryCoordinator::appleMusicTracksChanged})
        connect(&library, signal, this, [this] { sortKeys_.libraryChanged(); });
    // The read's state decides between the table and a panel; the rows do not depend on it.
    connect(&library, &LibraryCoordinator::stateChanged, this, &LibraryView::scheduleRefresh);
    connect(&library, &LibraryCoordinator::selectionChanged, this,
        &LibraryView::librarySelectionChanged);
    connect(&library, &LibraryCoordinator::importFailed, this, &LibraryView::showImportFailure);
    connect(&library, &LibraryCoordinator::importsAlreadyInLibrary, this,
        &LibraryView::showAlreadyInLibrary);
    connect(&library, &LibraryCoordinator::downloadingTrackIDsChanged, this, [this] {
        downloadsDirty_ = true;
        scheduleRefresh();
    });
    const auto badgesChanged = [this] {
        badgesDirty_ = true;
        scheduleRefresh();
    };
    connect(&services_.processing, &ProcessingQueue::jobsChanged, this, badgesChanged);
    connect(&services_.processing, &ProcessingQueue::completedTrackIDsChanged, this, badgesChanged);
    connect(&services_.processing, &ProcessingQueue::failedTrackIDsChanged, this, badgesChanged);
    const auto currentChanged = [this] {
        currentDirty_ = true;
        scheduleRefresh();
    };
    connect(&services_.sequencer, &MixSequencer::currentIndexChanged, this, currentChanged);
    connect(&services_.sequencer, &MixSequencer::entriesChanged, this, currentChanged);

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
        commentDelegate_->letGo();
    });
    connect(model_, &QAbstractItemModel::modelReset, this, &LibraryView::rowsRebuilt);
    connect(model_, &TrackTableModel::spinningChanged, this, &LibraryView::updateSpinners);
}

// --- Rows ---

QList<Track> LibraryView::sortedTracks() const
{
    return ordered(services_.library.filteredRows(), -1);
}

const QList<Track>& LibraryView::displayedTracks() const
{
    return model_->rows();
}

QList<Track> LibraryView::selectedTracks() const
{
    QList<Track> marked;
    for (const Track& track : displayedTracks()) {
        if (selection_.contains(track.id))
            marked.append(track);
    }
    return marked;
}

void LibraryView::setPlaylistManualOrder(bool manual)
{
    if (playlistManualOrder_ == manual)
        return;
    playlistManualOrder_ = manual;
    rowsDirty_ = true;
    refresh();
    emit manualOrderChanged();
}

QList<Track> LibraryView::ordered(const QList<const Track*>& section, qsizetype limit) const
{
    QList<Track> rows;
    if (showsPlaylist() && playlistManualOrder_) {
        const qsizetype count = limit >= 0 ? std::min(limit, section.size()) : section.size();
        rows.reserve(count);
        for (qsizetype i = 0; i < count; ++i)
            rows.append(*section.at(i));
        return rows;
    }
    const LibraryCoordinator& library = services_.library;
    const std::vector<qsizetype> positions = sortKeys_.sortedPositions(
        section, library.tracks(), library.appleMusicTracks(), sortOrder_, limit);
    rows.reserve(static_cast<qsizetype>(positions.size()));
    for (const qsizetype position : positions)
        rows.append(*section.at(position));
    return rows;
}

bool LibraryView::showsPlaylist() const
{
    return services_.library.selection().kind == LibraryCoordinator::Selection::Kind::playlist;
}

void LibraryView::scheduleRefresh()
{
    refreshTurn_.request();
}

void LibraryView::refresh()
{
    guarded(QStringLiteral("Bibliothek anzeigen"), [&] {
        updateContent();
        if (std::exchange(rowsDirty_, false)) {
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
    const LibraryCoordinator& library = services_.library;
    using Kind = LibraryCoordinator::State::Kind;
    if (!library.tracks().isEmpty()) {
        content_ = Content::table;
        stack_->setCurrentWidget(main_);
        return;
    }
    switch (library.state().kind) {
    case Kind::loading:
        content_ = Content::loading;
        emptyPanel_->present(EmptyLibraryPanel::Mode::loading);
        break;
    case Kind::failed:
        content_ = Content::failed;
        emptyPanel_->present(EmptyLibraryPanel::Mode::failed, library.state().message);
        break;
    case Kind::idle:
    case Kind::loaded:
        content_ = Content::noTracks;
        emptyPanel_->present(EmptyLibraryPanel::Mode::noTracks);
        break;
    }
    stack_->setCurrentWidget(emptyPanel_);
}

void LibraryView::updateRows()
{
    if (std::exchange(sectionDirty_, false)) {
        section_ = services_.library.filteredRows();
        searchBar_->showCount(section_.size(), rowCap);
    }
    model_->setRows(ordered(section_, rowCap));
}

void LibraryView::sortIndicatorChanged(int logical, Qt::SortOrder order)
{
    const auto column = static_cast<TrackColumn>(logical);
    if (logical < 0 || logical >= trackColumnCount || !columnSpec(column).sortable()) {
        const QSignalBlocker blocker(table_->horizontalHeader());
        table_->horizontalHeader()->setSortIndicator(col(sortOrder_.column), sortOrder_.order);
        return;
    }
    sortOrder_ = {column, order};
    // A click on a header sorts a playlist instead of showing its stored order.
    if (showsPlaylist())
        playlistManualOrder_ = false;
    rowsDirty_ = true;
    refresh();
    emit manualOrderChanged();
}

void LibraryView::librarySelectionChanged()
{
    // Every change of section, also from one playlist to another, starts in manual order.
    if (services_.library.selection() != shownSection_) {
        shownSection_ = services_.library.selection();
        playlistManualOrder_ = true;
        emit manualOrderChanged();
    }
    sectionDirty_ = rowsDirty_ = true;
    scheduleRefresh();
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
    const auto apply = [this](const QItemSelection& ranges, bool marked) {
        for (const QItemSelectionRange& range : ranges) {
            for (int row = range.top(); row <= range.bottom(); ++row) {
                const QUuid id = model_->rows().at(row).id;
                if (marked)
                    selection_.insert(id);
                else
                    selection_.remove(id);
            }
        }
    };
    apply(deselected, false);
    apply(selected, true);
    emit marksChanged();
}

bool LibraryView::extendingMarks()
{
    return QGuiApplication::keyboardModifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
}

void LibraryView::takeShownMarks()
{
    // A plain click marks what it marks and nothing else, also not tracks that a search hides
    // at the moment; Ctrl and Shift add to the marks and keep the hidden ones.
    selection_.clear();
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        selection_.insert(model_->rows().at(index.row()).id);
    emit marksChanged();
}

void LibraryView::rowsRebuilt()
{
    rebuilding_ = false;
    restoreSelection();
    updateSpinners();
    // The view drops its editors with the old rows; the draft is kept, so the editor opens
    // again where its track is now.
    if (editingComment_ && !commentDelegate_->openEditor()) {
        if (const std::optional<int> row = model_->rowOf(*editingComment_))
            table_->edit(model_->index(*row, col(TrackColumn::comment)));
    }
}

void LibraryView::restoreSelection()
{
    QItemSelection marked;
    const int last = trackColumnCount - 1;
    for (int row = 0; row < model_->rows().size(); ++row) {
        if (selection_.contains(model_->rows().at(row).id))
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
    if (row < 0 || row >= displayedTracks().size())
        return;
    const Track track = displayedTracks().at(row);
    if (columnTitle == commentColumnTitle())
        beginCommentEdit(track);
    else if (track.isCloud)
        services_.library.requestCloudDownload(track);
    else if (isPlayable(track))
        actions_->playNow(track);
}

void LibraryView::beginCommentEdit(const Track& track)
{
    if (editingComment_ && *editingComment_ != track.id)
        commentDelegate_->finishEditing(); // only one row edits at a time
    commentDrafts_.insert(track.id, track.comment.value_or(QString()));
    editingComment_ = track.id;
    const std::optional<int> row = model_->rowOf(track.id);
    if (!row)
        return;
    const QModelIndex cell = model_->index(*row, col(TrackColumn::comment));
    if (QLineEdit* open = commentDelegate_->openEditor())
        commentDelegate_->setEditorData(open, cell); // already editing this row: the fresh draft
    else
        table_->edit(cell);
}

void LibraryView::commitComment(const QUuid& trackID)
{
    const auto draft = commentDrafts_.constFind(trackID);
    if (draft == commentDrafts_.cend())
        return;
    const QString text = *draft;
    commentDrafts_.erase(draft);
    guarded(QStringLiteral("Kommentar speichern"),
        [&] { services_.library.setComment(trackID, text); });
}

void LibraryView::commentEditorEnded(const QUuid& trackID, bool reverted)
{
    if (reverted)
        commentDrafts_.remove(trackID);
    if (editingComment_ == trackID)
        editingComment_.reset();
}

void LibraryView::buttonClicked(int row, ControlsCellDelegate::Button button)
{
    if (row < 0 || row >= displayedTracks().size())
        return;
    const Track track = displayedTracks().at(row);
    guarded(QStringLiteral("Titel abspielen"), [&] {
        switch (button) {
        case ControlsCellDelegate::Button::play:
            actions_->playNow(track);
            break;
        case ControlsCellDelegate::Button::queue:
            if (track.isCloud)
                services_.library.requestCloudDownload(track);
            else
                services_.sequencer.enqueue(track);
            break;
        case ControlsCellDelegate::Button::download:
            services_.library.requestCloudDownload(track);
            break;
        }
    });
}

// --- Context menus ---

QSet<QUuid> LibraryView::contextMenuIDs(int row) const
{
    if (row < 0 || row >= displayedTracks().size())
        return {};
    const QUuid id = displayedTracks().at(row).id;
    if (selection_.contains(id))
        return selection_;
    return {id};
}

QMenu* LibraryView::contextMenu(const QSet<QUuid>& ids, QWidget* parent)
{
    QList<Track> tracks;
    for (const Track& track : displayedTracks()) {
        if (ids.contains(track.id))
            tracks.append(track);
    }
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

// --- Sheets ---

void LibraryView::setDuplicateFinderSheetFactory(SheetFactory factory)
{
    sheets_->setFactory(ProposalSheets::Kind::duplicates, std::move(factory));
}

void LibraryView::setDuplicateCleanupSheetFactory(SheetFactory factory)
{
    sheets_->setFactory(ProposalSheets::Kind::cleanup, std::move(factory));
}

void LibraryView::setLocalReplacementSheetFactory(SheetFactory factory)
{
    sheets_->setFactory(ProposalSheets::Kind::replacement, std::move(factory));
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
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
        watcher->deleteLater();
        guarded(QStringLiteral("Bibliothek laden"), [&] { services_.library.loadIfNeeded(); });
    });
    watcher->setFuture(services_.python.refreshStatus());
}

} // namespace velvora
