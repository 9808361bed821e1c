#pragma once

#include "app/SavingBeforeQuit.h"
#include "ui/shell/AboutDialog.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

class QSplitter;
class QStackedWidget;

namespace velvora {

class AppMenus;
class RootModel;
class SidebarView;

// The main window: the sidebar beside a detail area that shows the Apple Music browser while
// the sidebar's Apple Music entry is selected, and otherwise the library with the queue beside
// it above the player area (the Apple Music player bar while Apple Music plays, else the
// local player). A playback error opens the alert "Wiedergabe nicht möglich"; its "OK" clears
// the error. When any sheet or alert of the window closes, the window takes the keyboard back, so
// that Space plays and pauses again. Holds no state of its own beyond the windows it opened.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr QSize minimumWindowSize{1040, 600};
    // Room for the table, the queue with its card and the player's columns.
    static constexpr QSize preferredWindowSize{1360, 820};

    // Builds every part before it returns. The program never builds its window this way; the
    // tests and benchmarks that need a whole window at once do.
    explicit MainWindow(RootModel& root, QWidget* parent = nullptr);
    // The program's start (steps 4 and 5 of Startup.h): builds one part per turn of the event
    // loop (the sidebar, the library screen, the queue, the player, the menus), so that the
    // window answers between them, then warms up its first paint in steps of their own, and
    // calls `built` in the turn after the last. A part asked for earlier, or a showing, builds
    // every part still missing at once: nothing ever shows or reaches half a window.
    MainWindow(RootModel& root, std::function<void()> built, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Where the window first opens on a screen whose free area (without panels and docks) is
    // `available`: at its preferred size where that fits, else as large as fits but never below
    // its minimum, centred, with room above for the title bar that a window manager adds.
    [[nodiscard]] static QRect firstGeometry(const QRect& available);

    void setVisible(bool visible) override;

    // Opens the About window, or brings the open one forward.
    void showAbout();

    [[nodiscard]] AppMenus& menus() { return *complete().menus_; }
    [[nodiscard]] SidebarView& sidebar() { return *complete().sidebar_; }
    [[nodiscard]] QStackedWidget& detail() { return *complete().detail_; }
    [[nodiscard]] QWidget& libraryPage() { return *complete().libraryPage_; }
    // Made in steps after the window first paints (the library is what it shows first), or when
    // first asked for.
    [[nodiscard]] QWidget& appleMusicPage();
    [[nodiscard]] QSplitter& librarySplitter() { return *complete().librarySplitter_; }
    [[nodiscard]] QStackedWidget& playerArea() { return *complete().playerArea_; }
    [[nodiscard]] QWidget& localPlayer() { return *complete().localPlayer_; }
    [[nodiscard]] QWidget& appleMusicPlayerBar();
    [[nodiscard]] QMessageBox* playbackAlert() const { return playbackAlert_; }
    [[nodiscard]] QMessageBox* databaseWarning() const { return databaseWarning_; }
    [[nodiscard]] QMessageBox* dataFolderWarning() const { return dataFolderWarning_; }
    [[nodiscard]] AboutDialog* aboutWindow() const { return about_; }

    // Asked before the window closes, however the program is quit.
    [[nodiscard]] SavingBeforeQuit& savingBeforeQuit() { return *savingBeforeQuit_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    using Part = void (MainWindow::*)();

    // The window with every part built.
    MainWindow& complete();
    void buildNextPart();
    void buildFrame();
    void buildSidebar();
    void buildLibraryScreen();
    void buildQueue();
    void buildPlayer();
    void buildMenus();
    // What the first showing costs only the first time, paid while the window is hidden.
    void warmUpFirstPaint(std::size_t step);
    // The window placed where it first shows, its buffer made and written once.
    void warmUpBuffer();
    // Draws a part of the hidden window into an image that is thrown away.
    void drawOnce(QWidget& part);
    void buildHiddenViews();
    void takeKeyboardBack();
    void followSelection();
    void followActivePlayer();
    void followPlaybackError();
    // The alerts about where the library lies and whether it opened, once per start.
    void warnAtStart();
    void warnAboutDatabase();

    RootModel& root_;
    // The parts still to build, in their order, and who waits for the last.
    std::vector<Part> parts_;
    std::function<void()> built_;
    QSplitter* split_ = nullptr;
    SidebarView* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QWidget* libraryPage_ = nullptr;
    QWidget* appleMusicPage_ = nullptr;
    QSplitter* librarySplitter_ = nullptr;
    QStackedWidget* playerArea_ = nullptr;
    QWidget* localPlayer_ = nullptr;
    QWidget* applePlayer_ = nullptr;
    std::unique_ptr<AppMenus> menus_;
    QPointer<QMessageBox> playbackAlert_;
    QPointer<QMessageBox> databaseWarning_;
    QPointer<QMessageBox> dataFolderWarning_;
    QPointer<AboutDialog> about_;
    SavingBeforeQuit* savingBeforeQuit_ = nullptr;
    bool placed_ = false;
    bool hiddenViewsQueued_ = false;
};

} // namespace velvora
