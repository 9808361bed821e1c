#pragma once

#include "core/Playlist.h"
#include "core/SmartPlaylist.h"
#include "library/LibraryCoordinator.h"
#include "ui/shell/OncePerTurn.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QDialog;
class QMenu;
class QModelIndex;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

namespace velvora {

class AppleMusicController;

// The main window's left column: the library's sections, Apple Music, the playlists and the
// smart playlists, one list whose selected row is the library model's `selection`. It keeps no
// library state: rows and counts are read from the model, every change goes through it.
class SidebarView final : public QWidget {
    Q_OBJECT

public:
    // Data roles of the list's rows (column 0).
    enum Role {
        CountRole = Qt::UserRole + 1, // int; the badge, hidden at 0; absent on rows without one
        RowKindRole, // RowKind
        SelectionKindRole, // LibraryCoordinator::Selection::Kind, on entries only
        SelectionIDRole, // QUuid of a playlist or smart playlist
    };
    enum class RowKind { header, entry, placeholder };

    // The sheets of other screens, built by whoever composes the window. The sidebar opens what
    // a factory returns window-modally and deletes it once it closes; without a factory the
    // button does nothing.
    using SheetFactory = std::function<QDialog*(QWidget* parent)>;
    using SmartEditorFactory
        = std::function<QDialog*(QWidget* parent, std::optional<SmartPlaylist> existing)>;

    // Nothing the sidebar shows is read from `appleMusic`, so its frequent changes (the player's
    // position among them) cost no recount.
    SidebarView(
        LibraryCoordinator& library, AppleMusicController& appleMusic, QWidget* parent = nullptr);
    ~SidebarView() override;

    void setPlaylistImportSheetFactory(SheetFactory factory);
    void setSmartPlaylistEditorFactory(SmartEditorFactory factory);

    [[nodiscard]] QTreeView* list() const noexcept;
    [[nodiscard]] static RowKind rowKindOf(const QModelIndex& index);
    // The section a row stands for; none for headers and placeholder texts.
    [[nodiscard]] static std::optional<LibraryCoordinator::Selection> selectionOf(
        const QModelIndex& index);
    // The row of a section, or an invalid index when the list has none for it.
    [[nodiscard]] QModelIndex indexOf(const LibraryCoordinator::Selection& selection) const;

    // The context menu of a playlist or smart-playlist row, owned by the sidebar; none for other
    // rows. Its actions work on the item as it was when the menu was built.
    [[nodiscard]] QMenu* contextMenuFor(const QModelIndex& index);
    // The open "Neue Playlist" or "Playlist umbenennen" prompt, if any.
    [[nodiscard]] QDialog* namePrompt() const noexcept;
    // How often the rows and counts were rebuilt.
    [[nodiscard]] int recountCount() const noexcept { return recountCount_; }
    // From this many tracks on (the library's and Apple Music's together), the counts are made on
    // a worker, and the rows show the numbers they had until the new ones are there.
    static constexpr qsizetype countOnWorkerFrom = 2048;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row;

    void buildHeaderButtons();
    void scheduleRebuild();
    void rebuild();
    void fillRows(const LibraryCoordinator::RowCounts& counts);
    void fillSection(QTreeWidgetItem* header, const QList<Row>& rows);
    static void applyRow(QTreeWidgetItem* item, const Row& row);
    void showModelSelection();
    void listSelectionChanged();
    void showContextMenu(const QPoint& position);

    void promptNewPlaylist();
    void promptRename(const Playlist& playlist);
    void openNamePrompt(const QString& title, const QString& acceptText, const QString& text,
        std::function<void(const QString&)> accepted);
    void openImportSheet();
    void openSmartEditor(std::optional<SmartPlaylist> existing);
    void openSheet(QDialog* sheet);

    LibraryCoordinator& library_;
    QTreeWidget* list_ = nullptr;
    QTreeWidgetItem* librarySection_ = nullptr;
    QTreeWidgetItem* streamingSection_ = nullptr;
    QTreeWidgetItem* playlistSection_ = nullptr;
    QTreeWidgetItem* smartSection_ = nullptr;
    SheetFactory importSheetFactory_;
    SmartEditorFactory smartEditorFactory_;
    QPointer<QDialog> namePrompt_;
    OncePerTurn rebuildTurn_{this, [this] { rebuild(); }};
    int recountCount_ = 0;
    // The numbers the rows show, and which count on a worker may replace them.
    LibraryCoordinator::RowCounts shownCounts_;
    quint64 countGeneration_ = 0;
};

} // namespace velvora
