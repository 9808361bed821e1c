#include "app/MainWindow.h"

#include "app/AppMenus.h"
#include "app/RootModel.h"
#include "app/Screens.h"
#include "app/Startup.h"
#include "applemusic/AppleMusicController.h"
#include "core/LibraryFolders.h"
#include "library/LibraryCoordinator.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/shell/AboutDialog.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/SidebarView.h"

#include <QApplication>
#include <QBackingStore>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QMenuBar>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <utility>

namespace velvora {

namespace {

constexpr int kSidebarWidth = 220;

// The decoration a window manager puts around the window is only known once the window is on
// screen; this leaves room for a usual title bar and border, so that the first frame fits too.
constexpr QMargins kDecorationAllowance{4, 40, 4, 4};

} // namespace

MainWindow::MainWindow(RootModel& root, QWidget* parent)
    : MainWindow(root, nullptr, parent)
{
    complete();
}

MainWindow::MainWindow(RootModel& root, std::function<void()> built, QWidget* parent)
    : QMainWindow(parent)
    , root_(root)
    , parts_{&MainWindow::buildSidebar, &MainWindow::buildLibraryScreen, &MainWindow::buildQueue,
          &MainWindow::buildPlayer, &MainWindow::buildMenus}
    , built_(std::move(built))
    , savingBeforeQuit_(new SavingBeforeQuit(root, *this))
{
    setWindowTitle(QStringLiteral("Velvora"));
    setMinimumSize(minimumWindowSize);
    buildFrame();
    queuePacedStep(this, [this] { buildNextPart(); });
}

MainWindow& MainWindow::complete()
{
    while (!parts_.empty())
        buildNextPart();
    return *this;
}

void MainWindow::buildNextPart()
{
    if (parts_.empty())
        return;
    const Part part = parts_.front();
    parts_.erase(parts_.begin());
    (this->*part)();
    if (!parts_.empty()) {
        queuePacedStep(this, [this] { buildNextPart(); });
        return;
    }
    if (built_)
        queuePacedStep(this, [this] { warmUpFirstPaint(0); });
}

void MainWindow::warmUpFirstPaint(std::size_t step)
{
    // The first showing paints the whole window in one go. What that costs only the first time
    // (the window's buffer, the symbols, glyphs and style pieces at the sizes they show in) is
    // paid here instead, while the window is hidden: one part of the window drawn into an image
    // per step.
    const std::array<QWidget*, 5> parts{sidebar_, librarySplitter_->widget(0),
        librarySplitter_->widget(1), localPlayer_, menuBar()};
    if (!isVisible()) {
        if (step == 0)
            warmUpBuffer();
        else
            drawOnce(*parts[step - 1]);
        if (step < parts.size()) {
            queuePacedStep(this, [this, step] { warmUpFirstPaint(step + 1); });
            return;
        }
    }
    // Told in a turn of its own, never inside the call that asked for a part.
    if (auto built = std::exchange(built_, nullptr))
        queuePacedStep(this, std::move(built));
}

void MainWindow::warmUpBuffer()
{
    if (const QScreen* screen = this->screen())
        setGeometry(firstGeometry(screen->availableGeometry()));
    layout()->activate();
    (void)winId(); // the native window and its buffer, not shown yet
    if (QBackingStore* store = backingStore()) {
        const QRect area(QPoint(), size());
        store->resize(area.size());
        store->beginPaint(area);
        if (QPaintDevice* buffer = store->paintDevice())
            QPainter(buffer).fillRect(area, palette().window());
        store->endPaint();
    }
}

void MainWindow::drawOnce(QWidget& part)
{
    const qreal ratio = devicePixelRatio();
    QImage image(part.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    if (!image.isNull()) {
        image.setDevicePixelRatio(ratio);
        part.render(&image);
    }
}

void MainWindow::buildFrame()
{
    // The containers are cheap and hold each part's place, so the parts may come in any turn.
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    detail_ = new QStackedWidget(split_);
    split_->addWidget(detail_);
    split_->setStretchFactor(0, 1);
    setCentralWidget(split_);

    libraryPage_ = new QWidget(detail_);
    auto* layout = new QVBoxLayout(libraryPage_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    librarySplitter_ = new QSplitter(Qt::Horizontal, libraryPage_);
    librarySplitter_->setChildrenCollapsible(false);
    layout->addWidget(librarySplitter_, 1);
    auto* divider = new QFrame(libraryPage_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    playerArea_ = new QStackedWidget(libraryPage_);
    playerArea_->setFixedHeight(sizes::playerAreaHeight);
    layout->addWidget(playerArea_);
    detail_->addWidget(libraryPage_);
}

void MainWindow::buildSidebar()
{
    sidebar_ = new SidebarView(root_.library(), root_.appleMusic(), split_);
    configureSidebar(*sidebar_, root_);
    split_->insertWidget(0, sidebar_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({kSidebarWidth, minimumWindowSize.width() - kSidebarWidth});
}

void MainWindow::buildLibraryScreen()
{
    QWidget* library = makeLibraryScreen(root_, librarySplitter_);
    library->setMinimumWidth(sizes::mainColumnMinWidth);
    librarySplitter_->insertWidget(0, library);
    librarySplitter_->setStretchFactor(0, 1);
}

void MainWindow::buildQueue()
{
    QWidget* queue = makeQueueView(root_, librarySplitter_);
    queue->setMinimumWidth(sizes::queueMinWidth);
    queue->setMaximumWidth(sizes::queueMaxWidth);
    librarySplitter_->addWidget(queue);
    librarySplitter_->setStretchFactor(1, 0);
    librarySplitter_->setSizes({sizes::mainColumnMinWidth * 2, sizes::queueIdealWidth});
}

void MainWindow::buildPlayer()
{
    localPlayer_ = makePlayerView(root_, playerArea_);
    playerArea_->addWidget(localPlayer_);
}

void MainWindow::buildMenus()
{
    menus_ = std::make_unique<AppMenus>(*menuBar(), root_, [this] { showAbout(); });

    connect(&root_.library(), &LibraryCoordinator::selectionChanged, this,
        &MainWindow::followSelection);
    connect(
        &root_.appleMusic(), &AppleMusicController::changed, this, &MainWindow::followActivePlayer);
    connect(&root_.playback(), &PlaybackCoordinator::playbackErrorChanged, this,
        &MainWindow::followPlaybackError);
    followSelection();
    followActivePlayer();
    followPlaybackError();
    QTimer::singleShot(0, this, &MainWindow::warnAtStart);
    // Sheets and alerts are opened by many views, each with a parent inside this window.
    qApp->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A quit of the event loop (the menu's, a termination signal's) is held like a close.
    if (event->type() == QEvent::Quit && watched == qApp && !savingBeforeQuit_->mayClose()) {
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::Hide && watched != this) {
        const auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow() && dialog->parentWidget()
            && dialog->parentWidget()->window() == this)
            QTimer::singleShot(0, this, &MainWindow::takeKeyboardBack);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing the window quits the program: a refusal here holds the quit until the waiting
    // changes are stored.
    if (!savingBeforeQuit_->mayClose()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::takeKeyboardBack()
{
    // Without a window manager nobody hands the keyboard back when a sheet closes, and Space
    // would reach no window. Another open sheet or window of the program keeps it.
    if (!isVisible() || QApplication::activeModalWidget())
        return;
    const QWidget* active = QApplication::activeWindow();
    if (active && active != this && active->isVisible())
        return;
    activateWindow();
    if (!focusWidget() || !focusWidget()->isVisible())
        setFocus(Qt::OtherFocusReason);
}

MainWindow::~MainWindow() = default;

QRect MainWindow::firstGeometry(const QRect& available)
{
    const QRect room = available.marginsRemoved(kDecorationAllowance);
    QRect geometry(
        QPoint(), preferredWindowSize.boundedTo(room.size()).expandedTo(minimumWindowSize));
    geometry.moveCenter(room.center());
    // On a screen smaller than the minimum the title bar must stay reachable.
    geometry.moveTopLeft(
        {std::max(geometry.left(), room.left()), std::max(geometry.top(), room.top())});
    return geometry;
}

void MainWindow::showEvent(QShowEvent* event)
{
    // Placed at the first showing, not at construction: only then is the screen known that the
    // window opens on. Later showings keep what the user made of the window.
    if (!placed_ && !event->spontaneous()) {
        placed_ = true;
        if (const QScreen* screen = this->screen())
            setGeometry(firstGeometry(screen->availableGeometry()));
    }
    QMainWindow::showEvent(event);
}

void MainWindow::setVisible(bool visible)
{
    if (visible)
        complete();
    QMainWindow::setVisible(visible);
}

void MainWindow::paintEvent(QPaintEvent* event)
{
    QMainWindow::paintEvent(event);
    // The views that do not show yet are made once the window has painted what does: a timer
    // that the showing starts may fire before the first paint, and would add to it.
    if (!hiddenViewsQueued_) {
        hiddenViewsQueued_ = true;
        queuePacedStep(this, [this] { buildHiddenViews(); });
    }
}

QWidget& MainWindow::appleMusicPage()
{
    if (!appleMusicPage_) {
        appleMusicPage_ = makeAppleMusicView(root_, detail_);
        detail_->addWidget(appleMusicPage_);
    }
    return *appleMusicPage_;
}

QWidget& MainWindow::appleMusicPlayerBar()
{
    if (!applePlayer_) {
        applePlayer_ = makeAppleMusicPlayerBar(root_, playerArea_);
        playerArea_->addWidget(applePlayer_);
    }
    return *applePlayer_;
}

void MainWindow::buildHiddenViews()
{
    // One view per turn, so that the window answers between them.
    if (!appleMusicPage_) {
        (void)appleMusicPage();
        queuePacedStep(this, [this] { buildHiddenViews(); });
        return;
    }
    (void)appleMusicPlayerBar();
}

void MainWindow::followSelection()
{
    const bool appleMusic
        = root_.library().selection().kind == LibraryCoordinator::Selection::Kind::appleMusic;
    detail_->setCurrentWidget(appleMusic ? &appleMusicPage() : libraryPage_);
}

void MainWindow::followActivePlayer()
{
    playerArea_->setCurrentWidget(
        root_.appleMusic().isActive() ? &appleMusicPlayerBar() : localPlayer_);
}

void MainWindow::followPlaybackError()
{
    const std::optional<QString>& error = root_.playback().playbackError();
    if (!error) {
        if (playbackAlert_)
            playbackAlert_->close();
        return;
    }
    if (playbackAlert_) {
        playbackAlert_->setInformativeText(*error);
        return;
    }
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Wiedergabe nicht möglich"),
        QStringLiteral("Wiedergabe nicht möglich"), QMessageBox::NoButton, this);
    alert->setInformativeText(*error);
    alert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::finished, this, [this] {
        playbackAlert_ = nullptr;
        root_.playback().setPlaybackError(std::nullopt);
    });
    playbackAlert_ = alert;
    alert->open();
}

void MainWindow::warnAtStart()
{
    // One alert at a time: where the library lies first, then whether it opened there.
    const auto then = [this] {
        if (root_.databaseFailure())
            warnAboutDatabase();
    };
    const std::optional<QString> notice = LibraryFolders::fallbackNotice();
    if (!notice) {
        then();
        return;
    }
    const QString title = QStringLiteral("Bibliothek im temporären Ordner");
    auto* warning
        = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    warning->setInformativeText(*notice);
    warning->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    warning->setAttribute(Qt::WA_DeleteOnClose);
    warning->setWindowModality(Qt::WindowModal);
    connect(warning, &QMessageBox::finished, this, then);
    dataFolderWarning_ = warning;
    warning->open();
}

void MainWindow::warnAboutDatabase()
{
    // The title stands in the text too: without a window manager's title bar it is not seen.
    const QString title = QStringLiteral("Bibliothek nicht geöffnet");
    auto* warning
        = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    warning->setInformativeText(
        QStringLiteral("Die Bibliothek konnte nicht geöffnet werden. Velvora arbeitet in dieser "
                       "Sitzung mit einer leeren Bibliothek. Änderungen werden nicht "
                       "gespeichert.\n\n")
        + root_.databaseFailure().value_or(QString()));
    warning->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    warning->setAttribute(Qt::WA_DeleteOnClose);
    warning->setWindowModality(Qt::WindowModal);
    databaseWarning_ = warning;
    warning->open();
}

void MainWindow::showAbout()
{
    if (about_) {
        about_->show();
        about_->raise();
        about_->activateWindow();
        return;
    }
    about_ = new AboutDialog(this);
    about_->setAttribute(Qt::WA_DeleteOnClose);
    about_->show();
}

} // namespace velvora
