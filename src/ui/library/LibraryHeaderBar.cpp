/*
 * Builds the library screen's header inside a given row, whose layout stacks two horizontal lines.
 * The first line holds the playlist buttons, a divider and the selection summary; the action
 * group, the BPM menu and a hidden overflow button go on the first or the second line. refresh()
 * runs at construction and when the library reports a selection or playlist change. It decides
 * which buttons are wanted and enables the action group by the number of marked tracks, then calls
 * fitToWidth. fitToWidth also runs on every resize of the row. It first tries wrapping and
 * dropping labels, and only then moves buttons into the overflow menu, in labelled_ order.
 */
#include "ui/library/LibraryHeaderBar.h"

#include "core/DanceStyle.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/LibraryTrackActions.h"
#include "ui/library/TrackContextMenu.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace velvora {

QString selectionSummaryText(qsizetype marked)
{
    // For example, 0 gives "Nichts markiert", 1 gives "1 Titel markiert" and 5 gives "5 Titel
    // markiert".
    if (marked == 0)
        return QStringLiteral("Nichts markiert");
    if (marked == 1)
        return QStringLiteral("1 Titel markiert");
    return QString::number(marked) + QStringLiteral(" Titel markiert");
}

QString bpmSelectedItemText(qsizetype marked)
{
    return QStringLiteral("Für ") + QString::number(marked) + QStringLiteral(" markierte Titel");
}

namespace {

QPushButton* button(QWidget* parent, const QString& title, const QString& symbol,
    const QString& help, std::function<void()> work)
{
    // A click runs the work through guarded under the button's title. autoDefault is off so Enter
    // in the window does not fire it.
    auto* button = new QPushButton(icons::symbol(symbol), title, parent);
    button->setToolTip(help);
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, button,
        [title, work = std::move(work)] { guarded(title, work); });
    return button;
}

QToolButton* menuButton(
    QWidget* parent, const QString& title, const QString& symbol, const QString& help)
{
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setIcon(icons::symbol(symbol));
    button->setToolTip(help);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    // The menu is parented to the button, and InstantPopup opens it on any click.
    button->setMenu(new QMenu(button));
    return button;
}

// After a label changed, every layout between the button and the row holds a size of the time
// before; the row is measured afresh from its buttons up.
void invalidateAll(QLayout& layout)
{
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        // A widget with its own layout is descended into, and its updateGeometry makes the
        // enclosing layouts ask it again.
        if (QWidget* widget = item->widget(); widget && widget->layout()) {
            invalidateAll(*widget->layout());
            widget->updateGeometry();
        } else if (QLayout* inner = item->layout()) {
            invalidateAll(*inner);
        }
    }
    layout.invalidate();
}

} // namespace

LibraryHeaderBar::LibraryHeaderBar(
    LibraryTrackActions& actions, const LibraryScreenState& screen, QWidget& row)
    : QObject(&row)
    , trackActions_(actions)
    , screen_(screen)
    , row_(row)
{
    // The row must already have a QBoxLayout, because build casts row.layout() to one and adds
    // both lines to it.
    build(row);
    // The row's width comes from the screen, never from its labels: they adapt to it.
    row.setSizePolicy(QSizePolicy::Ignored, row.sizePolicy().verticalPolicy());
    // Without this, the layout would hold the row at least as wide as its size hint, and labels
    // could never be dropped to make it fit.
    row.layout()->setSizeConstraint(QLayout::SetNoConstraint);
    row.setMinimumWidth(0);
    // The filter catches the row's resizes and refits the header on each one.
    row.installEventFilter(this);
    LibraryCoordinator& library = trackActions_.services().library;
    connect(
        &library, &LibraryCoordinator::selectionChanged, this, &LibraryHeaderBar::scheduleRefresh);
    connect(
        &library, &LibraryCoordinator::playlistsChanged, this, &LibraryHeaderBar::scheduleRefresh);
    refresh();
}

void LibraryHeaderBar::build(QWidget& row)
{
    constexpr int spacing = 8;
    // A static_cast with no check, which relies on the row's precondition.
    auto* lines = static_cast<QBoxLayout*>(row.layout());
    firstLine_ = new QHBoxLayout;
    secondLine_ = new QHBoxLayout;
    for (QHBoxLayout* line : {firstLine_, secondLine_}) {
        line->setSpacing(spacing);
        lines->addLayout(line);
    }
    LibraryTrackActions& actions = trackActions_;

    playPlaylist_
        = button(&row, QStringLiteral("Playlist abspielen"), QStringLiteral("play.circle.fill"),
            QStringLiteral("Alle Titel der Playlist der Reihe nach abspielen (Rest in die "
                           "Warteschlange)"),
            [&actions] { actions.playSection(); });
    manualOrder_
        = button(&row, QStringLiteral("Manuelle Reihenfolge"), QStringLiteral("arrow.uturn.left"),
            QStringLiteral("Zurück zur festen Playlist-Reihenfolge (Spalten-Sortierung verwerfen)"),
            [this] { emit manualOrderRequested(); });
    auto* divider = new QFrame(&row);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedHeight(16);
    playlistDivider_ = divider;
    firstLine_->addWidget(playPlaylist_);
    firstLine_->addWidget(manualOrder_);
    firstLine_->addWidget(playlistDivider_);

    summary_ = new QLabel(&row);
    summary_->setFont(scaledFont(row.font(), 0.92));
    setTextColour(summary_, secondaryColour(row.palette()));
    firstLine_->addWidget(summary_);
    firstLine_->addStretch(1);
    // On the second line too the actions stand at the end, under the first line's.
    secondLine_->addStretch(1);

    // Grouping these buttons lets refresh enable or disable them together and lets arrange move
    // them between lines as one widget.
    actions_ = new QWidget(&row);
    auto* group = new QHBoxLayout(actions_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(spacing);
    play_ = button(actions_, QStringLiteral("Abspielen"), QStringLiteral("play.fill"),
        QStringLiteral("Markierte Titel abspielen (Rest in die Warteschlange)"),
        [&actions] { actions.playSelected(); });
    queue_ = button(actions_, QStringLiteral("Warteschlange"),
        QStringLiteral("text.line.last.and.arrowtriangle.forward"),
        QStringLiteral("Markierte Titel hinten in die Warteschlange einreihen"),
        [&actions] { actions.enqueueSelected(); });
    autoProcess_ = button(actions_, QStringLiteral("Automatisch verarbeiten"),
        QStringLiteral("wand.and.stars"),
        QStringLiteral("Alles Automatische in einem Rutsch: Stems erzeugen (falls nötig) UND "
                       "BPM/Analyse für die markierten Titel"),
        [&actions] { actions.autoProcessSelected(); });
    danceStyle_ = menuButton(actions_, QStringLiteral("Tanzart"), QStringLiteral("tag"),
        QStringLiteral("Tanzart für alle markierten Titel setzen (lockt die BPM)"));
    addDanceStyleItems(*danceStyle_->menu(),
        [&actions](std::optional<DanceStyle> style) { actions.setDanceStyleForSelected(style); });
    playlist_ = menuButton(
        actions_, QStringLiteral("Zu Playlist"), QStringLiteral("plus.rectangle.on.folder"), {});
    playlistMenu_ = playlist_->menu();
    for (QWidget* widget :
        std::initializer_list<QWidget*>{play_, queue_, autoProcess_, danceStyle_, playlist_})
        group->addWidget(widget);

    bpm_ = menuButton(&row, QStringLiteral("BPM neu berechnen"), QStringLiteral("metronome"),
        QStringLiteral("BPM (und Tonart/Beschreibung) neu berechnen – ohne Demucs, schnell"));
    // A placeholder count; refresh replaces it with the real one.
    bpmSelected_ = bpm_->menu()->addAction(bpmSelectedItemText(0));
    connect(bpmSelected_, &QAction::triggered, this, [&actions] {
        guarded(QStringLiteral("BPM neu berechnen"), [&] { actions.recomputeBPMForSelected(); });
    });
    bpmAllLocal_ = bpm_->menu()->addAction(QStringLiteral("Für alle lokalen Titel"));
    connect(bpmAllLocal_, &QAction::triggered, this, [&actions] {
        guarded(QStringLiteral("BPM neu berechnen"), [&] { actions.recomputeBPMForAllLocal(); });
    });

    overflow_ = menuButton(&row, QStringLiteral("Mehr"), QStringLiteral("ellipsis.circle"), {});
    overflow_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    overflow_->setToolTip(QStringLiteral("Mehr"));
    // Hidden until fitToWidth finds that labels and wrapping are not enough.
    overflow_->setVisible(false);
    // Starts from the single-line arrangement.
    arrange(Wrap::none);

    const auto entry = [](QAbstractButton* button) {
        return Labelled{button, button->text(), button->toolTip(), true};
    };
    // This order decides collapsing. Earlier entries lose their labels first and are the first to
    // move into the overflow menu, so BPM goes first and "Playlist abspielen" last. Every entry
    // starts out wanted.
    labelled_ = {entry(bpm_), entry(playlist_), entry(danceStyle_), entry(autoProcess_),
        entry(queue_), entry(manualOrder_), entry(play_), entry(playPlaylist_)};
}

QList<QAbstractButton*> LibraryHeaderBar::collapseOrder() const
{
    QList<QAbstractButton*> buttons;
    for (const Labelled& entry : labelled_)
        buttons << entry.button;
    return buttons;
}

bool LibraryHeaderBar::showsSymbolOnly(const QAbstractButton& button)
{
    // Tool buttons hide their text through their style and plain buttons through empty text,
    // mirroring showLabel.
    if (const auto* tool = qobject_cast<const QToolButton*>(&button))
        return tool->toolButtonStyle() == Qt::ToolButtonIconOnly;
    return button.text().isEmpty();
}

void LibraryHeaderBar::showLabel(const Labelled& entry, bool shown)
{
    if (auto* tool = qobject_cast<QToolButton*>(entry.button)) {
        tool->setToolButtonStyle(shown ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    } else {
        entry.button->setText(shown ? entry.title : QString());
    }
    // A hidden label moves into the tooltip. Title "Abspielen" with help "X" gives "Abspielen: X";
    // with empty help, just the title.
    const QString hidden
        = entry.help.isEmpty() ? entry.title : entry.title + QStringLiteral(": ") + entry.help;
    entry.button->setToolTip(shown ? entry.help : hidden);
}

bool LibraryHeaderBar::eventFilter(QObject* watched, QEvent* event)
{
    // Only resizes of the row trigger a refit; the event always goes on to the base filter.
    if (watched == &row_ && event->type() == QEvent::Resize)
        fitToWidth();
    return QObject::eventFilter(watched, event);
}

bool LibraryHeaderBar::fits()
{
    // Invalidated first so the size hint reflects labels changed since the last measurement.
    invalidateAll(*row_.layout());
    return row_.layout()->sizeHint().width() <= row_.width();
}

void LibraryHeaderBar::arrange(Wrap wrap)
{
    // An unchanged arrangement is kept as it is, which saves removing and re-adding the widgets.
    if (wrap_ == wrap)
        return;
    wrap_ = wrap;
    // Each widget is removed from both lines, since either may hold it; removing from the other
    // line does nothing.
    for (QWidget* widget : std::initializer_list<QWidget*>{actions_, bpm_, overflow_}) {
        firstLine_->removeWidget(widget);
        secondLine_->removeWidget(widget);
    }
    // With none, everything stays on the first line. With atSpace, the actions, BPM and overflow
    // go to the second line. With beforeActions, BPM stays on the first line.
    QHBoxLayout* actionsLine = wrap == Wrap::none ? firstLine_ : secondLine_;
    actionsLine->addWidget(actions_);
    (wrap == Wrap::beforeActions ? firstLine_ : actionsLine)->addWidget(bpm_);
    actionsLine->addWidget(overflow_);
}

void LibraryHeaderBar::setWanted(QAbstractButton* button, bool wanted)
{
    for (Labelled& entry : labelled_) {
        if (entry.button == button)
            entry.wanted = wanted;
    }
}

void LibraryHeaderBar::fitToWidth()
{
    const std::size_t count = labelled_.size();
    overflow_->setVisible(false);
    for (const Labelled& entry : labelled_)
        entry.button->setVisible(entry.wanted);
    // Each round hides the labels of the first `collapsed` entries and tries all three
    // arrangements before hiding one more, so wrapping is preferred to dropping a label. With 8
    // entries that is at most 9 × 3 trials, and the first fit wins.
    for (std::size_t collapsed = 0; collapsed <= count; ++collapsed) {
        for (std::size_t i = 0; i < count; ++i)
            showLabel(labelled_[i], i >= collapsed);
        for (const Wrap wrap : {Wrap::none, Wrap::atSpace, Wrap::beforeActions}) {
            arrange(wrap);
            if (fits())
                return;
        }
    }
    // Reached with every label hidden and the beforeActions arrangement left from the last trial.
    overflow_->setVisible(true);
    std::size_t moved = 1;
    // Hides the first `moved` entries, starting with one, and stops at the first count that fits.
    for (; moved < count; ++moved) {
        for (std::size_t i = 0; i < count; ++i)
            labelled_[i].button->setVisible(labelled_[i].wanted && i >= moved);
        if (fits())
            break;
    }
    fillOverflowMenu(moved);
}

void LibraryHeaderBar::fillOverflowMenu(std::size_t moved)
{
    QMenu* menu = overflow_->menu();
    // Rebuilt from scratch on every fit, so the menu never holds stale entries.
    menu->clear();
    // The menu lists them in the row's order, left to right.
    for (std::size_t i = moved; i-- > 0;) {
        const Labelled& entry = labelled_[i];
        if (!entry.wanted)
            continue;
        // A button of the disabled action group reports itself disabled too.
        const bool enabled = entry.button->isEnabled();
        if (auto* tool = qobject_cast<QToolButton*>(entry.button)) {
            QMenu* items = tool->menu();
            items->setTitle(entry.title);
            items->setIcon(tool->icon());
            // The tool button's own menu is reused as the submenu, so it offers exactly the same
            // actions.
            menu->addMenu(items)->setEnabled(enabled);
            continue;
        }
        QAction* action = menu->addAction(entry.button->icon(), entry.title);
        action->setToolTip(entry.help);
        action->setEnabled(enabled);
        QAbstractButton* button = entry.button;
        // Clicking the hidden button runs its own guarded work; the button is the context, so the
        // connection ends with it.
        connect(action, &QAction::triggered, button, [button] { button->click(); });
    }
}

void LibraryHeaderBar::refresh()
{
    guarded(QStringLiteral("Kopfleiste anzeigen"), [this] {
        using Kind = LibraryCoordinator::Selection::Kind;
        const LibraryCoordinator& library = trackActions_.services().library;
        const Kind kind = library.selection().kind;
        // Smart playlists get "Playlist abspielen", but only plain playlists can go back to manual
        // order, and only while not already in it.
        const bool inPlaylist = kind == Kind::playlist || kind == Kind::smartPlaylist;
        setWanted(playPlaylist_, inPlaylist);
        setWanted(manualOrder_, kind == Kind::playlist && !screen_.playlistManualOrder());
        playlistDivider_->setVisible(inPlaylist);

        const qsizetype marked = screen_.selection().size();
        summary_->setText(selectionSummaryText(marked));
        // Disabling the group disables all of its buttons, which fillOverflowMenu reads as each
        // button's enabled state.
        actions_->setEnabled(marked > 0);
        // The playlist menu is only wanted when at least one playlist exists.
        setWanted(playlist_, !library.playlists().isEmpty());
        rebuildPlaylistMenu();
        bpmSelected_->setText(bpmSelectedItemText(marked));
        bpmSelected_->setEnabled(marked > 0);
        // The wanted flags and texts may have changed the row's width, so it is refitted.
        fitToWidth();
    });
}

void LibraryHeaderBar::rebuildPlaylistMenu()
{
    // clear() deletes the menu's own actions, and their connections go with them.
    playlistMenu_->clear();
    LibraryTrackActions& actions = trackActions_;
    for (const Playlist& playlist : trackActions_.services().library.playlists()) {
        const QUuid id = playlist.id;
        // The playlist's id is captured by value, so each entry keeps its target whatever happens
        // to the playlist list afterwards.
        connect(playlistMenu_->addAction(playlist.name), &QAction::triggered, this, [&actions, id] {
            guarded(QStringLiteral("Zu Playlist hinzufügen"),
                [&] { actions.addSelectedToPlaylist(id); });
        });
    }
}

} // namespace velvora
