/*
 * Builds the right-click menus of the library table, as a QMenu the caller owns. The menu's shape
 * comes from trackMenuKind: iCloud-only and DRM tracks get only notes and, for iCloud, a download
 * item, while Apple Music tracks stop after playback, playlist and history items. Every clickable
 * entry goes through `item`, so its work runs inside `guarded` under the entry's text. Each item
 * copies the tracks and IDs it needs when the menu is built, and the enabled states come from that
 * same moment. The single-track and multi-selection menus share the playlist, dance style and
 * removal helpers.
 */
#include "ui/library/TrackContextMenu.h"

#include "core/RawValue.h"
#include "core/TrackCapabilities.h"
#include "library/LibraryCoordinator.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "ui/library/LibraryTrackActions.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QMenu>

namespace velvora {

// The tests run in a fixed order, so a track that is both in iCloud and DRM-protected counts as
// cloud, and a protected track with an Apple Music ID counts as drm.
TrackMenuKind trackMenuKind(const Track& track)
{
    if (track.isCloud)
        return TrackMenuKind::cloud;
    if (track.drmProtected)
        return TrackMenuKind::drm;
    if (track.appleMusicID)
        return TrackMenuKind::appleMusic;
    return TrackMenuKind::local;
}

namespace {

// An item that does its work inside `guarded`, named after its text.
QAction* item(QMenu& menu, const QString& text, std::function<void()> work)
{
    // The menu is the connection's context object, so the connection ends when the menu is
    // destroyed; the lambda holds its own copies of the text and the work.
    QAction* action = menu.addAction(text);
    QObject::connect(action, &QAction::triggered, &menu,
        [text, work = std::move(work)] { guarded(text, work); });
    return action;
}

// An entry that cannot be chosen, with or without a symbol.
void label(QMenu& menu, const QString& text, const QString& symbol = {})
{
    // The entry stays visible but disabled; with an empty symbol it is added without an icon.
    QAction* action
        = symbol.isEmpty() ? menu.addAction(text) : menu.addAction(icons::symbol(symbol), text);
    action->setEnabled(false);
}

// Only a selection of the playlist kind yields an ID; for any other kind, the reorder and
// remove-from-playlist items are left out.
std::optional<QUuid> shownPlaylist(const LibraryCoordinator& library)
{
    const LibraryCoordinator::Selection& selection = library.selection();
    if (selection.kind == LibraryCoordinator::Selection::Kind::playlist)
        return selection.id;
    return std::nullopt;
}

// "Zu Playlist hinzufügen" ▸ when there are playlists; each adds every track, in order.
void addToPlaylistMenu(QMenu& menu, LibraryCoordinator& library, const QList<Track>& tracks)
{
    // With no playlists the submenu is not added at all, rather than left empty.
    if (library.playlists().isEmpty())
        return;
    QMenu* submenu = menu.addMenu(QStringLiteral("Zu Playlist hinzufügen"));
    for (const Playlist& playlist : library.playlists()) {
        // The ID is copied out of the playlist, so the lambda keeps no reference into the list
        // that library.playlists() returned.
        const QUuid id = playlist.id;
        item(*submenu, playlist.name,
            [&library, tracks, id] { (void)library.addTracksToPlaylist(tracks, id); });
    }
}

void reorderMenu(QMenu& menu, LibraryCoordinator& library, const Track& track, const QUuid& id)
{
    QMenu* submenu = menu.addMenu(QStringLiteral("In Playlist verschieben"));
    const QUuid trackID = track.id;
    // The boolean picks the edge: true for the start of the playlist, false for the end, as the
    // "Ans Ende" item below uses.
    item(*submenu, QStringLiteral("An den Anfang"),
        [&library, id, trackID] { library.moveTrackToEdge(id, trackID, true); });
    item(*submenu, QStringLiteral("Nach oben"),
        [&library, id, trackID] { library.moveTrack(id, trackID, -1); });
    item(*submenu, QStringLiteral("Nach unten"),
        [&library, id, trackID] { library.moveTrack(id, trackID, +1); });
    item(*submenu, QStringLiteral("Ans Ende"),
        [&library, id, trackID] { library.moveTrackToEdge(id, trackID, false); });
}

void danceStyleMenu(QMenu& menu, LibraryCoordinator& library, const QList<Track>& tracks)
{
    addDanceStyleItems(*menu.addMenu(QStringLiteral("Tanzart")),
        [&library, tracks](std::optional<DanceStyle> style) {
            // The chosen style, or none, is set on each track with one call per track.
            for (const Track& track : tracks)
                library.setDanceStyle(track.id, style);
        });
}

void playHistoryItems(QMenu& menu, LibraryCoordinator& library, const Track& track)
{
    const QUuid id = track.id;
    item(
        menu, QStringLiteral("Als gespielt markieren"), [&library, id] { library.markPlayed(id); });
    // The reset item only appears when the track has a play count or a last-played time, so it
    // never offers to clear an empty history.
    if (track.playCount > 0 || track.lastPlayedAt) {
        item(menu, QStringLiteral("Wiedergabe-Verlauf zurücksetzen"),
            [&library, id] { library.resetPlayCount(id); });
    }
}

void cloudMenu(QMenu& menu, LibraryCoordinator& library, const Track& track)
{
    // While a download for this track is running, a disabled note replaces the download item, so
    // this menu cannot request the same download twice.
    if (library.downloadingTrackIDs().contains(track.id)) {
        label(menu, QStringLiteral("Wird aus iCloud geladen …"),
            QStringLiteral("icloud.and.arrow.down"));
    } else {
        item(menu, QStringLiteral("Aus iCloud herunterladen"),
            [&library, track] { library.requestCloudDownload(track); });
    }
    menu.addSeparator();
    label(menu, QStringLiteral("Nur in der iCloud – erst herunterladen, dann nutzbar"),
        QStringLiteral("icloud"));
}

} // namespace

void addDanceStyleItems(QMenu& menu, std::function<void(std::optional<DanceStyle>)> chosen)
{
    // This first entry passes std::nullopt, which clears the style.
    item(menu, QStringLiteral("— (keine)"), [chosen] { chosen(std::nullopt); });
    menu.addSeparator();
    // Only the style is used; the raw value of each pair is ignored, and entries follow the order
    // of RawValues<DanceStyle>::values.
    for (const auto& [style, raw] : RawValues<DanceStyle>::values) {
        // The style is copied out of the structured binding so the lambda can capture a plain
        // value.
        const DanceStyle value = style;
        item(menu, displayName(value), [chosen, value] { chosen(value); });
    }
}

QMenu* makeTrackContextMenu(LibraryTrackActions& actions, const Track& track, QWidget* parent)
{
    const LibraryServices& services = actions.services();
    LibraryCoordinator& library = services.library;
    MixSequencer& sequencer = services.sequencer;
    auto* menu = new QMenu(parent);
    menu->setToolTipsVisible(true);
    const TrackMenuKind kind = trackMenuKind(track);

    // Cloud and DRM tracks get no playback or editing items, only their notes; the menu returns
    // here.
    if (kind == TrackMenuKind::cloud) {
        cloudMenu(*menu, library, track);
        return menu;
    }
    if (kind == TrackMenuKind::drm) {
        label(*menu, QStringLiteral("DRM-geschützt – nicht nutzbar"), QStringLiteral("lock.fill"));
        label(*menu,
            QStringLiteral("Apple-Music-/geschützter Titel. Mit einem MP3-/M4A-Kauf ersetzen, um "
                           "ihn zu nutzen."));
        return menu;
    }

    item(*menu, QStringLiteral("Abspielen"), [&actions, track] { actions.playNow(track); });
    item(*menu, QStringLiteral("Zur Warteschlange hinzufügen"),
        [&sequencer, track] { sequencer.enqueue(track); });
    addToPlaylistMenu(*menu, library, {track});
    // The reorder and remove items appear only while the table shows a playlist, and they act on
    // that playlist's ID.
    if (const std::optional<QUuid> playlist = shownPlaylist(library)) {
        reorderMenu(*menu, library, track, *playlist);
        item(*menu, QStringLiteral("Aus Playlist entfernen"),
            [&actions, track, id = *playlist] { actions.removeFromPlaylist(track, id); });
    }
    menu->addSeparator();

    // Apple Music tracks stop here, after the history items and a note, so they get no dance
    // style, processing, tag, file manager or delete items.
    if (kind == TrackMenuKind::appleMusic) {
        playHistoryItems(*menu, library, track);
        menu->addSeparator();
        label(*menu, QStringLiteral("Apple Music – reine Wiedergabe (kein Time-Stretch/Stems)"),
            QStringLiteral("applelogo"));
        return menu;
    }

    danceStyleMenu(*menu, library, {track});
    // This is read once, when the menu is built: if the track already has a job, both processing
    // items are disabled even if the job ends while the menu is open.
    const bool idle = !services.processing.job(track.id).has_value();
    QAction* process = item(*menu, QStringLiteral("Automatisch verarbeiten"),
        [&actions, track] { actions.autoProcessTrack(track); });
    process->setToolTip(QStringLiteral("Stems (falls nötig) + BPM/Analyse in einem Rutsch"));
    process->setEnabled(idle);
    item(*menu, QStringLiteral("Nur BPM/Analyse neu"), [&actions, track] {
        actions.recomputeBPMForTrack(track);
    })->setEnabled(idle);
    menu->addSeparator();
    item(*menu, QStringLiteral("Tags bearbeiten …"),
        [&actions, track] { actions.beginTagEdit(track); });
    playHistoryItems(*menu, library, track);
    item(*menu, QStringLiteral("Im Dateimanager anzeigen"),
        [&actions, track] { actions.showInFinder(track); });
    menu->addSeparator();
    item(*menu, QStringLiteral("Aus Bibliothek entfernen"),
        [&library, id = track.id] { library.deleteTrack(id); });
    return menu;
}

QMenu* makeMultiSelectionMenu(
    LibraryTrackActions& actions, const QList<Track>& tracks, QWidget* parent)
{
    const LibraryServices& services = actions.services();
    LibraryCoordinator& library = services.library;
    MixSequencer& sequencer = services.sequencer;
    // Only playable tracks are played, queued or processed. The count label, the playlist items,
    // the dance style and the deletion cover every selected track. For example, 5 selected tracks
    // of which 2 are playable show "5 Titel markiert", and "Abspielen" plays the 2.
    QList<Track> playable;
    for (const Track& track : tracks) {
        if (isPlayable(track))
            playable.append(track);
    }
    auto* menu = new QMenu(parent);
    label(*menu, QString::number(tracks.size()) + QStringLiteral(" Titel markiert"));
    menu->addSeparator();
    item(*menu, QStringLiteral("Abspielen"), [&actions, playable] {
        actions.playTracks(playable);
    })->setEnabled(!playable.isEmpty());
    item(*menu, QStringLiteral("Zur Warteschlange hinzufügen"), [&sequencer, playable] {
        for (const Track& track : playable)
            sequencer.enqueue(track);
    })->setEnabled(!playable.isEmpty());
    addToPlaylistMenu(*menu, library, tracks);
    if (const std::optional<QUuid> playlist = shownPlaylist(library)) {
        item(*menu, QStringLiteral("Aus Playlist entfernen"), [&actions, tracks, id = *playlist] {
            // Each track is removed with its own call, in selection order.
            for (const Track& track : tracks)
                actions.removeFromPlaylist(track, id);
        });
    }
    danceStyleMenu(*menu, library, tracks);
    item(*menu, QStringLiteral("Automatisch verarbeiten"), [&actions, playable] {
        for (const Track& track : playable)
            actions.autoProcessTrack(track);
    })->setEnabled(!playable.isEmpty());
    menu->addSeparator();
    item(*menu, QStringLiteral("Aus Bibliothek entfernen"), [&library, tracks] {
        for (const Track& track : tracks)
            library.deleteTrack(track.id);
    });
    return menu;
}

} // namespace velvora
