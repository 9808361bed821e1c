// The library screen's actions on tracks: the header bar's, the context menus', the tag editor,
// the About panel and the intake of files by the importer and by drops.

#include "core/DebugLog.h"
#include "core/TrackRepository.h"
#include "library/DropIntake.h"
#include "library/LibraryCoordinator.h"
#include "platform/system/FileRevealer.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "ui/library/LibraryView.h"
#include "ui/library/TagEditorSheet.h"
#include "ui/library/TrackContextMenu.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/AboutDialog.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>

namespace velvora {

// --- Shared rules ---

bool LibraryView::isProcessable(const Track& track)
{
    // An Apple Music track has no file of its own to separate or analyse, just as a protected
    // or iCloud-only one; a job for it could only fail and mark the track failed.
    return !track.drmProtected && !track.isCloud && !track.appleMusicID;
}

// Answers whether the Python environment's status is ready; otherwise it asks the UI to show the
// setup and answers false, so the caller queues nothing.
bool LibraryView::environmentReady()
{
    if (services_.python.status() == PythonEnvironment::Status::ready)
        return true;
    services_.ui.setShowSetup(true);
    return false;
}

// --- Header bar ---

void LibraryView::playTracks(const QList<Track>& tracks)
{
    // Hands the whole list to the sequencer in one call.
    services_.sequencer.playAll(tracks);
}

void LibraryView::enqueueSelected()
{
    // One enqueue per track that selectedPlayableTracks returns, in that list's order.
    for (const Track& track : selectedPlayableTracks())
        services_.sequencer.enqueue(track);
}

void LibraryView::autoProcessSelected()
{
    // Checked before the loop so that a missing environment opens the setup once and no track is
    // queued.
    if (!environmentReady())
        return;
    for (const Track& track : selectedPlayableTracks()) {
        // A protected, cloud-only or Apple Music track is skipped, not queued to fail.
        if (!isProcessable(track))
            continue;
        if (!environmentReady())
            continue;
        // A track whose id the library lists in stemTrackIDs goes to reanalysis; every other one
        // gets the full enqueue.
        if (services_.library.stemTrackIDs().contains(track.id))
            services_.processing.enqueueReanalysis(track);
        else
            services_.processing.enqueue(track);
    }
}

void LibraryView::setDanceStyleForSelected(std::optional<DanceStyle> style)
{
    // Every selected track, playable or not, gets the same style; an empty optional is passed on
    // as it is.
    for (const Track& track : selectedTracks())
        services_.library.setDanceStyle(track.id, style);
}

void LibraryView::addSelectedToPlaylist(const QUuid& playlistID)
{
    // Adds each selected track one call at a time, in the order selectedTracks gives.
    for (const Track& track : selectedTracks())
        services_.library.addTrackToPlaylist(track, playlistID);
}

void LibraryView::recomputeBPMForSelected()
{
    // Unlike autoProcessSelected, only reanalysis is queued here, whether or not the track has
    // stems.
    if (!environmentReady())
        return;
    for (const Track& track : selectedPlayableTracks()) {
        if (isProcessable(track))
            services_.processing.enqueueReanalysis(track);
    }
}

// Works on every track of the library, not on the selection or the displayed rows.
void LibraryView::recomputeBPMForAllLocal()
{
    if (!environmentReady())
        return;
    // A copy: queueing may change the library's list.
    const QList<Track> tracks = services_.library.tracks();
    for (const Track& track : tracks) {
        if (isProcessable(track))
            services_.processing.enqueueReanalysis(track);
    }
}

// --- Context menus ---

QSet<QUuid> LibraryView::contextMenuIDs(int row) const
{
    // A row outside the displayed rows gives an empty set, which contextMenu turns into no menu.
    if (row < 0 || row >= displayedTracks().size())
        return {};
    const QUuid id = displayedTracks().at(row).id;
    // A right-click on a marked row applies to all marks; one on an unmarked row applies to that
    // row alone. With A and B marked, a click on B gives {A, B} and a click on C gives {C}.
    if (selection_.contains(id))
        return selection_;
    return {id};
}

QMenu* LibraryView::contextMenu(const QSet<QUuid>& ids, QWidget* parent)
{
    // Collects the tracks in displayed order; ids with no displayed track are dropped.
    QList<Track> tracks;
    for (const Track& track : displayedTracks()) {
        if (ids.contains(track.id))
            tracks.append(track);
    }
    if (tracks.isEmpty())
        return nullptr;
    // A single track gets the track menu; two or more get the multi-selection menu.
    if (tracks.size() == 1)
        return makeTrackContextMenu(*this, tracks.first(), parent);
    return makeMultiSelectionMenu(*this, tracks, parent);
}

void LibraryView::showRowContextMenu(int row, const QPoint& globalPosition)
{
    guarded(QStringLiteral("Kontextmenü öffnen"), [&] {
        QMenu* menu = contextMenu(contextMenuIDs(row), this);
        if (!menu)
            return;
        // Deleted on the turn after it closes, once its chosen item has run.
        connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
        // popup does not block, so the menu's deletion is left to the aboutToHide connection
        // above.
        menu->popup(globalPosition);
    });
}

void LibraryView::autoProcessTrack(const Track& track)
{
    // Follows the same rules as autoProcessSelected, applied to one track.
    if (!environmentReady() || !isProcessable(track))
        return;
    if (services_.library.stemTrackIDs().contains(track.id))
        services_.processing.enqueueReanalysis(track);
    else
        services_.processing.enqueue(track);
}

void LibraryView::recomputeBPMForTrack(const Track& track)
{
    if (environmentReady() && isProcessable(track))
        services_.processing.enqueueReanalysis(track);
}

void LibraryView::removeFromPlaylist(const Track& track, const QUuid& playlistID)
{
    // The id is copied before the database write so the step does not read the track afterwards.
    const QUuid trackID = track.id;
    writePlaylistChange(
        [&](DatabaseConnection& db) { TrackRepository::removeTrack(db, playlistID, trackID); });
}

// Runs one step in a write on the database queue, then reloads the library's playlists.
void LibraryView::writePlaylistChange(const std::function<void(DatabaseConnection&)>& step)
{
    try {
        services_.library.repository().database().dbQueue().write(step);
    } catch (...) {
        // Dropped: the playlists are read again all the same.
    }
    services_.library.reloadPlaylists();
}

void LibraryView::showInFinder(const Track& track)
{
    // Nothing happens without a revealer or for a source that is not a local file.
    if (!revealer_ || !track.sourcePath.isLocalFile())
        return;
    const QString path = track.sourcePath.localPath();
    // A local path whose file is gone is not revealed.
    if (QFileInfo::exists(path))
        revealer_->reveal(path);
}

// --- Tag editor ---

void LibraryView::beginTagEdit(const Track& track)
{
    // The draft is the tags joined with ", ": ["Salsa", "Party"] becomes "Salsa, Party". saveTags
    // splits it back with splitTagDraft.
    tagDraft_ = track.tags.join(QStringLiteral(", "));
    editingTags_ = track;
    openTagEditor();
}

void LibraryView::openTagEditor()
{
    if (tagEditor_) {
        // An older editor goes without touching the new edit.
        tagEditor_->disconnect(this);
        tagEditor_->close();
    }
    // Each call builds a new sheet on the current draft, and the sheet's edits flow back through
    // setTagDraft.
    auto* sheet = new TagEditorSheet(tagDraft_, this);
    tagEditor_ = sheet;
    connect(sheet, &TagEditorSheet::draftEdited, this, &LibraryView::setTagDraft);
    connect(sheet, &QDialog::accepted, this,
        [this] { guarded(QStringLiteral("Tags sichern"), [this] { saveTags(); }); });
    connect(sheet, &QDialog::rejected, this, &LibraryView::cancelTagEdit);
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void LibraryView::saveTags()
{
    // std::exchange clears the edit before writing, so a second call, such as one re-entered
    // through accepted, writes nothing.
    if (const std::optional<Track> track = std::exchange(editingTags_, std::nullopt))
        services_.library.setTags(track->id, splitTagDraft(tagDraft_));
    // When saveTags is called while the sheet is still shown, this accepts the sheet; the accepted
    // signal comes back here and finds no edit left.
    if (tagEditor_ && tagEditor_->isVisible())
        tagEditor_->accept();
}

void LibraryView::cancelTagEdit()
{
    editingTags_.reset();
    // Rejecting the sheet emits rejected, which calls this again; by then the reset does nothing.
    if (tagEditor_ && tagEditor_->isVisible())
        tagEditor_->reject();
}

// --- About ---

void LibraryView::setShowAbout(bool shown)
{
    // The flag follows the request at once; closing the panel also clears it through finished.
    showAbout_ = shown;
    if (!shown) {
        if (about_)
            about_->close();
        return;
    }
    // An open panel is raised rather than a second one built.
    if (about_) {
        about_->raise();
        return;
    }
    about_ = new AboutDialog(this);
    about_->setAttribute(Qt::WA_DeleteOnClose);
    about_->setWindowModality(Qt::WindowModal);
    // Closing the panel in any way sets the flag back to false.
    connect(about_, &QDialog::finished, this, [this] { showAbout_ = false; });
    about_->open();
}

// --- File intake ---

void LibraryView::importFiles(const QList<QUrl>& urls)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        // URLs that are not local audio files are logged by file name or display string and
        // skipped.
        if (DroppedAudioFiles::isLocalAudioFile(url))
            paths.append(url.toLocalFile());
        else
            DebugLog::shared().log(
                QStringLiteral("Import übersprungen: „%1“ ist keine lokale "
                               "Audiodatei")
                    .arg(url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName()
                                           : url.toDisplayString()));
    }
    // When nothing is left, nothing is imported and playback is left as it is.
    if (paths.isEmpty())
        return;
    for (const QString& path : paths)
        services_.library.importFile(path);
    // Playback stops, then the first kept path is played through playFile when it is set.
    services_.sequencer.stop();
    if (services_.playFile)
        services_.playFile(paths.first());
}

void LibraryView::showImportFailure(const QString& path, const QString& reason)
{
    // Each failure adds a line of the form „name“: reason; the list grows for as long as one alert
    // is open.
    importFailures_ << QStringLiteral("„%1“: %2").arg(QFileInfo(path).fileName(), reason);
    // An open alert gets its text replaced by all failures so far instead of a second alert
    // opening.
    if (importAlert_) {
        importAlert_->setInformativeText(importFailures_.join(u'\n'));
        return;
    }
    // The title stands in the text too: without a window manager's title bar it is not seen.
    const QString title = QStringLiteral("Import fehlgeschlagen");
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setInformativeText(importFailures_.join(u'\n'));
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // Cleared when the alert closes, so the next alert lists only new failures.
    connect(alert, &QMessageBox::finished, this, [this] { importFailures_.clear(); });
    importAlert_ = alert;
    alert->open();
}

bool LibraryView::handleDrop(const QList<QUrl>& urls)
{
    QList<DroppedAudioFiles::ItemProvider> providers;
    for (const QUrl& url : urls) {
        // Each URL becomes a provider that answers at once with itself.
        providers.append([url](std::function<void(std::optional<QUrl>)> answer) { answer(url); });
    }
    // The QPointer lets a callback that comes after the view is gone do nothing.
    return DroppedAudioFiles::loadURLs(providers, [view = QPointer(this)](QList<QUrl> kept) {
        if (view)
            guarded(QStringLiteral("Dateien übernehmen"), [&] { view->importFiles(kept); });
    });
}

void LibraryView::installDropTarget()
{
    // The window can change after reparenting, so the filter follows the current top-level widget.
    QWidget* target = window();
    if (dropTarget_ == target)
        return;
    // The filter is removed from the old window so it no longer sees that window's drags.
    if (dropTarget_)
        dropTarget_->removeEventFilter(this);
    dropTarget_ = target;
    target->setAcceptDrops(true);
    target->installEventFilter(this);
}

bool LibraryView::eventFilter(QObject* watched, QEvent* event)
{
    // Only the drop target's events while the screen is visible are handled here.
    if (watched != dropTarget_ || !isVisible())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        // Drags without URLs return false and so stay with the target's normal handling.
        if (!drag->mimeData()->hasUrls())
            return false;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!drop->mimeData()->hasUrls())
            return false;
        drop->acceptProposedAction();
        handleDrop(drop->mimeData()->urls());
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void LibraryView::openImporter()
{
    // Nothing opens when a picker is already open, the UI has not asked for the importer, or no
    // picker is set.
    if (importerOpen_ || !services_.ui.showImporter() || !filePicker_)
        return;
    importerOpen_ = true;
    filePicker_(this, [view = QPointer(this)](const QList<QUrl>& chosen) {
        if (!view)
            return;
        // The flags are reset before importing, so an import that fails still lets the importer
        // open again.
        view->importerOpen_ = false;
        view->services_.ui.setShowImporter(false);
        guarded(QStringLiteral("Dateien hinzufügen"), [&] { view->importFiles(chosen); });
    });
}

} // namespace velvora
