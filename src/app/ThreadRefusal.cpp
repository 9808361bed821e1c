#include "app/ThreadRefusal.h"

#include "platform/sched/ThreadStart.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace velvora {

void endForRefusedThread(const ThreadRefused& refused, bool window)
{
    const QString message = refused.message();
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    std::fflush(stderr);
    if (window && qobject_cast<QApplication*>(QCoreApplication::instance())
        && QThread::currentThread() == qApp->thread()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Velvora"), message);
        box.addButton(QStringLiteral("Beenden"), QMessageBox::AcceptRole);
        // Under the application's own event loop, which a termination signal quits: a loop of
        // the box's own where the application's runs already, else the application's.
        if (QThread::currentThread()->loopLevel() > 0) {
            box.exec();
        } else {
            QObject::connect(&box, &QMessageBox::finished, qApp, &QCoreApplication::quit);
            box.show();
            QApplication::exec();
        }
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

void connectWindowsToTheDesktop()
{
    // The accessibility bridge, otherwise made with the first widget, connects to the session
    // bus through a thread of Qt's D-Bus module and waits without end for that thread to answer;
    // every later use of D-Bus shares the thread.
    whileQtStartsThreads([] { (void)QAccessible::isActive(); },
        [] { endForRefusedThread(ThreadRefused(QStringLiteral("die Fenster")), false); });
}

int leaveWith(int code)
{
    if (aPoolWasRefusedAThread()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

} // namespace velvora
