#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace velvora {

class DebugLog;
class PythonEnvironment;
class UICommands;

// Shows the setup assistant while `showSetup` is raised and the debug log while `showDebug` is
// raised, each as a window-modal sheet of `host`, and lowers the flag when the sheet closes. A
// flag raised while its sheet is open brings that sheet forward.
class CommandPanels final : public QObject {
    Q_OBJECT

public:
    CommandPanels(
        UICommands& commands, PythonEnvironment& environment, DebugLog& log, QWidget& host);

    [[nodiscard]] QDialog* setupAssistant() const { return setup_; }
    [[nodiscard]] QDialog* debugLog() const { return debug_; }

private:
    void showSetup(bool shown);
    void showDebug(bool shown);
    // Opens the sheet that `make` builds while the flag is raised (or brings the open one
    // forward), closes it when the flag is lowered, and lowers the flag when it closes.
    void follow(bool shown, QPointer<QDialog>& slot, void (UICommands::*lower)(bool),
        const std::function<QDialog*()>& make);

    UICommands& commands_;
    PythonEnvironment& environment_;
    DebugLog& log_;
    QWidget& host_;
    QPointer<QDialog> setup_;
    QPointer<QDialog> debug_;
};

} // namespace velvora
