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

// A sheet that follows a flag: while `shown` it opens the sheet that `make` builds over its
// parent, window-modal and deleted when it closes (or brings the open one forward); without
// `shown` it closes the open one. `closed` runs however the sheet closes, in `context`.
void followSheetFlag(bool shown, QPointer<QDialog>& slot, const std::function<QDialog*()>& make,
    QObject* context, std::function<void()> closed);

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
    // Lowers the flag when the sheet closes.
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
