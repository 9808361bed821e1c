/*
 * Builds a fixed tool bar of six text-beside-icon actions through one helper that sets each icon
 * and tooltip and runs the button's work inside `guarded` with its title. The work only raises a
 * `UICommands` flag, asks `LibraryCoordinator` for a duplicate proposal or emits `aboutRequested`.
 * The stem setup icon is chosen from the Python status at construction and again on every
 * `statusChanged`.
 */
#include "ui/library/LibraryToolbar.h"

#include "library/LibraryCoordinator.h"
#include "processing/PythonEnvironment.h"
#include "ui/shell/Icons.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QAction>

namespace velvora {

LibraryToolbar::LibraryToolbar(
    LibraryCoordinator& library, PythonEnvironment& python, UICommands& ui, QWidget* parent)
    : QToolBar(QStringLiteral("Bibliothek"), parent)
    , python_(python)
{
    setObjectName(QStringLiteral("libraryToolbar"));
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A hidden toggle action keeps the tool bar out of the main window's tool bar menu, so the
    // user cannot switch it off.
    toggleViewAction()->setVisible(false);

    // `work` is generic, so each button keeps its own closure type. It is forwarded into the slot
    // lambda together with a copy of the title, which `guarded` receives.
    const auto add
        = [this](const QString& title, const QString& symbol, const QString& help, auto&& work) {
              QAction* action = addAction(icons::symbol(symbol), title);
              action->setToolTip(help);
              connect(action, &QAction::triggered, this,
                  [title, work = std::forward<decltype(work)>(work)] { guarded(title, work); });
              return action;
          };
    addFiles_ = add(QStringLiteral("Dateien hinzufügen"), QStringLiteral("plus"),
        QStringLiteral("Audiodateien zur Mediathek hinzufügen (werden kopiert)"),
        [&ui] { ui.setShowImporter(true); });
    stemSetup_ = add(QStringLiteral("Stem-Verarbeitung"), stemSetupSymbol(),
        QStringLiteral("Stem-Verarbeitung einrichten"), [&ui] { ui.setShowSetup(true); });
    debugLog_ = add(QStringLiteral("Debug-Log"), QStringLiteral("ladybug"),
        QStringLiteral("Debug-Log anzeigen"), [&ui] { ui.setShowDebug(true); });
    about_ = add(QStringLiteral("Info"), QStringLiteral("info.circle"),
        QStringLiteral("Über Velvora (inkl. Build-Nummer)"), [this] { emit aboutRequested(); });
    duplicates_ = add(QStringLiteral("Duplikate finden"), QStringLiteral("doc.on.doc"),
        QStringLiteral(
            "Mehrfach vorhandene Titel (gleicher Name + Künstler) finden und bereinigen"),
        [&library] { library.findDuplicates(); });
    appleCleanup_ = add(QStringLiteral("Apple-Dubletten bereinigen"), QStringLiteral("sparkles"),
        QStringLiteral(
            "Apple-Music-Titel entfernen, zu denen es eine lokale Version gibt (bibliotheksweit)"),
        [&library] { library.findAppleMusicDuplicates(); });

    // `statusChanged` swaps only the icon; the action and its handler stay as they are.
    connect(
        &python_, &PythonEnvironment::statusChanged, this, &LibraryToolbar::updateStemSetupIcon);
}

QString LibraryToolbar::stemSetupSymbol() const
{
    // Every status except ready, including one not yet checked, shows the gear.
    return python_.status() == PythonEnvironment::Status::ready
        ? QStringLiteral("waveform.circle.fill")
        : QStringLiteral("gearshape");
}

void LibraryToolbar::updateStemSetupIcon()
{
    stemSetup_->setIcon(icons::symbol(stemSetupSymbol()));
}

} // namespace velvora
