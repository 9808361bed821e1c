#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QDialog>

namespace velvora {

class DebugLog;
class LogTextView;

// The sheet that shows the in-app debug log, follows new lines while it is open, and copies or
// empties the log. It keeps no state of its own; the log is the shared one.
class DebugLogDialog final : public QDialog {
    Q_OBJECT

public:
    explicit DebugLogDialog(DebugLog& log, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleFollow();
    void follow();

    DebugLog& log_;
    LogTextView* view_ = nullptr;
    OncePerTurn followTurn_{this, [this] { follow(); }};
};

} // namespace velvora
