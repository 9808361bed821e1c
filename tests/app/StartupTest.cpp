// The program's start as main() runs it: the root, then the window, shown once whole.
#include "app/Startup.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "app/RootModelFixture.h"
#include "core/DataFolderLock.h"
#include "core/Database.h"
#include "support/EventLoop.h"
#include "support/OtherConnection.h"
#include "ui/library/LibraryView.h"
#include "ui/player/PlayerView.h"
#include "ui/player/QueueView.h"
#include "ui/shell/SidebarView.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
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

// A second start while the first still waits for a library that another program holds is told
// that the first is still opening it, in a box that leaves the first's notice in view; once the
// first's window shows, it is told to use that window.
TEST_F(StartupTest, ASecondStartWhileTheFirstWaitsIsToldSoBesideTheFirstsNotice)
{
    start();
    settle();
    root_.reset();
    auto other = std::make_unique<test::OtherConnection>(Database::defaultPath());
    other->exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    other->exec(QStringLiteral("BEGIN EXCLUSIVE"));
    int shown = 0;
    Startup first(platformOnFakes(), [&](RootModel&, MainWindow&) { ++shown; });
    QMessageBox* notice = nullptr;
    ASSERT_TRUE(test::runUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                notice = box;
        }
        return notice != nullptr;
    }));
    const auto secondIsTold = [] {
        try {
            DataFolderLock second;
            return QString();
        } catch (const DataFolderLock::Held& held) {
            return QString::fromUtf8(held.what());
        }
    };
    EXPECT_EQ(secondIsTold(), DataFolderLock::openingMessage);
    const auto refusal = showStartRefusal(DataFolderLock::openingMessage, true);
    EXPECT_TRUE(refusal->isVisible());
    EXPECT_FALSE(refusal->frameGeometry().intersects(notice->frameGeometry()))
        << "the second start's box covers the first's notice";

    other.reset();
    ASSERT_TRUE(test::runUntil([&] { return shown > 0; }));
    EXPECT_EQ(secondIsTold(), DataFolderLock::heldMessage);
}

} // namespace
} // namespace velvora
