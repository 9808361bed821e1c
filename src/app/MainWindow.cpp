#include "app/MainWindow.h"

namespace velvora {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Velvora"));
    setMinimumSize(1040, 600);
}

} // namespace velvora
