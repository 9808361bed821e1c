/*
 * Carries out the library screen's track commands on copied tracks through the shared services:
 * playback through the sequencer, analysis through the processing queue, and edits and downloads
 * through the library. Commands on marked tracks read the marks from `LibraryScreenState` and loop
 * over single-track helpers. Processing helpers pass through `environmentReady`, and play and
 * queue helpers send iCloud-only tracks to download instead. The tag editor keeps `editingTags_`
 * and `tagDraft_`, holds at most one open sheet and clears the edit on accept or reject.
 */
#include "ui/library/LibraryTrackActions.h"

#include "core/DebugLog.h"
#include "core/TrackCapabilities.h"
#include "library/DropIntake.h"
#include "library/LibraryCoordinator.h"
#include "platform/system/DesktopFileRevealer.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "ui/library/TagEditorSheet.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QFileInfo>
#include <QWidget>

namespace velvora {

// The host parents this object, so it goes with the host. `ownRevealer_` is declared before
// `revealer_` and is built first, which lets `revealer_` take its pointer. It stays owned even
// after `setFileRevealer` replaces it.
LibraryTrackActions::LibraryTrackActions(
    const LibraryServices& services, const LibraryScreenState& screen, QWidget& host)
    : QObject(&host)
    , services_(services)
    , screen_(screen)
    , host_(host)
    , ownRevealer_(std::make_unique<DesktopFileRevealer>())
    , revealer_(ownRevealer_.get())
{
}

LibraryTrackActions::~LibraryTrackActions() = default;

bool LibraryTrackActions::environmentReady()
{
    // Each failed check raises the setup flag again.
    if (services_.python.status() == PythonEnvironment::Status::ready)
        return true;
    services_.ui.setShowSetup(true);
    return false;
}

// --- On the marked tracks ---

QList<Track> LibraryTrackActions::selectedPlayableTracks() const
{
    QList<Track> playable;
    for (const Track& track : screen_.selectedTracks()) {
        // `isPlayable` filters here, so marked iCloud-only tracks are neither played nor queued by
        // the header bar actions, nor downloaded.
        if (isPlayable(track))
            playable.append(track);
    }
    return playable;
}

void LibraryTrackActions::playSelected()
{
    playTracks(selectedPlayableTracks());
}

void LibraryTrackActions::playSection()
{
    playTracks(screen_.sortedTracks());
}

void LibraryTrackActions::enqueueSelected()
{
    for (const Track& track : selectedPlayableTracks())
        services_.sequencer.enqueue(track);
}

void LibraryTrackActions::autoProcessSelected()
{
    // Checked once before the loop, so nothing is queued while the environment is not ready.
    if (!environmentReady())
        return;
    for (const Track& track : screen_.selectedTracks())
        autoProcessTrack(track);
}

void LibraryTrackActions::setDanceStyleForSelected(std::optional<DanceStyle> style)
{
    for (const Track& track : screen_.selectedTracks())
        services_.library.setDanceStyle(track.id, style);
}

void LibraryTrackActions::addSelectedToPlaylist(const QUuid& playlistID)
{
    (void)services_.library.addTracksToPlaylist(screen_.selectedTracks(), playlistID);
}

void LibraryTrackActions::recomputeBPMForSelected()
{
    if (!environmentReady())
        return;
    for (const Track& track : screen_.selectedTracks())
        recomputeBPMForTrack(track);
}

void LibraryTrackActions::recomputeBPMForAllLocal()
{
    if (!environmentReady())
        return;
    // A copy: queueing may change the library's list.
    const TrackList tracks = services_.library.tracks();
    for (const Track& track : tracks)
        recomputeBPMForTrack(track);
}

// --- On given tracks ---

void LibraryTrackActions::playTracks(const QList<Track>& tracks)
{
    services_.sequencer.playAll(tracks);
}

bool LibraryTrackActions::downloadsInstead(const Track& track)
{
    if (track.isCloud)
        download(track);
    // The result depends only on `isCloud`, not on whether the download request did anything.
    return track.isCloud;
}

void LibraryTrackActions::playNow(const Track& track)
{
    if (downloadsInstead(track))
        return;
    services_.sequencer.playNow(track);
    // Stored on first use; playback does not wait for it, and a failure is dropped.
    if (!track.appleMusicID)
        services_.library.materializeTrack(track);
}

void LibraryTrackActions::playFromRow(const Track& track)
{
    // A protected track neither plays nor downloads.
    if (track.isCloud || isPlayable(track))
        playNow(track);
}

void LibraryTrackActions::enqueue(const Track& track)
{
    if (!downloadsInstead(track))
        services_.sequencer.enqueue(track);
}

void LibraryTrackActions::download(const Track& track)
{
    services_.library.requestCloudDownload(track);
}

void LibraryTrackActions::autoProcessTrack(const Track& track)
{
    // Checked again per track because context menus call this directly, not only
    // `autoProcessSelected`.
    if (!environmentReady() || !isProcessable(track))
        return;
    if (services_.library.stemTrackIDs().contains(track.id))
        services_.processing.enqueueReanalysis(track);
    else
        services_.processing.enqueue(track);
}

void LibraryTrackActions::recomputeBPMForTrack(const Track& track)
{
    if (environmentReady() && isProcessable(track))
        services_.processing.enqueueReanalysis(track);
}

void LibraryTrackActions::removeFromPlaylist(const Track& track, const QUuid& playlistID)
{
    // A refused removal is logged by the library; the others of a multiple removal go on.
    services_.library.removeTrackFromPlaylist(playlistID, track.id);
}

void LibraryTrackActions::showInFinder(const Track& track)
{
    // A missing revealer, a non-file URL or a file that no longer exists does nothing, and nothing
    // is reported.
    if (!revealer_ || !track.sourcePath.isLocalFile())
        return;
    const QString path = track.sourcePath.localPath();
    if (QFileInfo::exists(path))
        revealer_->reveal(path);
}

// --- Tag editor ---

void LibraryTrackActions::beginTagEdit(const Track& track)
{
    // Tags become one editable line, for example `["latin", "slow"]` becomes "latin, slow";
    // `splitTagDraft` turns it back into a list when saving.
    tagDraft_ = track.tags.join(QStringLiteral(", "));
    // A copy, so the save targets this track's id even if the table's rows change meanwhile.
    editingTags_ = track;
    openTagEditor();
}

void LibraryTrackActions::openTagEditor()
{
    // At most one editor is open; the old one is disconnected first so its `rejected` signal
    // cannot clear the new edit.
    if (tagEditor_) {
        // An older editor goes without touching the new edit.
        tagEditor_->disconnect(this);
        tagEditor_->close();
    }
    auto* sheet = new TagEditorSheet(tagDraft_, &host_);
    tagEditor_ = sheet;
    connect(sheet, &TagEditorSheet::draftEdited, this, &LibraryTrackActions::setTagDraft);
    connect(sheet, &QDialog::accepted, this,
        [this] { guarded(QStringLiteral("Tags sichern"), [this] { saveTags(); }); });
    connect(sheet, &QDialog::rejected, this, &LibraryTrackActions::cancelTagEdit);
    // Deleted after it finishes; `tagEditor_` is a `QPointer` and becomes null then.
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void LibraryTrackActions::saveTags()
{
    // The edit is taken out before storing. If the sheet is still visible, `accept` emits
    // `accepted`, which calls this method again and now stores nothing.
    if (const std::optional<Track> track = std::exchange(editingTags_, std::nullopt))
        services_.library.setTags(track->id, splitTagDraft(tagDraft_));
    if (tagEditor_ && tagEditor_->isVisible())
        tagEditor_->accept();
}

void LibraryTrackActions::cancelTagEdit()
{
    // Clearing the edit first lets the nested `rejected` call find nothing left to cancel.
    editingTags_.reset();
    if (tagEditor_ && tagEditor_->isVisible())
        tagEditor_->reject();
}

// --- File intake ---

void LibraryTrackActions::importFiles(const QList<QUrl>& urls)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        // Anything else is skipped and logged by file name, or by its display URL when it is not a
        // local file.
        if (DroppedAudioFiles::isLocalAudioFile(url))
            paths.append(url.toLocalFile());
        else
            DebugLog::shared().log(
                QStringLiteral("Import übersprungen: „%1“ ist keine lokale "
                               "Audiodatei")
                    .arg(url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName()
                                           : url.toDisplayString()));
    }
    // Without a usable file nothing is imported and playback is not stopped.
    if (paths.isEmpty())
        return;
    services_.library.importFiles(paths);
    // The sequencer stops before the first file plays as a bare file; without `playFile` the files
    // are only imported.
    services_.sequencer.stop();
    if (services_.playFile)
        services_.playFile(paths.first());
}

} // namespace velvora
