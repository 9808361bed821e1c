#pragma once

#include <QObject>
#include <functional>

class QAction;
class QMenuBar;

namespace velvora {

class RootModel;

// The menu bar: "Velvora" (About, the update check, quitting), "Wiedergabe" and "Bibliothek".
// Each command reads the root model when it runs and calls the service on the main thread; the
// panels of the library screen open through the UICommands flags.
class AppMenus final : public QObject {
    Q_OBJECT

public:
    AppMenus(
        QMenuBar& bar, RootModel& root, std::function<void()> openAbout, QObject* parent = nullptr);

    QAction* about = nullptr;
    QAction* checkForUpdates = nullptr;
    QAction* quit = nullptr;
    QAction* faster = nullptr;
    QAction* slower = nullptr;
    QAction* nextTrack = nullptr;
    QAction* addFiles = nullptr;
    QAction* refreshLibrary = nullptr;
    QAction* setUpProcessing = nullptr;
    QAction* findDuplicates = nullptr;
    QAction* cleanUpAppleDuplicates = nullptr;
    QAction* showDebugLog = nullptr;
};

} // namespace velvora
