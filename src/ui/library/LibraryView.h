#pragma once

#include "core/Track.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/CommentEditing.h"
#include "ui/library/ControlsCellDelegate.h"
#include "ui/library/FileImporter.h"
#include "ui/library/LibraryScreenState.h"
#include "ui/library/LibraryToolbar.h"
#include "ui/library/LibraryTrackActions.h"
#include "ui/library/ProposalSheets.h"
#include "ui/shell/OncePerTurn.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QItemSelection;
class QMenu;
class QStackedWidget;
class QToolBar;

namespace velvora {

class EmptyLibraryPanel;
class LibraryHeaderBar;
class LibraryTableView;
class SearchBar;
class TrackTableModel;

// The text of the note "Schon in der Mediathek" for the files of one import action that added
// nothing: each file's name and the title the library lists it under, the first few of a long
// list and how many more there are.
[[nodiscard]] QString alreadyInLibraryText(const QList<LibraryCoordinator::KnownImport>& files);

// The library screen: the tracks of the section the sidebar chose in one sortable table whose
// column layout persists, with the header bar above and the search bar below; an empty, loading
// or failure panel while the library holds no track. It starts the first read of the library,
// hosts the panels of the menu commands and the comment column's editor.
//
// It shows its state (the rows, marks and order) and hands the user's marks and sorts to it;
// the rows are brought up to date once per event-loop turn after the models announce changes,
// at once after a sort chosen by the user. What its bars, menus and cells do to tracks is done
// by its actions.
class LibraryView final : public QWidget {
    Q_OBJECT

public:
    static constexpr qsizetype rowCap = LibraryScreenState::rowCap;
    // The user-defaults key of the column layout.
    static const QString columnLayoutKey;

    using Content = LibraryScreenState::Content;

    // Without settings the user's own are used.
    explicit LibraryView(const LibraryServices& services, std::unique_ptr<QSettings> settings = {},
        QWidget* parent = nullptr);
    ~LibraryView() override;

    [[nodiscard]] LibraryTableView* table() const noexcept { return table_; }
    [[nodiscard]] TrackTableModel* tableModel() const noexcept { return model_; }
    [[nodiscard]] SearchBar* searchBar() const noexcept { return searchBar_; }
    // The header bar's row and what it holds.
    [[nodiscard]] QWidget* headerBar() const noexcept { return headerBar_; }
    [[nodiscard]] LibraryHeaderBar* headerBarContent() const noexcept { return headerContent_; }
    // Sits in the main window's tool bar area while the screen shows, else above the header bar.
    [[nodiscard]] LibraryToolbar* toolbar() const noexcept { return toolbar_; }
    [[nodiscard]] LibraryScreenState& state() const noexcept { return *state_; }
    [[nodiscard]] LibraryTrackActions& actions() const noexcept { return *actions_; }
    [[nodiscard]] EmptyLibraryPanel* emptyPanel() const noexcept { return emptyPanel_; }
    [[nodiscard]] Content content() const noexcept { return content_; }

    // The sheets of the library's proposals, shown window-modal while the proposal is published;
    // without a factory nothing is shown.
    using SheetFactory = ProposalSheets::SheetFactory;
    void setDuplicateFinderSheetFactory(SheetFactory factory)
    {
        sheets_->setFactory(ProposalSheets::Kind::duplicates, std::move(factory));
    }
    void setDuplicateCleanupSheetFactory(SheetFactory factory)
    {
        sheets_->setFactory(ProposalSheets::Kind::cleanup, std::move(factory));
    }
    void setLocalReplacementSheetFactory(SheetFactory factory)
    {
        sheets_->setFactory(ProposalSheets::Kind::replacement, std::move(factory));
    }
    [[nodiscard]] ProposalSheets* proposalSheets() const noexcept { return sheets_; }

    // The About panel of the toolbar's "Info".
    [[nodiscard]] bool showAbout() const noexcept { return showAbout_; }
    void setShowAbout(bool shown);
    [[nodiscard]] QDialog* aboutSheet() const { return about_; }

    // How the file importer asks for files; the system's file dialog unless replaced.
    void setFilePicker(FilePicker picker) { filePicker_ = std::move(picker); }

    // The state as the table shows it; see LibraryScreenState.
    [[nodiscard]] const QList<Track>& displayedTracks() const noexcept { return state_->rows(); }
    [[nodiscard]] const QSet<QUuid>& selection() const noexcept { return state_->selection(); }
    [[nodiscard]] QList<Track> selectedTracks() const { return state_->selectedTracks(); }
    [[nodiscard]] TrackSortOrder sortOrder() const noexcept { return state_->sortOrder(); }
    [[nodiscard]] bool playlistManualOrder() const noexcept
    {
        return state_->playlistManualOrder();
    }
    void setPlaylistManualOrder(bool manual) { state_->setPlaylistManualOrder(manual); }

    // A double-click on a displayed row, with the title of the column it hit.
    void handleDoubleClick(int row, const QString& columnTitle);
    // The comment column's editor; see CommentEditing.
    [[nodiscard]] const std::optional<QUuid>& editingComment() const noexcept
    {
        return comments_->editing();
    }
    [[nodiscard]] const QHash<QUuid, QString>& commentDrafts() const noexcept
    {
        return comments_->drafts();
    }

    // --- Context menus ---
    // The menu for the displayed tracks among the ids, or none when no displayed track has one
    // of them; the caller owns it.
    [[nodiscard]] QMenu* contextMenu(const QSet<QUuid>& ids, QWidget* parent = nullptr);
    // The ids a right-click on the row applies to; the marks stay as they are.
    [[nodiscard]] QSet<QUuid> contextMenuIDs(int row) const { return state_->contextMenuIDs(row); }

    // --- File intake ---
    // A drop of these URLs on the window; always accepted.
    bool handleDrop(const QList<QUrl>& urls);
    [[nodiscard]] bool importerOpen() const noexcept { return importerOpen_; }
    // The alert "Import fehlgeschlagen", open while it lists imports that stored nothing.
    [[nodiscard]] QMessageBox* importAlert() const { return importAlert_; }
    // The note "Schon in der Mediathek" of an import action, while it is open.
    [[nodiscard]] QMessageBox* importNote() const { return importNote_; }
    // The alert "Nicht gespeichert", open while it lists edits the database refused.
    [[nodiscard]] QMessageBox* editAlert() const { return editAlert_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildMainContent();
    void connectModels();

    void scheduleRefresh();
    // With `mayWaitForKeys`, rows that would first make the sort keys of a large library wait
    // for workers to make them; a sort the user chooses shows at once.
    void refresh(bool mayWaitForKeys = true);
    void updateContent();
    void updateRows();
    void showSortOrder();

    void sortIndicatorChanged(int logical, Qt::SortOrder order);
    void tableSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    [[nodiscard]] static bool extendingMarks();
    void takeShownMarks();
    void rowsRebuilt();
    void restoreSelection();
    void updateSpinners();
    void buttonClicked(int row, ControlsCellDelegate::Button button);

    void restoreColumnLayout();
    void saveColumnLayout();
    void startLoad();

    void placeToolbar();
    void connectIntake();
    void installDropTarget();
    void showRowContextMenu(int row, const QPoint& globalPosition);
    void openImporter();
    // Adds the file to the open import alert, or opens one.
    void showImportFailure(const QString& path, const QString& reason);
    void showAlreadyInLibrary(const QList<LibraryCoordinator::KnownImport>& files);
    void showNextImportNote();
    // Adds the refused edit to the open alert, or opens one.
    void showEditNotStored(const QString& text);

    LibraryServices services_;
    std::unique_ptr<QSettings> settings_;
    LibraryScreenState* state_;

    QStackedWidget* stack_ = nullptr;
    QWidget* main_ = nullptr;
    QWidget* headerBar_ = nullptr;
    LibraryTableView* table_ = nullptr;
    TrackTableModel* model_ = nullptr;
    std::unique_ptr<CommentEditing> comments_;
    SearchBar* searchBar_ = nullptr;
    EmptyLibraryPanel* emptyPanel_ = nullptr;
    ProposalSheets* sheets_ = nullptr;
    LibraryHeaderBar* headerContent_ = nullptr;
    LibraryTrackActions* actions_ = nullptr;
    QPointer<LibraryToolbar> toolbar_;
    bool toolbarInWindow_ = false;
    QPointer<QWidget> dropTarget_;

    bool showAbout_ = false;
    QPointer<QDialog> about_;
    FilePicker filePicker_;
    bool importerOpen_ = false;
    QPointer<QMessageBox> importAlert_;
    QStringList importFailures_;
    QPointer<QMessageBox> importNote_;
    // Notes of import actions that wait for the alert before them to close.
    QStringList pendingImportNotes_;
    QPointer<QMessageBox> editAlert_;
    QStringList editFailures_;
    Content content_ = Content::noTracks;

    // One update per turn; the flags and the state's outdated rows say what it has to look at.
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
    bool badgesDirty_ = false;
    bool downloadsDirty_ = false;
    bool currentDirty_ = false;
    // While the model rebuilds its rows the marks the view drops and puts back are no change of
    // the user's.
    bool rebuilding_ = false;
    bool restoringSelection_ = false;
    bool loadStarted_ = false;
};

} // namespace velvora
