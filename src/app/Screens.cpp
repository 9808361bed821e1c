/*
 * Builds each screen of the main window and the sheets it opens from the root model's services.
 * Every accessor used here first waits for the root to be fully built. The sheet factories hold
 * references to services that the root owns, so a factory must not be called after the root is
 * gone. Each factory casts its sheet to QDialog*, so that every setter receives factories of one
 * return type.
 */
#include "app/Screens.h"

#include "app/RootModel.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/applemusic/AppleMusicPlayerBar.h"
#include "ui/applemusic/AppleMusicView.h"
#include "ui/applemusic/ApplePlaylistImportSheet.h"
#include "ui/library/DuplicateCleanupSheet.h"
#include "ui/library/DuplicateFinderSheet.h"
#include "ui/library/LibraryView.h"
#include "ui/library/LocalReplacementSheet.h"
#include "ui/library/SmartPlaylistEditorSheet.h"
#include "ui/player/PlayerView.h"
#include "ui/player/QueueView.h"
#include "ui/shell/SidebarView.h"

#include <QDialog>

namespace velvora {

QWidget* makeLibraryScreen(RootModel& root, QWidget* parent)
{
    // The play callback holds a reference to the playback coordinator and hands it the chosen file
    // path.
    auto* view = new LibraryView(
        {root.library(), root.processing(), root.sequencer(), root.pythonEnvironment(), root.ui(),
            [&playback = root.playback()](const QString& path) { playback.play(path); }},
        nullptr, parent);
    // Each factory builds a new sheet on each call, under the parent the view passes in.
    view->setLocalReplacementSheetFactory([&library = root.library()](QWidget* sheetParent) {
        return static_cast<QDialog*>(new LocalReplacementSheet(library, sheetParent));
    });
    view->setDuplicateFinderSheetFactory([&library = root.library()](QWidget* sheetParent) {
        return static_cast<QDialog*>(new DuplicateFinderSheet(library, sheetParent));
    });
    view->setDuplicateCleanupSheetFactory([&library = root.library()](QWidget* sheetParent) {
        return static_cast<QDialog*>(new DuplicateCleanupSheet(library, sheetParent));
    });
    return view;
}

QWidget* makeQueueView(RootModel& root, QWidget* parent)
{
    return new QueueView(
        root.sequencer(), root.playback(), root.appleMusic(), &root.processing(), parent);
}

QWidget* makePlayerView(RootModel& root, QWidget* parent)
{
    return new PlayerView(root.playback(), root.sequencer(), parent);
}

QWidget* makeAppleMusicPlayerBar(RootModel& root, QWidget* parent)
{
    return new AppleMusicPlayerBar(root.appleMusic(), root.playback(), nullptr, parent);
}

QWidget* makeAppleMusicView(RootModel& root, QWidget* parent)
{
    return new AppleMusicView(root.appleMusic(), root.playback(), parent);
}

void configureSidebar(SidebarView& sidebar, RootModel& root)
{
    sidebar.setPlaylistImportSheetFactory([&appleMusic = root.appleMusic()](QWidget* parent) {
        return static_cast<QDialog*>(new ApplePlaylistImportSheet(appleMusic, parent));
    });
    sidebar.setSmartPlaylistEditorFactory(
        [&library = root.library()](QWidget* parent, std::optional<SmartPlaylist> existing) {
            return static_cast<QDialog*>(
                new SmartPlaylistEditorSheet(library, std::move(existing), parent));
        });
}

} // namespace velvora
