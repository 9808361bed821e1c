/*
 * Each setter compares before it stores, so its signal fires only on a real change, and raising a
 * raised flag or lowering a lowered one emits nothing.
 */
#include "ui/shell/UICommands.h"

namespace velvora {

UICommands::UICommands(QObject* parent)
    : QObject(parent)
{
}

void UICommands::setShowSetup(bool shown)
{
    if (showSetup_ == shown)
        return;
    showSetup_ = shown;
    emit showSetupChanged(shown);
}

void UICommands::setShowDebug(bool shown)
{
    if (showDebug_ == shown)
        return;
    showDebug_ = shown;
    emit showDebugChanged(shown);
}

void UICommands::setShowImporter(bool shown)
{
    if (showImporter_ == shown)
        return;
    showImporter_ = shown;
    emit showImporterChanged(shown);
}

} // namespace velvora
