// Runs the tests inside a Qt application object, so that timers, queued calls and
// (for widget tests) widgets work as in the program.
#include <gtest/gtest.h>

#ifdef VELVORA_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VELVORA_TEST_GUI
    // Widget tests never need a display, also when CTest lists them before running them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
