#include "ui/shell/CommandPanels.h"

#include "ui/shell/DebugLogDialog.h"
#include "ui/shell/SetupAssistantDialog.h"
#include "ui/shell/UICommands.h"

namespace velvora {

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
    if (commands_.showSetup())
        showSetup(true);
    if (commands_.showDebug())
        showDebug(true);
}

void CommandPanels::showSetup(bool shown)
{
    if (!shown) {
        if (setup_)
            setup_->close();
        return;
    }
    if (setup_) {
        setup_->raise();
        return;
    }
    present(new SetupAssistantDialog(environment_, &host_), setup_, &UICommands::setShowSetup);
}

void CommandPanels::showDebug(bool shown)
{
    if (!shown) {
        if (debug_)
            debug_->close();
        return;
    }
    if (debug_) {
        debug_->raise();
        return;
    }
    present(new DebugLogDialog(log_, &host_), debug_, &UICommands::setShowDebug);
}

void CommandPanels::present(
    QDialog* sheet, QPointer<QDialog>& slot, void (UICommands::*lower)(bool))
{
    slot = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this, lower] { (commands_.*lower)(false); });
    sheet->open();
}

} // namespace velvora
