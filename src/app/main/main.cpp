#include "app/RootModel.h"
#include "app/Startup.h"
#include "app/ThreadRefusal.h"
#include "platform/sched/ThreadStart.h"
#include "platform/system/QuitOnSignal.h"
#include "ui/shell/Icons.h"
#include "ui/shell/QtTranslations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>
#include <memory>

namespace {

// Says why the program cannot work on its data folder (another program already does, something
// stands in the lock file's place, or the lock cannot be taken), on the terminal and in a window,
// and returns the exit code once the user has read it. `besideAStart`: see showStartRefusal().
int refuseStart(const QString& message, bool besideAStart = false)
{
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    std::fflush(stderr);
    // Shown under the application's own event loop, so that a termination signal ends it too.
    const auto box = velvora::showStartRefusal(message, besideAStart);
    QApplication::exec();
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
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
    velvora::connectWindowsToTheDesktop();

    velvora::icons::install();
    QApplication::setWindowIcon(velvora::icons::applicationIcon());

    velvora::Platform platform;
    if (options.isSet(simulatedAppleMusic))
        platform.appleMusic = velvora::Platform::AppleMusic::simulated;
    // The start's steps, in their order, and when the window can first be pressed: app/Startup.h.
    std::unique_ptr<velvora::Startup> start;
    try {
        start = std::make_unique<velvora::Startup>(std::move(platform));
    } catch (const velvora::DataFolderLock::Held& held) {
        return velvora::leaveWith(refuseStart(QString::fromUtf8(held.what()), held.opening()));
    } catch (const velvora::DataFolderLock::Blocked& blocked) {
        return velvora::leaveWith(refuseStart(QString::fromUtf8(blocked.what())));
    } catch (const velvora::DataFolderLock::Unavailable& unavailable) {
        return velvora::leaveWith(refuseStart(QString::fromUtf8(unavailable.what())));
    } catch (const velvora::ThreadRefused& refused) {
        velvora::endForRefusedThread(refused);
    }
    const int code = QApplication::exec();
    start.reset();
    return velvora::leaveWith(code);
}
