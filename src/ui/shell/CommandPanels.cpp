/*
 * Keeps one dialog per UICommands flag in step with that flag. A flag change calls showSetup or
 * showDebug, which pass the dialog's QPointer slot and a factory to followSheetFlag. When the
 * dialog finishes, the callback calls the flag's setter with false, so the flag falls back as
 * well.
 */
#include "ui/shell/CommandPanels.h"

#include "ui/shell/DebugLogDialog.h"
#include "ui/shell/SetupAssistantDialog.h"
#include "ui/shell/UICommands.h"

namespace velvora {

void followSheetFlag(bool shown, QPointer<QDialog>& slot, const std::function<QDialog*()>& make,
    QObject* context, std::function<void()> closed)
{
    if (!shown) {
        if (slot)
            slot->close();
        return;
    }
    if (slot) {
        slot->raise();
        return;
    }
    QDialog* sheet = make();
    // The QPointer clears itself once the closed dialog is deleted, so the next raise builds a
    // fresh one instead of reusing a dead pointer.
    slot = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Tying the connection to `context` drops it if that object goes away before the sheet
    // finishes.
    QObject::connect(sheet, &QDialog::finished, context, std::move(closed));
    // open() returns at once, unlike exec(), so the flag handler does not block while the sheet is
    // up.
    sheet->open();
}

CommandPanels::CommandPanels(
    UICommands& commands, PythonEnvironment& environment, DebugLog& log, QWidget& host)
    : QObject(&host)
    , commands_(commands)
    , environment_(environment)
    , log_(log)
    , host_(host)
{
    connect(&commands_, &UICommands::showSetupChanged, this, &CommandPanels::showSetup);
    connect(&commands_, &UICommands::showDebugChanged, this, &CommandPanels::showDebug);
    // The change signals only report later changes, so flags that are already raised are replayed
    // here.
    if (commands_.showSetup())
        showSetup(true);
    if (commands_.showDebug())
        showDebug(true);
}

void CommandPanels::showSetup(bool shown)
{
    follow(shown, setup_, &UICommands::setShowSetup,
        [this] { return new SetupAssistantDialog(environment_, &host_); });
}

void CommandPanels::showDebug(bool shown)
{
    follow(shown, debug_, &UICommands::setShowDebug,
        [this] { return new DebugLogDialog(log_, &host_); });
}

void CommandPanels::follow(bool shown, QPointer<QDialog>& slot, void (UICommands::*lower)(bool),
    const std::function<QDialog*()>& make)
{
    // However the sheet closes, its flag falls back.
    followSheetFlag(shown, slot, make, this, [this, lower] { (commands_.*lower)(false); });
}

} // namespace velvora
