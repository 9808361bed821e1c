#pragma once

#include "processing/PythonEnvironment.h"
#include "ui/shell/OncePerTurn.h"

#include <QDialog>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace velvora {

class BusyIndicator;
class LogTextView;

// The sheet in which the user sets up stem processing: what will be installed, the Python
// environment's status, a warning when no base interpreter exists, the setup button and the
// setup's live log. It keeps no state of its own; everything comes from the environment.
class SetupAssistantDialog final : public QDialog {
    Q_OBJECT

public:
    // What leads the status row.
    enum class StatusMark { busy, notSetUp, ready };

    struct State {
        PythonEnvironment::Status status = PythonEnvironment::Status::unknown;
        bool hasBasePython = false;
        QString statusReason;
    };

    struct Content {
        StatusMark statusMark = StatusMark::busy;
        QString statusText;
        QString buttonText;
        bool buttonEnabled = false;
        bool buttonBusy = false;
        bool warningShown = false;
    };

    [[nodiscard]] static Content content(const State& state);

    explicit SetupAssistantDialog(PythonEnvironment& environment, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QHBoxLayout* buildStatusRow();
    QWidget* buildWarning();
    QHBoxLayout* buildButtonRow();
    void connectEnvironment();
    void scheduleRefresh(bool logChanged);
    void refresh();
    void startSetup();

    PythonEnvironment& environment_;
    BusyIndicator* statusIndicator_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* warning_ = nullptr;
    LogTextView* log_ = nullptr;
    QPushButton* setupButton_ = nullptr;
    BusyIndicator* setupButtonIndicator_ = nullptr;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
    bool logChanged_ = false;
};

} // namespace velvora
