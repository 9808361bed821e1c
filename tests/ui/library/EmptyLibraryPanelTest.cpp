#include "ui/library/EmptyLibraryPanel.h"

#include "library/LibraryCoordinator.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

bool wholeInView(const QWidget& part)
{
    return part.visibleRegion() == QRegion(part.rect());
}

// With the room for its column the panel shows it whole and nothing scrolls; with less, the
// column keeps the height of its lines and scrolls, so that the buttons can still be reached.
TEST(EmptyLibraryPanel, ScrollsOnlyWhenTheColumnDoesNotFit)
{
    EmptyLibraryPanel panel;
    panel.present(EmptyLibraryPanel::Mode::failed, LibraryCoordinator::libraryReadFailedMessage());
    auto* scroll = panel.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QLabel& description = *panel.description();
    QPushButton& button = *panel.connectButton();
    panel.show();

    panel.resize(470, 400);
    QApplication::processEvents();
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GE(description.height(), description.heightForWidth(description.width()));
    EXPECT_TRUE(wholeInView(description));
    EXPECT_TRUE(wholeInView(button));

    panel.resize(470, 120);
    QApplication::processEvents();
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GE(description.height(), description.heightForWidth(description.width()));
    EXPECT_FALSE(wholeInView(button));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QApplication::processEvents();
    EXPECT_TRUE(wholeInView(button));
}

} // namespace
