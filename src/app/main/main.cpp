#include "app/MainWindow.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velvora"));
    QApplication::setOrganizationDomain(QStringLiteral("velvora.app"));

    velvora::MainWindow window;
    window.show();
    return QApplication::exec();
}
