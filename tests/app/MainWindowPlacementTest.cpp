#include "app/MainWindow.h"
#include "app/RootModelFixture.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// Free areas of screens as desktops leave them: panels at the top, at the bottom, at the side,
// a second monitor, and a screen too small for the window's minimum.
TEST(MainWindowFirstGeometry, FitsTheFreeAreaOfTheScreen)
{
    const QSize preferred = MainWindow::preferredWindowSize;
    const QSize minimum = MainWindow::minimumWindowSize;
    struct Case {
        QRect available;
        bool roomForPreferred;
    };
    const Case cases[] = {
        {{0, 28, 1366, 740}, false},
        {{0, 0, 1366, 728}, false},
        {{0, 0, 1280, 720}, false},
        {{70, 0, 1296, 768}, false},
        {{1920, 0, 1366, 768}, false},
        {{0, 32, 1920, 1048}, true},
        {{0, 0, 2560, 1440}, true},
    };
    for (const Case& c : cases) {
        const QRect available = c.available;
        SCOPED_TRACE(QStringLiteral("%1,%2 %3x%4")
                         .arg(available.x())
                         .arg(available.y())
                         .arg(available.width())
                         .arg(available.height())
                         .toStdString());
        const QRect window = MainWindow::firstGeometry(available);
        EXPECT_TRUE(available.contains(window));
        EXPECT_GE(window.top() - available.top(), 30) << "room for a title bar";
        EXPECT_GE(window.width(), minimum.width());
        EXPECT_GE(window.height(), minimum.height());
        EXPECT_LE(window.width(), preferred.width());
        EXPECT_LE(window.height(), preferred.height());
        EXPECT_LE(
            std::abs((window.left() - available.left()) - (available.right() - window.right())), 1)
            << "centred";
        if (c.roomForPreferred) {
            EXPECT_EQ(window.size(), preferred);
        } else {
            EXPECT_GE(window.height(), available.height() - 60) << "uses the height there is";
        }
    }

    // Smaller than the minimum: the minimum, with the title bar on the screen.
    const QRect small(0, 0, 1024, 576);
    const QRect window = MainWindow::firstGeometry(small);
    EXPECT_EQ(window.size(), minimum);
    EXPECT_TRUE(small.contains(window.topLeft() - QPoint(0, 30)));
}

class MainWindowPlacementTest : public test::RootModelFixture { };

// On each screen of the offscreen platform's configuration beside this file, the window opens
// wholly on the screen, and every button of the player bar (transport, tempo) is in view.
TEST_F(MainWindowPlacementTest, TheFirstWindowAndItsPlayerBarFitTheScreen)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    QStringList names;
    for (const QScreen* screen : screens)
        names << screen->name();
    names.sort();
    ASSERT_EQ(names, (QStringList{"1280x720", "1366x768", "1920x1080"}))
        << "run with QT_QPA_PLATFORM=offscreen:configfile=" << VELVORA_SOURCE_DIR
        << "/tests/app/screens.json";

    RootModel& root = start();
    for (QScreen* screen : screens) {
        SCOPED_TRACE(screen->name().toStdString());
        const QRect available = screen->availableGeometry();
        MainWindow window(root);
        // Where a window manager would open it: on that screen, before it is placed there.
        window.setScreen(screen);
        window.move(available.topLeft());
        window.show();
        settle();
        ASSERT_EQ(window.screen(), screen);
        EXPECT_TRUE(available.contains(window.frameGeometry()))
            << window.frameGeometry().width() << "x" << window.frameGeometry().height() << " at "
            << window.frameGeometry().x() << "," << window.frameGeometry().y();

        QWidget& player = window.localPlayer();
        ASSERT_TRUE(player.isVisible());
        const QList<QAbstractButton*> buttons = player.findChildren<QAbstractButton*>();
        int shown = 0;
        for (const QAbstractButton* button : buttons) {
            if (!button->isVisible())
                continue;
            ++shown;
            SCOPED_TRACE((button->objectName() + u' ' + button->text() + u' ' + button->toolTip())
                             .toStdString());
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            EXPECT_TRUE(available.contains(onScreen))
                << "at " << onScreen.x() << "," << onScreen.y();
            EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "cut by the window";
        }
        EXPECT_GE(shown, 5) << "transport and tempo buttons";
        if (available.height() >= 1000) {
            EXPECT_EQ(window.size(), MainWindow::preferredWindowSize);
        }
    }
}

} // namespace
