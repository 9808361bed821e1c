#pragma once

#include "core/Track.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/ControlsCellDelegate.h"
#include "ui/library/TrackSorting.h"
#include "ui/shell/OncePerTurn.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QSettings>
#include <QUuid>
#include <QWidget>
#include <memory>
#include <optional>

class QItemSelection;

class QStackedWidget;

namespace velvora {

class CommentCellDelegate;
class EmptyLibraryPanel;
class LibraryTableView;
class MixSequencer;
class ProcessingQueue;
class PythonEnvironment;
class SearchBar;
class TrackTableModel;
class UICommands;

// The long-lived services the library screen works with; it creates none of them.
struct LibraryServices {
    LibraryCoordinator& library;
    ProcessingQueue& processing;
    MixSequencer& sequencer;
    PythonEnvironment& python;
    UICommands& ui;
};

// The library screen: the tracks of the section the sidebar chose in one sortable table whose
// column layout persists, with the header bar above and the search bar below; an empty, loading
// or failure panel while the library holds no track. It starts the first read of the library,
// hosts the panels of the menu commands, and owns the view state the table and its bars share:
// the marks (kept as track ids across every update), the sort order, the playlist's manual
// order and the comment drafts.
//
// It recomputes its rows once per event-loop turn after the models announce changes; a sort
// chosen by the user applies at once.
class LibraryView final : public QWidget {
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
    // The header bar's row, filled by the selection actions.
    [[nodiscard]] QWidget* headerBar() const noexcept { return headerBar_; }
    [[nodiscard]] EmptyLibraryPanel* emptyPanel() const noexcept { return emptyPanel_; }
    [[nodiscard]] Content content() const noexcept { return content_; }

    // The section's tracks in display order, not capped; computed on every call.
    [[nodiscard]] QList<Track> sortedTracks() const;
    // The table's rows: the first rowCap of sortedTracks as of the last update.
    [[nodiscard]] const QList<Track>& displayedTracks() const;
    [[nodiscard]] const QSet<QUuid>& selection() const noexcept { return selection_; }
    // The displayed tracks that are marked, in table order; and of those the playable ones.
    [[nodiscard]] QList<Track> selectedTracks() const;
    [[nodiscard]] QList<Track> selectedPlayableTracks() const;
    [[nodiscard]] TrackSortOrder sortOrder() const noexcept { return sortOrder_; }
    [[nodiscard]] bool playlistManualOrder() const noexcept { return playlistManualOrder_; }
    void setPlaylistManualOrder(bool manual);

    // A double-click on a displayed row, with the title of the column it hit.
    void handleDoubleClick(int row, const QString& columnTitle);
    void beginCommentEdit(const Track& track);
    // Stores the track's pending comment, if it has one, and forgets the draft.
    void commitComment(const QUuid& trackID);
    // An iCloud-only track is downloaded instead; a local one is stored once it plays.
    void playNow(const Track& track);
    [[nodiscard]] const std::optional<QUuid>& editingComment() const noexcept
    {
        return editingComment_;
    }
    [[nodiscard]] const QHash<QUuid, QString>& commentDrafts() const noexcept
    {
        return commentDrafts_;
    }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildMainContent();
    void connectModels();

    void scheduleRefresh();
    void refresh();
    void updateContent();
    void updateRows();
    [[nodiscard]] QList<Track> ordered(const QList<Track>& section, qsizetype limit) const;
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
    Content content_ = Content::noTracks;

    QSet<QUuid> selection_;
    TrackSortOrder sortOrder_;
    bool playlistManualOrder_ = true;
    LibraryCoordinator::Selection shownSection_;
    QHash<QUuid, QString> commentDrafts_;
    std::optional<QUuid> editingComment_;

    // One update per turn; the flags say what it has to look at.
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
    // The section's tracks as of the last update: a new sort order needs no new section.
    QList<Track> section_;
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
