#pragma once

#include "core/Track.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/ControlsCellDelegate.h"
#include "ui/library/FileImporter.h"
#include "ui/library/LibraryToolbar.h"
#include "ui/library/LibraryTrackActions.h"
#include "ui/library/ProposalSheets.h"
#include "ui/library/TrackSorting.h"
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

class CommentCellDelegate;
class EmptyLibraryPanel;
class LibraryHeaderBar;
class LibraryTableView;
class SearchBar;
class TrackTableModel;

// The library screen: the tracks of the section the sidebar chose in one sortable table whose
// column layout persists, with the header bar above and the search bar below; an empty, loading
// or failure panel while the library holds no track. It starts the first read of the library,
// hosts the panels of the menu commands, and owns the view state the table and its bars share:
// the marks (kept as track ids across every update), the sort order, the playlist's manual
// order and the comment drafts.
//
// It recomputes its rows once per event-loop turn after the models announce changes; a sort
// chosen by the user applies at once. What its bars, menus and cells do to tracks is done by
// its actions.
// The text of the note "Schon in der Mediathek" for the files of one import action that added
// nothing: each file's name and the title the library lists it under, the first few of a long
// list and how many more there are.
[[nodiscard]] QString alreadyInLibraryText(const QList<LibraryCoordinator::KnownImport>& files);

class LibraryView final : public QWidget, public LibraryScreenState {
    Q_OBJECT

public:
    // At most this many rows are built, whatever the size of the section.
    static constexpr qsizetype rowCap = 250;
    // The user-defaults key of the column layout.
    static const QString columnLayoutKey;

    enum class Content { table, noTracks, loading, failed };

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
    [[nodiscard]] LibraryTrackActions& actions() const noexcept { return *actions_; }
    [[nodiscard]] EmptyLibraryPanel* emptyPanel() const noexcept { return emptyPanel_; }
    [[nodiscard]] Content content() const noexcept { return content_; }

    // The sheets of the library's proposals, shown window-modal while the proposal is published;
    // without a factory nothing is shown.
    using SheetFactory = ProposalSheets::SheetFactory;
    void setDuplicateFinderSheetFactory(SheetFactory factory);
    void setDuplicateCleanupSheetFactory(SheetFactory factory);
    void setLocalReplacementSheetFactory(SheetFactory factory);
    [[nodiscard]] ProposalSheets* proposalSheets() const noexcept { return sheets_; }

    // The About panel of the toolbar's "Info".
    [[nodiscard]] bool showAbout() const noexcept { return showAbout_; }
    void setShowAbout(bool shown);
    [[nodiscard]] QDialog* aboutSheet() const { return about_; }

    // How the file importer asks for files; the system's file dialog unless replaced.
    void setFilePicker(FilePicker picker) { filePicker_ = std::move(picker); }

    // Sorted afresh on every call.
    [[nodiscard]] QList<Track> sortedTracks() const override;
    // The table's rows: the first rowCap of sortedTracks as of the last update.
    [[nodiscard]] const QList<Track>& displayedTracks() const;
    [[nodiscard]] const QSet<QUuid>& selection() const noexcept override { return selection_; }
    [[nodiscard]] QList<Track> selectedTracks() const override;
    [[nodiscard]] TrackSortOrder sortOrder() const noexcept { return sortOrder_; }
    [[nodiscard]] bool playlistManualOrder() const noexcept override
    {
        return playlistManualOrder_;
    }
    void setPlaylistManualOrder(bool manual);

    // A double-click on a displayed row, with the title of the column it hit.
    void handleDoubleClick(int row, const QString& columnTitle);
    void beginCommentEdit(const Track& track);
    // Stores the track's pending comment, if it has one, and forgets the draft.
    void commitComment(const QUuid& trackID);
    [[nodiscard]] const std::optional<QUuid>& editingComment() const noexcept
    {
        return editingComment_;
    }
    [[nodiscard]] const QHash<QUuid, QString>& commentDrafts() const noexcept
    {
        return commentDrafts_;
    }

    // --- Context menus ---
    // The menu for the displayed tracks among the ids, or none when no displayed track has one
    // of them; the caller owns it.
    [[nodiscard]] QMenu* contextMenu(const QSet<QUuid>& ids, QWidget* parent = nullptr);
    // The ids a right-click on the row applies to: all marked rows when the row is marked, else
    // the row alone; none for no row. The marks stay as they are.
    [[nodiscard]] QSet<QUuid> contextMenuIDs(int row) const;

    // --- File intake ---
    // A drop of these URLs on the window; always accepted.
    bool handleDrop(const QList<QUrl>& urls);
    [[nodiscard]] bool importerOpen() const noexcept { return importerOpen_; }
    // The alert "Import fehlgeschlagen", open while it lists imports that stored nothing.
    [[nodiscard]] QMessageBox* importAlert() const { return importAlert_; }
    // The note "Schon in der Mediathek" of an import action, while it is open.
    [[nodiscard]] QMessageBox* importNote() const { return importNote_; }

signals:
    // The marks or the playlist's manual-order flag changed.
    void marksChanged();
    void manualOrderChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildMainContent();
    void connectModels();

    void scheduleRefresh();
    void refresh();
    void updateContent();
    void updateRows();
    // The first `limit` tracks of the section in display order (all of them for -1), copied.
    [[nodiscard]] QList<Track> ordered(const QList<const Track*>& section, qsizetype limit) const;
    [[nodiscard]] bool showsPlaylist() const;

    void sortIndicatorChanged(int logical, Qt::SortOrder order);
    void librarySelectionChanged();
    void tableSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    [[nodiscard]] static bool extendingMarks();
    void takeShownMarks();
    void rowsRebuilt();
    void restoreSelection();
    void updateSpinners();
    void buttonClicked(int row, ControlsCellDelegate::Button button);
    void commentEditorEnded(const QUuid& trackID, bool reverted);

    void restoreColumnLayout();
    void saveColumnLayout();
    void startLoad();

    void placeToolbar();
    void installDropTarget();
    void showRowContextMenu(int row, const QPoint& globalPosition);
    void openImporter();
    // Adds the file to the open import alert, or opens one.
    void showImportFailure(const QString& path, const QString& reason);
    void showAlreadyInLibrary(const QList<LibraryCoordinator::KnownImport>& files);
    void showNextImportNote();

    LibraryServices services_;
    std::unique_ptr<QSettings> settings_;

    QStackedWidget* stack_ = nullptr;
    QWidget* main_ = nullptr;
    QWidget* headerBar_ = nullptr;
    LibraryTableView* table_ = nullptr;
    TrackTableModel* model_ = nullptr;
    CommentCellDelegate* commentDelegate_ = nullptr;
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
    Content content_ = Content::noTracks;

    QSet<QUuid> selection_;
    TrackSortOrder sortOrder_;
    bool playlistManualOrder_ = true;
    LibraryCoordinator::Selection shownSection_;
    QHash<QUuid, QString> commentDrafts_;
    std::optional<QUuid> editingComment_;

    // One update per turn; the flags say what it has to look at.
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
    // The section's tracks as of the last update: a new sort order needs no new section. They
    // point into the library model, whose every change of its lists marks them dirty.
    QList<const Track*> section_;
    // Sorts reuse the keys of the library's tracks made before.
    mutable LibrarySortKeys sortKeys_;
    bool sectionDirty_ = true;
    bool rowsDirty_ = true;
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
