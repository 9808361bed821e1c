// The program's start as main() runs it: the root, then the window, shown once whole.
#include "app/Startup.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "app/RootModelFixture.h"
#include "core/DataFolderLock.h"
#include "support/EventLoop.h"
#include "ui/library/LibraryView.h"
#include "ui/player/PlayerView.h"
#include "ui/player/QueueView.h"
#include "ui/shell/SidebarView.h"

#include <QMenuBar>
#include <gtest/gtest.h>
#include <memory>

namespace velvora {
namespace {

class StartupTest : public test::RootModelFixture { };

TEST_F(StartupTest, TheWindowComesAfterTheServicesAndIsShownWholeOnce)
{
    int shown = 0;
    bool wholeWhenShown = false;
    Startup start(platformOnFakes(), [&](RootModel& root, MainWindow& window) {
        ++shown;
        wholeWhenShown = window.isVisible() && &root == &start.root()
            && window.findChild<SidebarView*>() && window.findChild<LibraryView*>()
            && window.findChild<QueueView*>() && window.findChild<PlayerView*>()
            && !window.menuBar()->actions().isEmpty();
    });
    // Returned with the lock taken and the workers going; the window waits for the services.
    EXPECT_EQ(start.window(), nullptr);
    EXPECT_EQ(shown, 0);

    ASSERT_TRUE(test::runUntil([&] { return shown > 0; }));
    EXPECT_TRUE(wholeWhenShown);
    ASSERT_NE(start.window(), nullptr);
    EXPECT_TRUE(start.window()->isVisible());
    settle();
    EXPECT_EQ(shown, 1);
}

TEST_F(StartupTest, AStartOnAFolderAnotherProgramWorksOnStopsAtTheLockAndMakesNoWindow)
{
    const DataFolderLock other;
    int shown = 0;
    EXPECT_THROW(Startup(platformOnFakes(), [&](RootModel&, MainWindow&) { ++shown; }),
        DataFolderLock::Held);
    settle();
    EXPECT_EQ(shown, 0);
}

} // namespace
} // namespace velvora
