#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "platform/system/QuitOnSignal.h"
#include "processing/ProcessRunner.h"
#include "ui/shell/Icons.h"
#include "ui/shell/QtTranslations.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char** argv)
{
    // Before anything else, while the program is small: the watcher is a copy of it.
    velvora::ProcessRunner::startWatcher();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velvora"));
    QApplication::setApplicationVersion(QStringLiteral(VELVORA_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("velvora.app"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velvora"));
    velvora::installQtGermanTranslations(app);

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Musikplayer für Tanzlehrer"));
    options.addHelpOption();
    options.addVersionOption();
    const QCommandLineOption simulatedAppleMusic(QStringLiteral("simulated-apple-music"),
        QStringLiteral("Apple Music mit einem eingebauten Vorführkatalog simulieren."));
    options.addOption(simulatedAppleMusic);
    options.process(app);
    velvora::quitOnTerminationSignals();

    velvora::icons::install();
    QApplication::setWindowIcon(velvora::icons::applicationIcon());

    velvora::Platform platform;
    if (options.isSet(simulatedAppleMusic))
        platform.appleMusic = velvora::Platform::AppleMusic::simulated;
    velvora::RootModel root(std::move(platform));

    velvora::MainWindow window(root);
    window.show();
    return QApplication::exec();
}
