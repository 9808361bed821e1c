/*
 * Builds three menus on the given menu bar and keeps each of their actions in a public pointer of
 * this object. Every action hands its command, together with its title, to guarded when it is
 * triggered. The commands hold the root model or the updater by reference, so both must outlive
 * the menus. The update-check action follows the updater's availability through its signal.
 */
#include "app/AppMenus.h"

#include "app/RootModel.h"
#include "library/LibraryCoordinator.h"
#include "platform/system/Updater.h"
#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace velvora {

namespace {

// The shortcut is set only when one is given. The title and the command are moved into the slot,
// so each action owns its own copy of both.
QAction* addCommand(
    QMenu* menu, const QString& title, const QKeySequence& shortcut, std::function<void()> command)
{
    QAction* action = menu->addAction(title);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    // The action itself is the connection's context, so the slot goes away together with the
    // action.
    QObject::connect(action, &QAction::triggered, action,
        [title, command = std::move(command)] { guarded(title, command); });
    return action;
}

} // namespace

AppMenus::AppMenus(QMenuBar& bar, RootModel& root, std::function<void()> openAbout, QObject* parent)
    : QObject(parent)
{
    QMenu* app = bar.addMenu(QStringLiteral("Velvora"));
    about = addCommand(app, QStringLiteral("Über Velvora"), {}, std::move(openAbout));
    Updater& updater = root.updater();
    checkForUpdates = addCommand(
        app, QStringLiteral("Nach Updates suchen…"), {}, [&updater] { updater.checkForUpdates(); });
    // The current state is set first and then kept by the signal; without this call the action
    // would show as enabled until the first change.
    checkForUpdates->setEnabled(updater.canCheckForUpdates());
    connect(&updater, &Updater::canCheckForUpdatesChanged, checkForUpdates, &QAction::setEnabled);
    app->addSeparator();
    quit = addCommand(app, QStringLiteral("Beenden"), QKeySequence(Qt::CTRL | Qt::Key_Q),
        [] { QCoreApplication::quit(); });
    // With QuitRole, Qt may place the item where the platform keeps its quit command.
    quit->setMenuRole(QAction::QuitRole);

    QMenu* playback = bar.addMenu(QStringLiteral("Wiedergabe"));
    // Each press moves the target tempo by one step; Slower below uses -1.
    faster = addCommand(playback, QStringLiteral("Schneller"),
        QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
        [&root] { root.playback().nudgeTargetBPM(1); });
    slower = addCommand(playback, QStringLiteral("Langsamer"),
        QKeySequence(Qt::CTRL | Qt::Key_BracketLeft),
        [&root] { root.playback().nudgeTargetBPM(-1); });
    playback->addSeparator();
    nextTrack = addCommand(playback, QStringLiteral("Nächster Track"),
        QKeySequence(Qt::CTRL | Qt::Key_Right), [&root] { root.sequencer().next(); });

    QMenu* library = bar.addMenu(QStringLiteral("Bibliothek"));
    addFiles = addCommand(library, QStringLiteral("Dateien hinzufügen …"),
        QKeySequence(Qt::CTRL | Qt::Key_O), [&root] { root.ui().setShowImporter(true); });
    refreshLibrary = addCommand(library, QStringLiteral("Musikbibliothek aktualisieren"),
        QKeySequence(Qt::CTRL | Qt::Key_R), [&root] {
            // The read starts after the menu event; the command returns at once.
            // Qt's timer, not a Scheduler: a menu's turn of the event loop is no model's time.
            QTimer::singleShot(0, &root.library(), [&root] { root.library().load(); });
        });
    library->addSeparator();
    setUpProcessing = addCommand(library, QStringLiteral("Automatische Verarbeitung einrichten …"),
        {}, [&root] { root.ui().setShowSetup(true); });
    findDuplicates = addCommand(library, QStringLiteral("Duplikate finden …"), {},
        [&root] { root.library().findDuplicates(); });
    cleanUpAppleDuplicates = addCommand(library, QStringLiteral("Apple-Dubletten bereinigen …"), {},
        [&root] { root.library().findAppleMusicDuplicates(); });
    library->addSeparator();
    showDebugLog = addCommand(library, QStringLiteral("Debug-Log anzeigen …"), {},
        [&root] { root.ui().setShowDebug(true); });
}

} // namespace velvora
