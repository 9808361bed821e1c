#include "app/Startup.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "app/ThreadRefusal.h"
#include "core/DebugLog.h"
#include "platform/sched/PacedSteps.h"
#include "platform/sched/QtScheduler.h"
#include "platform/sched/ThreadPriority.h"
#include "platform/sched/ThreadStart.h"
#include "platform/sched/WorkPool.h"
#include "platform/system/CodeReadAhead.h"
#include "ui/library/TrackSorting.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QCursor>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>
#include <array>
#include <cstdio>
#include <thread>
#include <utility>

namespace velvora {

namespace {

// The type sizes and weights the window's first paint draws its texts in.
constexpr std::array fontScales{1.0, 0.95, 0.9, 0.85, 0.75};
constexpr std::array fontWeights{QFont::Normal, QFont::DemiBold, QFont::Bold};

// Rasterises the letters of one of the window's fonts into the main thread's glyph cache (the
// cache belongs to the thread that paints, so no worker can fill it), one font per turn.
void warmUpNextFont(std::size_t index)
{
    if (index >= fontScales.size() * fontWeights.size())
        return;
    static const QString letters = QStringLiteral(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÜabcdefghijklmnopqrstuvwxyzäöüß0123456789 .,:;!?-–…()/+%&'\"");
    const QFont font = scaledFont(QGuiApplication::font(), fontScales[index % fontScales.size()],
        fontWeights[index / fontScales.size()]);
    QImage image(QFontMetrics(font).size(Qt::TextSingleLine, letters), QImage::Format_RGB32);
    if (!image.isNull()) {
        QPainter painter(&image);
        painter.setFont(font);
        painter.drawText(image.rect(), Qt::AlignLeft, letters);
    }
    queuePacedStep(qApp, [index] { warmUpNextFont(index + 1); });
}

// Starts paying, on a thread beside the main thread, the one-time costs that the window's first
// parts would otherwise pay on the main thread: the pages of the window's code, asked of the disk
// at once; the font database (fontconfig reads its configuration and caches and matches the
// application's font) and the collation data of the library's sort order. The last two are
// shared between threads behind locks of their own, so the window finds them ready, or waits for
// what is left. The glyphs of the window's fonts belong to the thread that paints: they are
// rasterised in paced steps once the font database is loaded.
//
// The thread runs at the main thread's own level, not on the program's lowered pool: what it
// holds is what the main thread needs next, and on a busy machine a lowered thread holding it
// waits for a processor behind the other programs while the window sleeps on it. That is the font
// database's lock, the pages of the text's code as they come from disk, and the address space's
// lock: reading the map of the code takes it for each page the read fills, and the main thread,
// mapping the plugins it loads, queues behind whoever asked for it first.
std::jthread warmUpBesideTheWindow()
{
    return startThread<std::jthread>(
        QStringLiteral("das Vorwärmen des Fensters"), [font = QGuiApplication::font()] {
            (void)readAheadWindowCode();
            (void)QFontDatabase::families();
            (void)QFontMetrics(font).horizontalAdvance(QStringLiteral("Alle Tracks"));
            // The glyphs only once the database is loaded: the main thread would wait for its lock.
            QMetaObject::invokeMethod(
                qApp, [] { queuePacedStep(qApp, [] { warmUpNextFont(0); }); },
                Qt::QueuedConnection);
            (void)TextSortKeys::makeCollator().sortKey(QStringLiteral("Tango"));
        });
}

// Says in the debug log that the system gave a pool fewer threads than it asked for; without
// any, the pool's work would never run, and the program cannot go on.
void requireSomeThreads(int given, int asked, const QString& purpose, const QString& name)
{
    if (given == 0)
        throw ThreadRefused(purpose);
    if (given < asked)
        DebugLog::shared().log(QStringLiteral(
            "ℹ️ Das System gab nur %1 von %2 %3; Velvora läuft mit ihnen weiter.")
                                   .arg(given)
                                   .arg(asked)
                                   .arg(name));
}

} // namespace

Startup::Startup(Platform platform, Shown shown)
    : shown_(std::move(shown))
{
    const int helpers = raisePainterHelpers();
    const QString painting = QStringLiteral("das Zeichnen des Fensters");
    // Step 0. Without a helper, no window may show: the painter would wait for good on what it
    // hands out.
    if (helpers == 0)
        endForRefusedThread(ThreadRefused(painting), false);
    requireSomeThreads(helpers, QThreadPool::globalInstance()->maxThreadCount(), painting,
        QStringLiteral("Zeichen-Hilfsthreads"));
    requireSomeThreads(workPoolThreads(), workPool().maxThreadCount(),
        QStringLiteral("die Arbeit im Hintergrund"), QStringLiteral("Hintergrund-Threads"));
    icons::warmUpSymbols(pacedSteps());
    try {
        warmUp_ = warmUpBesideTheWindow();
    } catch (const ThreadRefused& refused) {
        // It only pays early what the window would pay later.
        DebugLog::shared().log(
            QStringLiteral("ℹ️ Kein Thread für %1; das Fenster startet ohne.")
                .arg(refused.purpose()));
    }
    // Steps 1 and 2; the root builds the services (step 3) in a later turn and then calls on.
    root_ = std::make_unique<RootModel>(std::move(platform), [this] { buildWindow(); });
    // Both come in later turns, before step 3 or instead of it.
    QObject::connect(root_.get(), &RootModel::databaseBusy, root_.get(),
        [this](const QString& notice) { tellWhileWaiting(notice); });
    QObject::connect(root_.get(), &RootModel::startRefused, root_.get(),
        [this](const QString& reason) { refuse(reason); });
}

void Startup::tellWhileWaiting(const QString& notice)
{
    // No window shows yet: the notice stands alone, and closing it ends the start.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Velvora"), notice);
    box->addButton(QStringLiteral("Beenden"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [] { QCoreApplication::exit(1); });
    waitingNotice_ = box;
    box->show();
}

void Startup::refuse(const QString& reason)
{
    std::fprintf(stderr, "%s\n", reason.toUtf8().constData());
    std::fflush(stderr);
    // The notice of the wait says why it ended, and closing it still ends the start.
    if (!waitingNotice_)
        tellWhileWaiting(reason);
    waitingNotice_->setIcon(QMessageBox::Warning);
    waitingNotice_->setText(reason);
    waitingNotice_->buttons().first()->setText(QStringLiteral("OK"));
}

PacedSteps& pacedSteps()
{
    static QPointer<PacedSteps> instance;
    if (instance.isNull()) {
        QtScheduler& scheduler = QtScheduler::shared();
        instance = new PacedSteps(scheduler, &scheduler);
    }
    return *instance;
}

void queuePacedStep(QObject* context, std::function<void()> step)
{
    pacedSteps().queue(context, std::move(step));
}

std::unique_ptr<QMessageBox> showStartRefusal(const QString& message, bool besideAStart)
{
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::Information, QStringLiteral("Velvora"), message);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->show();
    if (besideAStart) {
        // The other start's notice is centred on the screen under the pointer, as this box was.
        const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            box->move(box->x(), area.top() + area.height() / 16);
        }
    }
    return box;
}

Startup::~Startup() = default;

void Startup::buildWindow()
{
    // Steps 4 and 5, each part and each warm-up of the first paint in a turn of its own.
    window_ = std::make_unique<MainWindow>(*root_, [this] { show(); });
}

void Startup::show()
{
    // Step 6; the window makes its later views (step 7) once it has painted.
    if (waitingNotice_) {
        waitingNotice_->disconnect();
        waitingNotice_->close();
    }
    window_->show();
    root_->windowShown();
    if (shown_)
        shown_(*root_, *window_);
}

} // namespace velvora
