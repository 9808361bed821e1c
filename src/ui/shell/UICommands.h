#pragma once

#include <QObject>

namespace velvora {

// The three panel flags through which menu commands open panels of the library screen: a menu
// command or a button raises a flag, the library screen shows the panel while it is raised and
// lowers it when the panel closes. A flag notifies only when it really changes, so raising a
// raised flag does nothing.
class UICommands final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showSetup READ showSetup WRITE setShowSetup NOTIFY showSetupChanged)
    Q_PROPERTY(bool showDebug READ showDebug WRITE setShowDebug NOTIFY showDebugChanged)
    Q_PROPERTY(bool showImporter READ showImporter WRITE setShowImporter NOTIFY showImporterChanged)

public:
    explicit UICommands(QObject* parent = nullptr);

    [[nodiscard]] bool showSetup() const noexcept { return showSetup_; }
    void setShowSetup(bool shown);
    [[nodiscard]] bool showDebug() const noexcept { return showDebug_; }
    void setShowDebug(bool shown);
    [[nodiscard]] bool showImporter() const noexcept { return showImporter_; }
    void setShowImporter(bool shown);

signals:
    void showSetupChanged(bool shown);
    void showDebugChanged(bool shown);
    void showImporterChanged(bool shown);

private:
    bool showSetup_ = false;
    bool showDebug_ = false;
    bool showImporter_ = false;
};

} // namespace velvora
