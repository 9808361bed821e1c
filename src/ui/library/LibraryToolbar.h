#pragma once

#include <QToolBar>

class QAction;

namespace velvora {

class LibraryCoordinator;
class PythonEnvironment;
class UICommands;

// The library's six tool bar buttons: add files, set up stem processing, debug log, About, find
// duplicates and the Apple Music clean-up. They only raise a panel's flag or ask the library for
// a proposal; the panels themselves follow those. Always enabled; the second button's symbol
// follows the Python environment's status.
class LibraryToolbar final : public QToolBar {
    Q_OBJECT

public:
    LibraryToolbar(LibraryCoordinator& library, PythonEnvironment& python, UICommands& ui,
        QWidget* parent = nullptr);

    [[nodiscard]] QAction* addFilesAction() const noexcept { return addFiles_; }
    [[nodiscard]] QAction* stemSetupAction() const noexcept { return stemSetup_; }
    [[nodiscard]] QAction* debugLogAction() const noexcept { return debugLog_; }
    [[nodiscard]] QAction* aboutAction() const noexcept { return about_; }
    [[nodiscard]] QAction* duplicatesAction() const noexcept { return duplicates_; }
    [[nodiscard]] QAction* appleCleanupAction() const noexcept { return appleCleanup_; }
    // The symbol name the second button shows.
    [[nodiscard]] QString stemSetupSymbol() const;

signals:
    void aboutRequested();

private:
    void updateStemSetupIcon();

    PythonEnvironment& python_;
    QAction* addFiles_ = nullptr;
    QAction* stemSetup_ = nullptr;
    QAction* debugLog_ = nullptr;
    QAction* about_ = nullptr;
    QAction* duplicates_ = nullptr;
    QAction* appleCleanup_ = nullptr;
};

} // namespace velvora
