/*
 * Shows the library's sections, playlists and smart playlists as headers with child rows, and
 * keeps this list and the library coordinator's selection in step. Any change to tracks, counts or
 * playlists leads to rebuild. rebuild counts rows either on the spot or, for large libraries, off
 * the main thread, then refills each section in place through fillSection and applyRow. Each row
 * carries its kind, count and selection in item data roles, which the delegate and selectionOf
 * read back. A selection made in the list goes to the coordinator, and the coordinator's selection
 * is shown with the list's signals blocked. Context menus, a name prompt and sheets made by
 * factories set from outside handle creating, renaming, editing and deleting playlists.
 */
#include "ui/shell/SidebarView.h"

#include "core/DebugLog.h"
#include "ui/shell/Icons.h"
#include "ui/shell/SidebarDelegate.h"
#include "ui/shell/ViewSupport.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace velvora {

namespace {

using Selection = LibraryCoordinator::Selection;
using Kind = Selection::Kind;

constexpr int minimumSidebarWidth = 200;
// The symbol name a row's icon was made from, so that an unchanged row keeps its icon.
constexpr int symbolRole = Qt::UserRole + 100;

} // namespace

// One row's content before applyRow writes it into a tree item. Its selection is stored only for
// entries.
struct SidebarView::Row {
    RowKind kind = RowKind::entry;
    QString text;
    QString symbol;
    std::optional<qsizetype> count; // none: the row has no badge
    QString toolTip;
    Selection selection;
};

SidebarView::SidebarView(
    LibraryCoordinator& library, AppleMusicController& appleMusic, QWidget* parent)
    : QWidget(parent)
    , library_(library)
{
    Q_UNUSED(appleMusic)
    setWindowTitle(QStringLiteral("Velvora"));
    setMinimumWidth(minimumSidebarWidth);

    // Set up as a flat list under fixed headers: no branch decoration, no indentation and no
    // expanding or collapsing by the user.
    list_ = new QTreeWidget(this);
    list_->setColumnCount(1);
    list_->setHeaderHidden(true);
    list_->header()->setStretchLastSection(true);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setExpandsOnDoubleClick(false);
    list_->setIndentation(0);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the custom policy, right-click menus go to showContextMenu instead of the view's
    // default handling.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setItemDelegate(new SidebarDelegate(list_));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_);

    const auto section = [this](const QString& title) {
        auto* item = new QTreeWidgetItem(list_, QStringList{title});
        // Headers are enabled but not selectable, so clicking one never becomes a selection.
        item->setFlags(Qt::ItemIsEnabled);
        item->setData(0, RowKindRole, int(RowKind::header));
        return item;
    };
    librarySection_ = section(QStringLiteral("Bibliothek"));
    streamingSection_ = section(QStringLiteral("Streaming"));
    playlistSection_ = section(QStringLiteral("Playlists"));
    smartSection_ = section(QStringLiteral("Intelligente Playlists"));
    buildHeaderButtons();

    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &SidebarView::listSelectionChanged);
    connect(list_, &QWidget::customContextMenuRequested, this, &SidebarView::showContextMenu);
    // The filter is installed on the viewport because that is where the rows' mouse events arrive.
    list_->viewport()->installEventFilter(this);
    // The counts depend on nothing else: the search text in particular must not cost a recount.
    for (const auto signal :
        {&LibraryCoordinator::tracksChanged, &LibraryCoordinator::sectionCountsChanged,
            &LibraryCoordinator::appleMusicTracksChanged, &LibraryCoordinator::playlistsChanged,
            &LibraryCoordinator::smartPlaylistsChanged})
        connect(&library_, signal, this, &SidebarView::scheduleRebuild);
    connect(
        &library_, &LibraryCoordinator::selectionChanged, this, &SidebarView::showModelSelection);

    rebuild();
    // Every section always has at least one row (an entry or its placeholder text), so it stays
    // expanded from here on.
    list_->expandAll();
}

SidebarView::~SidebarView() = default;

bool SidebarView::eventFilter(QObject* watched, QEvent* event)
{
    // A right-click opens a row's menu without selecting the row: deleting a playlist from its
    // menu must not first switch the library screen to it.
    if (watched == list_->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            // Swallowing the press, release and double-click of the right button keeps the view
            // from selecting the row. The context-menu request still arrives as its own event and
            // reaches showContextMenu.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
                return true;
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SidebarView::setPlaylistImportSheetFactory(SheetFactory factory)
{
    // An empty factory turns the matching sheet off, because openImportSheet and openSmartEditor
    // check it before calling it.
    importSheetFactory_ = std::move(factory);
}

void SidebarView::setSmartPlaylistEditorFactory(SmartEditorFactory factory)
{
    smartEditorFactory_ = std::move(factory);
}

QTreeView* SidebarView::list() const noexcept
{
    return list_;
}

QDialog* SidebarView::namePrompt() const noexcept
{
    return namePrompt_;
}

void SidebarView::buildHeaderButtons()
{
    // Returns, for one header, a function that adds tool buttons to a bar placed on that header.
    // Buttons line up at the right after the stretch, in the order they are added. setItemWidget
    // hands the bar over to the view.
    const auto buttons = [this](QTreeWidgetItem* header) {
        // Transparent, so the header text painted by the delegate shows through at the left.
        auto* bar = new QWidget;
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(0, 0, 4, 0);
        row->setSpacing(0);
        row->addStretch();
        list_->setItemWidget(header, 0, bar);
        return [bar, row](const QString& symbol, const QString& help) {
            auto* button = new QToolButton(bar);
            button->setAutoRaise(true);
            // No focus policy, so clicking the button does not take keyboard focus away from the
            // list.
            button->setFocusPolicy(Qt::NoFocus);
            button->setIcon(icons::symbol(symbol));
            button->setToolTip(help);
            button->setAccessibleName(help);
            row->addWidget(button);
            return button;
        };
    };

    const auto playlistButton = buttons(playlistSection_);
    connect(playlistButton(QStringLiteral("square.and.arrow.down"),
                QStringLiteral("Apple-Music-Playlists importieren")),
        &QToolButton::clicked, this, &SidebarView::openImportSheet);
    connect(playlistButton(QStringLiteral("plus"), QStringLiteral("Neue Playlist")),
        &QToolButton::clicked, this, &SidebarView::promptNewPlaylist);
    const auto smartButton = buttons(smartSection_);
    connect(smartButton(QStringLiteral("plus"),
                QStringLiteral("Neue intelligente (regelbasierte) Playlist")),
        &QToolButton::clicked, this, [this] { openSmartEditor(std::nullopt); });
}

// --- Rows and counts ---

void SidebarView::scheduleRebuild()
{
    rebuildTurn_.request();
}

void SidebarView::rebuild()
{
    ++recountCount_;
    // Each rebuild takes a new generation number, and a worker result tagged with an older one is
    // dropped. Example: rebuild 5 starts a count and rebuild 6 follows before it answers; the
    // answer for 5 is ignored and only 6's fills the rows.
    const quint64 generation = ++countGeneration_;
    // Below countOnWorkerFrom tracks across both track lists together, counting happens here.
    // shownCounts_ is replaced only after all counts have been gathered.
    if (library_.tracks().size() + library_.appleMusicTracks().size() < countOnWorkerFrom) {
        guarded(QStringLiteral("Seitenleiste: Zählen"), [this] {
            LibraryCoordinator::RowCounts counts;
            counts.allTracks = library_.allTracksMergedCount();
            counts.sections = library_.sectionCounts();
            for (const SmartPlaylist& playlist : library_.smartPlaylists())
                counts.smartPlaylists.insert(
                    playlist.id, library_.smartPlaylistTrackCount(playlist.id));
            shownCounts_ = std::move(counts);
        });
    } else {
        // Tens of thousands of tracks take the window too long to count: the rows come now,
        // their numbers once counted, unless a later change asked for newer ones.
        library_.rowCountsOffMainThread().then(
            this, [this, generation](const LibraryCoordinator::RowCounts& counts) {
                if (generation != countGeneration_)
                    return;
                // Stored, so that later rebuilds show these counts at once while their own worker
                // count is still pending.
                shownCounts_ = counts;
                fillRows(shownCounts_);
            });
    }
    // In the worker branch, this fills the rows with the previous counts (default counts on the
    // first pass), so names and new rows appear without waiting.
    fillRows(shownCounts_);
}

void SidebarView::fillRows(const LibraryCoordinator::RowCounts& counts)
{
    {
        // Rows that go away may take the selected row with them; the model's selection is shown
        // again below.
        const QSignalBlocker block(list_->selectionModel());
        guarded(QStringLiteral("Seitenleiste: Zählen"), [this, &counts] {
            const auto entry
                = [](const QString& text, const QString& symbol, std::optional<qsizetype> count,
                      const Selection& selection, const QString& toolTip = {}) {
                      return Row{RowKind::entry, text, symbol, count, toolTip, selection};
                  };
            const auto placeholder = [](const QString& text) {
                return Row{RowKind::placeholder, text, {}, {}, {}, {}};
            };

            const LibraryCoordinator::SectionCounts& sections = counts.sections;
            fillSection(librarySection_,
                {entry(QStringLiteral("Alle Tracks"), QStringLiteral("music.note.list"),
                     counts.allTracks, Selection::of(Kind::allTracks)),
                    entry(QStringLiteral("Verarbeitbar"), QStringLiteral("wand.and.stars"),
                        sections.processable, Selection::of(Kind::processable)),
                    entry(QStringLiteral("Verarbeitet"), QStringLiteral("square.stack.3d.up"),
                        sections.processed, Selection::of(Kind::processed)),
                    entry(QStringLiteral("DRM-geschützt"), QStringLiteral("lock.fill"),
                        sections.drm, Selection::of(Kind::drm)),
                    entry(QStringLiteral("In der Cloud"), QStringLiteral("icloud"), sections.cloud,
                        Selection::of(Kind::cloud))});
            // The streaming entry has no count, so it never shows a badge.
            fillSection(streamingSection_,
                {entry(QStringLiteral("Apple Music"), QStringLiteral("music.note"), std::nullopt,
                    Selection::of(Kind::appleMusic))});

            QList<Row> playlists;
            for (const Playlist& playlist : library_.playlists()) {
                // Playlist counts come from each playlist itself, not from the computed counts.
                playlists.append(entry(playlist.name, QStringLiteral("music.note.list"),
                    playlist.trackCount, Selection::playlist(playlist.id)));
            }
            // An empty section gets one placeholder row, so its header always has a child.
            if (playlists.isEmpty())
                playlists.append(placeholder(QStringLiteral("Noch keine Playlists")));
            fillSection(playlistSection_, playlists);

            QList<Row> smart;
            for (const SmartPlaylist& playlist : library_.smartPlaylists()) {
                smart.append(entry(playlist.name, QStringLiteral("wand.and.stars"),
                    counts.smartPlaylists.value(playlist.id), Selection::smartPlaylist(playlist.id),
                    playlist.rules.summary()));
            }
            if (smart.isEmpty())
                smart.append(placeholder(QStringLiteral("Noch keine intelligenten Playlists")));
            fillSection(smartSection_, smart);
        });
    }
    // The list's selection signals were blocked while rows changed, so the coordinator's selection
    // is put back afterwards.
    showModelSelection();
}

void SidebarView::fillSection(QTreeWidgetItem* header, const QList<Row>& rows)
{
    // Rows are updated in place and only the surplus is added or removed, so the view keeps
    // its selection and scroll position and repaints only what changed.
    while (header->childCount() > rows.size())
        delete header->takeChild(header->childCount() - 1);
    while (header->childCount() < rows.size())
        header->addChild(new QTreeWidgetItem);
    for (qsizetype i = 0; i < rows.size(); ++i)
        applyRow(header->child(int(i)), rows.at(i));
}

void SidebarView::applyRow(QTreeWidgetItem* item, const Row& row)
{
    // Only entries are selectable, and no row ever has children.
    const Qt::ItemFlags flags = row.kind == RowKind::entry
        ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren
        : Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    // setFlags and setIcon announce a change even when nothing changed; setData does not.
    if (item->flags() != flags)
        item->setFlags(flags);
    // The icon is rebuilt only when the symbol name stored under symbolRole differs, so unchanged
    // rows skip both the icon look-up and the change notice.
    if (item->data(0, symbolRole).toString() != row.symbol) {
        item->setData(0, symbolRole, row.symbol);
        item->setIcon(0, row.symbol.isEmpty() ? QIcon() : icons::symbol(row.symbol));
    }
    item->setText(0, row.text);
    item->setData(0, RowKindRole, int(row.kind));
    // A row without a count stores an invalid value, which the delegate reads as 0 and paints
    // without a badge.
    item->setData(0, CountRole, row.count ? QVariant(qlonglong(*row.count)) : QVariant());
    item->setData(0, Qt::ToolTipRole, row.toolTip.isEmpty() ? QVariant() : QVariant(row.toolTip));
    const bool entry = row.kind == RowKind::entry;
    // Headers and placeholders carry no selection data, so selectionOf returns none for them.
    item->setData(0, SelectionKindRole, entry ? QVariant(int(row.selection.kind)) : QVariant());
    item->setData(0, SelectionIDRole,
        entry && row.selection.hasPayload() ? QVariant(row.selection.id) : QVariant());
}

SidebarView::RowKind SidebarView::rowKindOf(const QModelIndex& index)
{
    return static_cast<RowKind>(index.data(RowKindRole).toInt());
}

std::optional<Selection> SidebarView::selectionOf(const QModelIndex& index)
{
    // Returns none for an invalid index, for any row that is not an entry and for an entry with no
    // stored kind. A missing id reads as a null UUID.
    if (!index.isValid() || rowKindOf(index) != RowKind::entry)
        return std::nullopt;
    const QVariant kind = index.data(SelectionKindRole);
    if (!kind.isValid())
        return std::nullopt;
    return Selection{static_cast<Kind>(kind.toInt()), index.data(SelectionIDRole).toUuid()};
}

QModelIndex SidebarView::indexOf(const Selection& selection) const
{
    const QAbstractItemModel* model = list_->model();
    // A linear search over both levels. Top-level rows are headers, so only their children are
    // compared, and the first match wins.
    for (int section = 0; section < model->rowCount(); ++section) {
        const QModelIndex header = model->index(section, 0);
        for (int row = 0; row < model->rowCount(header); ++row) {
            const QModelIndex index = model->index(row, 0, header);
            if (selectionOf(index) == selection)
                return index;
        }
    }
    return {};
}

// --- Selection ---

void SidebarView::showModelSelection()
{
    // If no row matches the coordinator's selection, the list's selection is cleared below.
    const QModelIndex index = indexOf(library_.selection());
    QItemSelectionModel* selection = list_->selectionModel();
    // If exactly this index is already shown, there is nothing to do. This also ends the round
    // trip when the coordinator answers a selection that was made in the list.
    if (index.isValid() && selection->selectedIndexes() == QModelIndexList{index})
        return;
    {
        const QSignalBlocker block(selection);
        if (index.isValid())
            selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        else
            selection->clear();
    }
    // The view learns of the change through the signals just blocked.
    list_->viewport()->update();
}

void SidebarView::listSelectionChanged()
{
    guarded(QStringLiteral("Seitenleiste: Auswahl"), [this] {
        const QModelIndexList picked = list_->selectionModel()->selectedIndexes();
        const std::optional<Selection> value
            = picked.isEmpty() ? std::nullopt : selectionOf(picked.first());
        // A click on empty space, a header or a placeholder text empties the list's selection;
        // the model's selection can never be empty, so it simply shows again.
        if (!value) {
            showModelSelection();
            return;
        }
        // Only a real change is sent on. The coordinator's selectionChanged then calls
        // showModelSelection, which finds the row already selected.
        if (*value != library_.selection())
            library_.setSelection(*value);
    });
}

// --- Context menus ---

void SidebarView::showContextMenu(const QPoint& position)
{
    guarded(QStringLiteral("Seitenleiste: Kontextmenü"), [&] {
        // Rows without an entry selection, and playlists no longer in the library, get no menu.
        QMenu* menu = contextMenuFor(list_->indexAt(position));
        if (!menu)
            return;
        // popup returns at once, and the menu deletes itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(position));
    });
}

QMenu* SidebarView::contextMenuFor(const QModelIndex& index)
{
    const std::optional<Selection> selection = selectionOf(index);
    if (!selection)
        return nullptr;

    if (selection->kind == Kind::playlist) {
        const QList<Playlist>& playlists = library_.playlists();
        const auto found = std::find_if(playlists.cbegin(), playlists.cend(),
            [&](const Playlist& p) { return p.id == selection->id; });
        if (found == playlists.cend())
            return nullptr;
        // A copy: the actions capture it by value, so they keep this playlist's id and name even
        // if the library's list changes while the menu is open.
        const Playlist playlist = *found;
        auto* menu = new QMenu(this);
        menu->setToolTipsVisible(true);
        QAction* local = menu->addAction(QStringLiteral("Lokale Versionen suchen …"));
        local->setToolTip(QStringLiteral(
            "Apple-Music-Titel dieser Playlist durch vorhandene lokale Versionen ersetzen"));
        connect(local, &QAction::triggered, this, [this, playlist] {
            guarded(QStringLiteral("Seitenleiste: Lokale Versionen suchen"),
                [&] { library_.proposeLocalReplacements(playlist.id, playlist.name, true); });
        });
        menu->addSeparator();
        connect(menu->addAction(QStringLiteral("Umbenennen …")), &QAction::triggered, this,
            [this, playlist] { promptRename(playlist); });
        connect(menu->addAction(QStringLiteral("Löschen")), &QAction::triggered, this,
            [this, id = playlist.id] {
                guarded(QStringLiteral("Seitenleiste: Playlist löschen"),
                    [&] { library_.deletePlaylist(id); });
            });
        return menu;
    }

    if (selection->kind == Kind::smartPlaylist) {
        const QList<SmartPlaylist>& playlists = library_.smartPlaylists();
        const auto found = std::find_if(playlists.cbegin(), playlists.cend(),
            [&](const SmartPlaylist& p) { return p.id == selection->id; });
        if (found == playlists.cend())
            return nullptr;
        // Copied for the same reason as in the playlist menu: the edit action keeps its own copy
        // of the rules.
        const SmartPlaylist playlist = *found;
        auto* menu = new QMenu(this);
        connect(menu->addAction(QStringLiteral("Regeln bearbeiten …")), &QAction::triggered, this,
            [this, playlist] { openSmartEditor(playlist); });
        menu->addSeparator();
        connect(menu->addAction(QStringLiteral("Löschen")), &QAction::triggered, this,
            [this, id = playlist.id] {
                guarded(QStringLiteral("Seitenleiste: Intelligente Playlist löschen"),
                    [&] { library_.deleteSmartPlaylist(id); });
            });
        return menu;
    }
    return nullptr;
}

// --- Name prompts ---

void SidebarView::promptNewPlaylist()
{
    guarded(QStringLiteral("Seitenleiste: Neue Playlist"), [this] {
        openNamePrompt(QStringLiteral("Neue Playlist"), QStringLiteral("Anlegen"), QString(),
            [this](const QString& name) {
                // The model trims the name and refuses a blank one; only a created playlist
                // becomes the selection.
                if (const std::optional<Playlist> created = library_.createPlaylist(name))
                    library_.setSelection(Selection::playlist(created->id));
            });
    });
}

void SidebarView::promptRename(const Playlist& playlist)
{
    guarded(QStringLiteral("Seitenleiste: Playlist umbenennen"), [&] {
        openNamePrompt(QStringLiteral("Playlist umbenennen"), QStringLiteral("Umbenennen"),
            playlist.name,
            [this, id = playlist.id](const QString& name) { library_.renamePlaylist(id, name); });
    });
}

void SidebarView::openNamePrompt(const QString& title, const QString& acceptText,
    const QString& text, std::function<void(const QString&)> accepted)
{
    // Only one name prompt exists at a time. An open one is rejected first, which finishes it and,
    // through its finished connection, schedules its deletion.
    if (namePrompt_)
        namePrompt_->reject();

    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(title);
    // Without a window manager's title bar the window title is never seen.
    auto* heading = new QLabel(title, dialog);
    heading->setFont(scaledFont(dialog->font(), 1.0, QFont::Bold));
    auto* field = new QLineEdit(text, dialog);
    field->setPlaceholderText(QStringLiteral("Name"));
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* accept = buttons->addButton(acceptText, QDialogButtonBox::AcceptRole);
    QPushButton* cancel
        = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    accept->setDefault(true);
    cancel->setAutoDefault(false);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(heading);
    layout->addWidget(field);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The handler reads the field when the dialog is accepted. The dialog is removed only through
    // deleteLater after finished, so the field still exists at that point.
    connect(dialog, &QDialog::accepted, this, [field, accepted = std::move(accepted)] {
        guarded(QStringLiteral("Seitenleiste: Name übernehmen"), [&] { accepted(field->text()); });
    });
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    namePrompt_ = dialog;
    // open() returns at once, and the result arrives through the connections above.
    dialog->open();
}

// --- Sheets of other screens ---

void SidebarView::openImportSheet()
{
    guarded(QStringLiteral("Seitenleiste: Playlist-Import öffnen"), [this] {
        if (importSheetFactory_)
            openSheet(importSheetFactory_(this));
    });
}

void SidebarView::openSmartEditor(std::optional<SmartPlaylist> existing)
{
    guarded(QStringLiteral("Seitenleiste: Regel-Editor öffnen"), [&] {
        if (smartEditorFactory_)
            openSheet(smartEditorFactory_(this, std::move(existing)));
    });
}

void SidebarView::openSheet(QDialog* sheet)
{
    // A factory may return null, in which case nothing opens.
    if (!sheet)
        return;
    // open() makes it window-modal.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    sheet->open();
}

} // namespace velvora
