#include "ui/library/LibraryHeaderBar.h"

#include "core/DanceStyle.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/LibraryView.h"
#include "ui/library/TrackContextMenu.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace velvora {

QString selectionSummaryText(qsizetype marked)
{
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
    button->setMenu(new QMenu(button));
    return button;
}

} // namespace

LibraryHeaderBar::LibraryHeaderBar(LibraryView& view, QWidget& row)
    : QObject(&row)
    , view_(view)
{
    build(row);
    LibraryCoordinator& library = view_.services().library;
    connect(
        &library, &LibraryCoordinator::selectionChanged, this, &LibraryHeaderBar::scheduleRefresh);
    connect(
        &library, &LibraryCoordinator::playlistsChanged, this, &LibraryHeaderBar::scheduleRefresh);
    connect(&view_, &LibraryView::marksChanged, this, &LibraryHeaderBar::scheduleRefresh);
    connect(&view_, &LibraryView::manualOrderChanged, this, &LibraryHeaderBar::scheduleRefresh);
    refresh();
}

void LibraryHeaderBar::build(QWidget& row)
{
    auto* layout = static_cast<QHBoxLayout*>(row.layout());
    LibraryView& view = view_;

    playPlaylist_
        = button(&row, QStringLiteral("Playlist abspielen"), QStringLiteral("play.circle.fill"),
            QStringLiteral("Alle Titel der Playlist der Reihe nach abspielen (Rest in die "
                           "Warteschlange)"),
            [&view] { view.playTracks(view.sortedTracks()); });
    manualOrder_
        = button(&row, QStringLiteral("Manuelle Reihenfolge"), QStringLiteral("arrow.uturn.left"),
            QStringLiteral("Zurück zur festen Playlist-Reihenfolge (Spalten-Sortierung verwerfen)"),
            [&view] { view.setPlaylistManualOrder(true); });
    auto* divider = new QFrame(&row);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedHeight(16);
    playlistDivider_ = divider;
    layout->addWidget(playPlaylist_);
    layout->addWidget(manualOrder_);
    layout->addWidget(playlistDivider_);

    summary_ = new QLabel(&row);
    summary_->setFont(scaledFont(row.font(), 0.92));
    setTextColour(summary_, secondaryColour(row.palette()));
    layout->addWidget(summary_);
    layout->addStretch(1);

    actions_ = new QWidget(&row);
    auto* group = new QHBoxLayout(actions_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(layout->spacing());
    play_ = button(actions_, QStringLiteral("Abspielen"), QStringLiteral("play.fill"),
        QStringLiteral("Markierte Titel abspielen (Rest in die Warteschlange)"),
        [&view] { view.playTracks(view.selectedPlayableTracks()); });
    queue_ = button(actions_, QStringLiteral("Warteschlange"),
        QStringLiteral("text.line.last.and.arrowtriangle.forward"),
        QStringLiteral("Markierte Titel hinten in die Warteschlange einreihen"),
        [&view] { view.enqueueSelected(); });
    autoProcess_ = button(actions_, QStringLiteral("Automatisch verarbeiten"),
        QStringLiteral("wand.and.stars"),
        QStringLiteral("Alles Automatische in einem Rutsch: Stems erzeugen (falls nötig) UND "
                       "BPM/Analyse für die markierten Titel"),
        [&view] { view.autoProcessSelected(); });
    danceStyle_ = menuButton(actions_, QStringLiteral("Tanzart"), QStringLiteral("tag"),
        QStringLiteral("Tanzart für alle markierten Titel setzen (lockt die BPM)"));
    addDanceStyleItems(*danceStyle_->menu(),
        [&view](std::optional<DanceStyle> style) { view.setDanceStyleForSelected(style); });
    playlist_ = menuButton(
        actions_, QStringLiteral("Zu Playlist"), QStringLiteral("plus.rectangle.on.folder"), {});
    playlistMenu_ = playlist_->menu();
    for (QWidget* widget :
        std::initializer_list<QWidget*>{play_, queue_, autoProcess_, danceStyle_, playlist_})
        group->addWidget(widget);
    layout->addWidget(actions_);

    bpm_ = menuButton(&row, QStringLiteral("BPM neu berechnen"), QStringLiteral("metronome"),
        QStringLiteral("BPM (und Tonart/Beschreibung) neu berechnen – ohne Demucs, schnell"));
    bpmSelected_ = bpm_->menu()->addAction(bpmSelectedItemText(0));
    connect(bpmSelected_, &QAction::triggered, this, [&view] {
        guarded(QStringLiteral("BPM neu berechnen"), [&] { view.recomputeBPMForSelected(); });
    });
    bpmAllLocal_ = bpm_->menu()->addAction(QStringLiteral("Für alle lokalen Titel"));
    connect(bpmAllLocal_, &QAction::triggered, this, [&view] {
        guarded(QStringLiteral("BPM neu berechnen"), [&] { view.recomputeBPMForAllLocal(); });
    });
    layout->addWidget(bpm_);
}

void LibraryHeaderBar::refresh()
{
    guarded(QStringLiteral("Kopfleiste anzeigen"), [this] {
        using Kind = LibraryCoordinator::Selection::Kind;
        const LibraryCoordinator& library = view_.services().library;
        const Kind kind = library.selection().kind;
        const bool inPlaylist = kind == Kind::playlist || kind == Kind::smartPlaylist;
        playPlaylist_->setVisible(inPlaylist);
        manualOrder_->setVisible(kind == Kind::playlist && !view_.playlistManualOrder());
        playlistDivider_->setVisible(inPlaylist);

        const qsizetype marked = view_.selection().size();
        summary_->setText(selectionSummaryText(marked));
        actions_->setEnabled(marked > 0);
        playlist_->setVisible(!library.playlists().isEmpty());
        rebuildPlaylistMenu();
        bpmSelected_->setText(bpmSelectedItemText(marked));
        bpmSelected_->setEnabled(marked > 0);
    });
}

void LibraryHeaderBar::rebuildPlaylistMenu()
{
    playlistMenu_->clear();
    LibraryView& view = view_;
    for (const Playlist& playlist : view_.services().library.playlists()) {
        const QUuid id = playlist.id;
        connect(playlistMenu_->addAction(playlist.name), &QAction::triggered, this, [&view, id] {
            guarded(
                QStringLiteral("Zu Playlist hinzufügen"), [&] { view.addSelectedToPlaylist(id); });
        });
    }
}

} // namespace velvora
