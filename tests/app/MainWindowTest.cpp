#include "app/MainWindow.h"

#include "app/AppMenus.h"
#include "app/RootModelFixture.h"
#include "applemusic/AppleMusicController.h"
#include "core/Database.h"
#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "platform/audio/OfflineOutput.h"
#include "platform/system/QuitOnSignal.h"
#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/OtherConnection.h"
#include "ui/applemusic/AppleMusicPlayerBar.h"
#include "ui/applemusic/AppleMusicView.h"
#include "ui/library/EmptyLibraryPanel.h"
#include "ui/library/LibraryHeaderBar.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryView.h"
#include "ui/player/PlayerView.h"
#include "ui/player/QueueModel.h"
#include "ui/player/QueueView.h"
#include "ui/shell/AboutDialog.h"
#include "ui/shell/CommandPanels.h"
#include "ui/shell/Icons.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/SidebarView.h"
#include "ui/shell/UICommands.h"

#include <QAction>
#include <QApplication>
#include <QBackingStore>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

using namespace velvora;

namespace {

// An updater whose permission the test sets.
class SwitchableUpdater final : public Updater {
public:
    [[nodiscard]] bool canCheckForUpdates() const override { return allowed; }
    void checkForUpdates() override { ++checks; }
    void allow(bool value)
    {
        allowed = value;
        emit canCheckForUpdatesChanged(value);
    }
    bool allowed = true;
    int checks = 0;
};

class MainWindowTest : public test::RootModelFixture {
protected:
    MainWindow& open()
    {
        window_ = std::make_unique<MainWindow>(root_ ? *root_ : start());
        window_->show();
        settle();
        return *window_;
    }

    void TearDown() override { window_.reset(); }

    // Presses "Sofort beenden" in the saving notice; false when it has no such button.
    static bool quitAtOnceFrom(QMessageBox& notice)
    {
        for (QAbstractButton* button : notice.buttons()) {
            if (button->text() == QStringLiteral("Sofort beenden")) {
                button->click();
                return true;
            }
        }
        return false;
    }

    // The saving notice once it shows, at the moment it shows.
    QMessageBox* savingNotice(MainWindow& window)
    {
        clock_.advance(SavingBeforeQuit::noticeDelay + SavingBeforeQuit::lookInterval);
        return window.savingBeforeQuit().notice();
    }

    // Lets the library's read in the background finish and the screen follow it.
    void awaitLibraryRead()
    {
        for (int i = 0;
             i < 250 && root_->library().state().kind != LibraryCoordinator::State::Kind::loaded
             && root_->library().state().kind != LibraryCoordinator::State::Kind::failed;
             ++i)
            QTest::qWait(20);
        settle();
    }

    // A sorted playlist with one marked track, so that the header bar shows every control it has.
    LibraryHeaderBar& showEveryHeaderBarControl(MainWindow& window)
    {
        auto* view = window.libraryPage().findChild<LibraryView*>();
        EXPECT_NE(view, nullptr);
        const std::optional<Playlist> playlist
            = root_->library().createPlaylist(QStringLiteral("Salsa"));
        EXPECT_TRUE(playlist);
        const Track track = root_->trackRepository().save(localTrack(QStringLiteral("Cha-Cha")));
        root_->library().addImportedTrack(track);
        const QFuture<void> added = root_->library().addTrackToPlaylist(track, playlist->id);
        for (int i = 0; i < 100 && !added.isFinished(); ++i)
            settle();
        root_->library().setSelection(LibraryCoordinator::Selection::playlist(playlist->id));
        settle();
        view->setPlaylistManualOrder(false); // as after a click on a column header
        view->table()->selectRow(0);
        settle();
        LibraryHeaderBar& bar = *view->headerBarContent();
        EXPECT_TRUE(bar.manualOrderButton()->isVisible());
        EXPECT_TRUE(bar.playlistButton()->isVisible());
        EXPECT_EQ(view->selection().size(), 1);
        return bar;
    }

    // The open window at this size with the queue beside the table this wide; says so for a
    // trace.
    std::string resizeTo(QSize size, int queueWidth)
    {
        window_->resize(size);
        window_->librarySplitter().setSizes({size.width(), queueWidth});
        settle();
        return QStringLiteral("%1x%2, queue %3")
            .arg(size.width())
            .arg(size.height())
            .arg(queueWidth)
            .toStdString();
    }

    std::unique_ptr<MainWindow> window_;
};

// One line per item: the title, or "-" for a separator, with the shortcut when there is one.
QStringList describe(const QMenu& menu)
{
    QStringList lines;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            lines << QStringLiteral("-");
            continue;
        }
        QString line = action->text();
        if (!action->shortcut().isEmpty())
            line += QStringLiteral(" [") + action->shortcut().toString() + u']';
        if (!action->isEnabled())
            line += QStringLiteral(" (aus)");
        lines << line;
    }
    return lines;
}

TEST_F(MainWindowTest, MenusHaveTheirTitlesOrderShortcutsAndStates)
{
    MainWindow& window = open();
    QStringList menus;
    QList<QStringList> items;
    for (const QAction* action : window.menuBar()->actions()) {
        menus << action->text();
        items << describe(*action->menu());
    }
    EXPECT_EQ(menus, (QStringList{"Velvora", "Wiedergabe", "Bibliothek"}));
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0],
        (QStringList{"Über Velvora", "Nach Updates suchen… (aus)", "-", "Beenden [Ctrl+Q]"}));
    EXPECT_EQ(items[1],
        (QStringList{
            "Schneller [Ctrl+]]", "Langsamer [Ctrl+[]", "-", "Nächster Track [Ctrl+Right]"}));
    EXPECT_EQ(items[2],
        (QStringList{"Dateien hinzufügen … [Ctrl+O]", "Musikbibliothek aktualisieren [Ctrl+R]", "-",
            "Automatische Verarbeitung einrichten …", "Duplikate finden …",
            "Apple-Dubletten bereinigen …", "-", "Debug-Log anzeigen …"}));
}

TEST_F(MainWindowTest, TheUpdateItemFollowsTheUpdater)
{
    auto updater = std::make_unique<SwitchableUpdater>();
    SwitchableUpdater* switchable = updater.get();
    this->updater = std::move(updater);
    MainWindow& window = open();
    QAction* item = window.menus().checkForUpdates;
    EXPECT_TRUE(item->isEnabled()) << "the updater's state right after start, not false";
    item->trigger();
    EXPECT_EQ(switchable->checks, 1);
    switchable->allow(false);
    EXPECT_FALSE(item->isEnabled());
}

TEST_F(MainWindowTest, PanelCommandsRaiseTheirFlagsAndTheLibraryScreenShowsThem)
{
    MainWindow& window = open();
    UICommands& ui = root_->ui();
    window.menus().addFiles->trigger();
    EXPECT_TRUE(ui.showImporter());

    window.menus().showDebugLog->trigger();
    EXPECT_TRUE(ui.showDebug());
    auto* panels = window.libraryPage().findChild<CommandPanels*>();
    ASSERT_NE(panels, nullptr);
    ASSERT_NE(panels->debugLog(), nullptr);
    EXPECT_TRUE(panels->debugLog()->isVisible());
    panels->debugLog()->reject();
    EXPECT_FALSE(ui.showDebug()) << "closing the panel lowers its flag";

    window.menus().setUpProcessing->trigger();
    EXPECT_TRUE(ui.showSetup());
    ASSERT_NE(panels->setupAssistant(), nullptr);
    panels->setupAssistant()->reject();
    EXPECT_FALSE(ui.showSetup());
}

TEST_F(MainWindowTest, LibraryRefreshStartsAfterTheMenuEvent)
{
    MainWindow& window = open();
    for (int i = 0;
         i < 50 && root_->library().state().kind == LibraryCoordinator::State::Kind::loading; ++i)
        QTest::qWait(20); // the first showing reads the library once
    QSignalSpy states(&root_->library(), &LibraryCoordinator::stateChanged);
    window.menus().refreshLibrary->trigger();
    EXPECT_EQ(states.count(), 0) << "the read must not start inside the menu event";
    QCoreApplication::processEvents();
    ASSERT_GE(states.count(), 1);
}

TEST_F(MainWindowTest, AShortcutLeavesTextFieldsTheKeysTheyUse)
{
    MainWindow& window = open();
    QSignalSpy next(window.menus().nextTrack, &QAction::triggered);
    auto* field = new QLineEdit(QStringLiteral("zwei Wörter"), &window.libraryPage());
    field->show();
    field->setFocus();
    field->setCursorPosition(0);
    QApplication::setActiveWindow(&window);
    QTest::keyClick(field, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(next.count(), 0);
    EXPECT_GT(field->cursorPosition(), 0) << "the field moved by a word";

    window.sidebar().setFocus();
    QTest::keyClick(&window.sidebar(), Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(next.count(), 1);
}

TEST_F(MainWindowTest, AboutOpensOneWindowAtATime)
{
    MainWindow& window = open();
    window.menus().about->trigger();
    AboutDialog* first = window.aboutWindow();
    ASSERT_NE(first, nullptr);
    window.menus().about->trigger();
    EXPECT_EQ(window.aboutWindow(), first);
    EXPECT_EQ(window.findChildren<AboutDialog*>().size(), 1);
}

TEST_F(MainWindowTest, TheDetailAreaFollowsTheSelectionAndThePlayerTheActiveSource)
{
    start(MusicAuthorizationStatus::authorized);
    MainWindow& window = open();
    EXPECT_EQ(window.detail().currentWidget(), &window.libraryPage());
    EXPECT_EQ(window.playerArea().currentWidget(), &window.localPlayer());
    EXPECT_EQ(window.playerArea().height(), sizes::playerAreaHeight);

    root_->library().setSelection(
        LibraryCoordinator::Selection::of(LibraryCoordinator::Selection::Kind::appleMusic));
    EXPECT_EQ(window.detail().currentWidget(), &window.appleMusicPage());
    root_->library().setSelection(
        LibraryCoordinator::Selection::of(LibraryCoordinator::Selection::Kind::drm));
    EXPECT_EQ(window.detail().currentWidget(), &window.libraryPage());

    Track song = RootModelFixture::localTrack(QStringLiteral("Tango"));
    song.appleMusicID = QStringLiteral("am.1");
    root_->appleMusic().play({song});
    settle();
    ASSERT_TRUE(root_->appleMusic().isActive());
    EXPECT_EQ(window.playerArea().currentWidget(), &window.appleMusicPlayerBar());
    root_->appleMusic().stop();
    settle();
    EXPECT_EQ(window.playerArea().currentWidget(), &window.localPlayer());
}

// Notes, at the window's first paint, whether the Apple Music views were made already.
class FirstPaintProbe final : public QObject {
public:
    explicit FirstPaintProbe(MainWindow& window)
        : window_(window)
    {
        window_.installEventFilter(this);
    }
    std::optional<bool> viewsMadeBeforePaint;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &window_ && event->type() == QEvent::Paint && !viewsMadeBeforePaint)
            viewsMadeBeforePaint = window_.findChild<AppleMusicView*>() != nullptr
                || window_.findChild<AppleMusicPlayerBar*>() != nullptr;
        return false;
    }

private:
    MainWindow& window_;
};

// The start builds what the window shows; the Apple Music views come in steps after the first
// paint, also when the event loop reaches the window late, and a selection of Apple Music before
// them still shows its page.
TEST_F(MainWindowTest, TheAppleMusicViewsAreMadeAfterTheFirstPaintOrWhenSelected)
{
    MainWindow window(start(MusicAuthorizationStatus::authorized));
    EXPECT_EQ(window.findChild<AppleMusicView*>(), nullptr);
    EXPECT_EQ(window.findChild<AppleMusicPlayerBar*>(), nullptr);
    const FirstPaintProbe probe(window);
    window.show();
    // A machine that holds the program up after the showing: every short timer is due when the
    // event loop comes.
    QThread::msleep(20);
    EXPECT_TRUE(
        test::runUntil([&] { return window.findChild<AppleMusicPlayerBar*>() != nullptr; }));
    EXPECT_NE(window.findChild<AppleMusicView*>(), nullptr);
    EXPECT_EQ(probe.viewsMadeBeforePaint, std::optional<bool>(false));

    MainWindow early(*root_);
    root_->library().setSelection(
        LibraryCoordinator::Selection::of(LibraryCoordinator::Selection::Kind::appleMusic));
    EXPECT_NE(qobject_cast<AppleMusicView*>(early.detail().currentWidget()), nullptr);
}

TEST_F(MainWindowTest, TheQueuePaneKeepsItsWidthBounds)
{
    MainWindow& window = open();
    QSplitter& split = window.librarySplitter();
    ASSERT_EQ(split.count(), 2);
    EXPECT_EQ(split.widget(0)->minimumWidth(), 460);
    EXPECT_EQ(split.widget(1)->minimumWidth(), 240);
    EXPECT_EQ(split.widget(1)->maximumWidth(), 440);
    EXPECT_EQ(window.minimumSize(), QSize(1040, 600));
}

TEST_F(MainWindowTest, APlaybackErrorOpensOneAlertWhoseOkClearsIt)
{
    MainWindow& window = open();
    const QString error = QStringLiteral("Die Datei konnte nicht geladen werden.");
    root_->playback().setPlaybackError(error);
    QMessageBox* alert = window.playbackAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), QStringLiteral("Wiedergabe nicht möglich"));
    EXPECT_EQ(alert->informativeText(), error);
    root_->playback().setPlaybackError(error);
    EXPECT_EQ(window.playbackAlert(), alert) << "one alert at a time";

    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("OK"));
    alert->buttons().first()->click();
    EXPECT_FALSE(root_->playback().playbackError().has_value());

    root_->playback().setPlaybackError(error); // the same text again shows again
    ASSERT_NE(window.playbackAlert(), nullptr);
    EXPECT_TRUE(window.playbackAlert()->isVisible());
}

// At the preferred size and at the window's smallest, every label of the header bar is whole: a
// button shows its whole title, or only its symbol with the title in its tool tip.
TEST_F(MainWindowTest, HeaderBarLabelsAreNeverCut)
{
    MainWindow& window = open();
    LibraryHeaderBar& bar = showEveryHeaderBarControl(window);
    for (const QSize size : {MainWindow::preferredWindowSize, window.minimumSize()}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        settle();
        int whole = 0;
        for (QAbstractButton* button : bar.collapseOrder()) {
            if (!button->isVisible())
                continue;
            SCOPED_TRACE(button->toolTip().toStdString());
            if (LibraryHeaderBar::showsSymbolOnly(*button)) {
                EXPECT_FALSE(button->toolTip().isEmpty());
                EXPECT_GE(button->width(), button->sizeHint().width());
                continue;
            }
            ++whole;
            EXPECT_GE(button->width(), button->sizeHint().width());
            EXPECT_GT(button->width(), button->fontMetrics().horizontalAdvance(button->text()));
        }
        if (bar.overflowButton()->isVisible()) {
            EXPECT_GE(bar.overflowButton()->width(), bar.overflowButton()->sizeHint().width());
        }
        const QLabel* summary = bar.summaryLabel();
        EXPECT_GE(summary->width(), summary->fontMetrics().horizontalAdvance(summary->text()));
        if (size == MainWindow::preferredWindowSize) {
            EXPECT_GE(whole, 3) << "room for the first labels at the default size";
        }
    }
}

// From the window that a 1366 by 768 screen holds upwards, with the queue beside the table at its
// usual and at its widest, every control of the header bar shows its symbol and its whole title,
// and none waits in "Mehr"; a wide window keeps them on one line.
TEST_F(MainWindowTest, HeaderBarShowsEverySymbolAndTitleOnCommonScreens)
{
    icons::install(); // as the program does, so that the theme's symbols resolve
    MainWindow& window = open();
    LibraryHeaderBar& bar = showEveryHeaderBarControl(window);
    const struct {
        QAbstractButton* button;
        const char* title;
    } controls[] = {{bar.playPlaylistButton(), "Playlist abspielen"},
        {bar.manualOrderButton(), "Manuelle Reihenfolge"}, {bar.playButton(), "Abspielen"},
        {bar.queueButton(), "Warteschlange"}, {bar.autoProcessButton(), "Automatisch verarbeiten"},
        {bar.danceStyleButton(), "Tanzart"}, {bar.playlistButton(), "Zu Playlist"},
        {bar.bpmButton(), "BPM neu berechnen"}};
    const QSize onLaptop = MainWindow::firstGeometry(QRect(0, 0, 1366, 768)).size();
    const QSize wide(1920, 1080);
    for (const QSize size : {onLaptop, QSize(1366, 768), QSize(1440, 900), wide}) {
        for (const int queueWidth : {sizes::queueIdealWidth, sizes::queueMaxWidth}) {
            SCOPED_TRACE(resizeTo(size, queueWidth));
            if (size == wide && queueWidth == sizes::queueIdealWidth) {
                EXPECT_FALSE(bar.wrapped());
            }
            EXPECT_FALSE(bar.overflowButton()->isVisible());
            for (const auto& control : controls) {
                QAbstractButton& button = *control.button;
                SCOPED_TRACE(control.title);
                ASSERT_TRUE(button.isVisible());
                EXPECT_FALSE(LibraryHeaderBar::showsSymbolOnly(button));
                EXPECT_EQ(button.text(), QString::fromUtf8(control.title));
                EXPECT_FALSE(button.icon().pixmap(button.iconSize()).isNull());
                EXPECT_GE(button.width(), button.sizeHint().width())
                    << "squeezed, the title is cut";
                EXPECT_EQ(button.visibleRegion(), QRegion(button.rect())) << "outside the bar";
            }
            const QLabel& summary = *bar.summaryLabel();
            EXPECT_EQ(summary.text(), QStringLiteral("1 Titel markiert"));
            EXPECT_GE(summary.width(), summary.fontMetrics().horizontalAdvance(summary.text()));
            EXPECT_EQ(summary.visibleRegion(), QRegion(summary.rect()));
        }
    }
}

// The empty library's panels are what a new user sees first: at the window's smallest size and
// larger ones, with the library column at its widest and its narrowest, the symbol, the title,
// every line of the description and both buttons are whole and in view.
TEST_F(MainWindowTest, EmptyLibraryPanelsShowAllTheirText)
{
    MainWindow& window = open();
    awaitLibraryRead();
    auto* view = window.libraryPage().findChild<LibraryView*>();
    ASSERT_NE(view, nullptr);
    EmptyLibraryPanel& panel = *view->emptyPanel();

    const auto expectWhole = [&] {
        for (const QSize size :
            {window.minimumSize(), QSize(1200, 700), QSize(1366, 740), QSize(1920, 1080)}) {
            for (const int queueWidth : {sizes::queueMinWidth, sizes::queueMaxWidth}) {
                SCOPED_TRACE(resizeTo(size, queueWidth));
                ASSERT_TRUE(panel.isVisible());
                for (QLabel* label : {panel.title(), panel.description()}) {
                    SCOPED_TRACE(label->text().left(20).toStdString());
                    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                        << label->width() << " wide";
                }
                EXPECT_LE(panel.description()->width(), 560) << "lines too long to read";
                const QList<QWidget*> parts{panel.title(), panel.description(),
                    panel.addFilesButton(), panel.connectButton()};
                for (QWidget* part : parts) {
                    EXPECT_GE(part->height(), part->minimumSizeHint().height());
                    EXPECT_EQ(part->visibleRegion(), QRegion(part->rect()))
                        << part->metaObject()->className() << " cut to "
                        << part->visibleRegion().boundingRect().height() << " of "
                        << part->height();
                }
            }
        }
    };

    // No export of the music library: the read fails and the panel shows the model's reason.
    ASSERT_EQ(root_->library().state().kind, LibraryCoordinator::State::Kind::failed);
    ASSERT_EQ(panel.mode(), EmptyLibraryPanel::Mode::failed);
    EXPECT_EQ(panel.title()->text(), QStringLiteral("Kein Bibliothekszugriff"));
    EXPECT_EQ(panel.description()->text(), LibraryCoordinator::libraryReadFailedMessage());
    expectWhole();

    writeLibraryExport(0);
    panel.connectButton()->click();
    awaitLibraryRead();
    ASSERT_EQ(root_->library().state().kind, LibraryCoordinator::State::Kind::loaded);
    ASSERT_EQ(panel.mode(), EmptyLibraryPanel::Mode::noTracks);
    EXPECT_EQ(panel.title()->text(), QStringLiteral("Keine Tracks"));
    expectWhole();
}

// However a sheet or alert of the window closes (here with Return), the window has the keyboard
// again and Space reaches play and pause.
TEST_F(MainWindowTest, AfterASheetClosesSpaceTogglesPlayAgain)
{
    MainWindow& window = open();
    QShortcut* space = nullptr;
    for (QShortcut* shortcut : window.findChildren<QShortcut*>()) {
        if (shortcut->key() == QKeySequence(Qt::Key_Space))
            space = shortcut;
    }
    ASSERT_NE(space, nullptr);
    QSignalSpy toggles(space, &QShortcut::activated);
    const auto newPlaylistButton = [&]() -> QToolButton* {
        for (QToolButton* button : window.sidebar().findChildren<QToolButton*>()) {
            if (button->toolTip() == QStringLiteral("Neue Playlist"))
                return button;
        }
        return nullptr;
    };
    const struct {
        const char* name;
        std::function<QWidget*()> openSheet;
    } sheets[] = {
        {"alert",
            [&]() -> QWidget* {
                root_->playback().setPlaybackError(QStringLiteral("Datei fehlt"));
                return window.playbackAlert();
            }},
        {"name prompt",
            [&]() -> QWidget* {
                newPlaylistButton()->click();
                return window.sidebar().namePrompt();
            }},
    };
    int expected = 0;
    for (const auto& sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        QApplication::setActiveWindow(&window);
        settle();
        const QPointer<QWidget> shown = sheet.openSheet();
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(shown->isVisible());
        // The window system hands the keyboard to a sheet that opens.
        QApplication::setActiveWindow(shown);
        QWidget* target = shown->focusWidget() ? shown->focusWidget() : shown.data();
        QTest::keyClick(target, Qt::Key_Return);
        settle();
        EXPECT_TRUE(!shown || !shown->isVisible());
        EXPECT_EQ(QApplication::activeWindow(), &window);
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &window, Qt::Key_Space);
        EXPECT_EQ(toggles.count(), ++expected);
    }
}

// A track played to its end, then three files added at once, the first of which cannot be
// decoded: its alert shows, and the queue and the player's "next" are as they were, the finished
// track is not offered again.
TEST_F(MainWindowTest, FilesAddedAfterTheRunEndedLeaveTheQueueAsItWas)
{
    MainWindow& window = open();
    awaitLibraryRead();
    RootModel& root = *root_;
    OfflineOutput output(root.audioGraph());
    const int rate = root.audioGraph().sampleRate();
    clock_.setRenderHook([&output, rate](double from, double to) {
        const int64_t frames = std::llround(to * rate) - std::llround(from * rate);
        if (frames > 0)
            (void)output.render(frames);
    });
    const auto playUntil = [this](const std::function<bool()>& reached) {
        return test::runUntil([&] {
            clock_.advance(0.05);
            return reached();
        });
    };
    const auto file = [this](const QString& name, const std::vector<float>& samples) {
        const QString path = dataHome_.filePath(QStringLiteral("Auswahl/") + name);
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(test::writeWav(path, samples, 48000));
        return path;
    };
    auto& player = dynamic_cast<PlayerView&>(window.localPlayer());
    auto* queue = window.findChild<QueueView*>();
    auto* library = window.findChild<LibraryView*>();
    ASSERT_TRUE(queue && library);
    const auto shown = [&] {
        settle();
        return QStringList{player.statusLabel()->isVisibleTo(&player) ? player.statusLabel()->text()
                                                                      : QStringLiteral("-"),
            player.nextButton()->isEnabled() ? QStringLiteral("vor") : QStringLiteral("aus"),
            QString::number(queue->model().rowCount())};
    };

    Track finished = localTrack(QStringLiteral("Eins"));
    finished.sourcePath = Location::fromLocalFile(
        file(QStringLiteral("Eins.wav"), test::sineStereo(440, 1, 48000)));
    root.sequencer().playAll({finished});
    ASSERT_TRUE(playUntil([&] { return root.playback().stoppedAtEnd(); }));
    const QStringList before = shown();
    ASSERT_EQ(before, QStringList({"-", "aus", "0"}));

    const QString broken = dataHome_.filePath(QStringLiteral("Auswahl/Kaputt.mp3"));
    {
        QFile damaged(broken);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray(4096, '\x33'));
    }
    library->actions().importFiles({QUrl::fromLocalFile(broken),
        QUrl::fromLocalFile(file(QStringLiteral("Zwei.wav"), test::sineStereo(550, 1, 48000))),
        QUrl::fromLocalFile(file(QStringLiteral("Drei.wav"), test::sineStereo(660, 1, 48000)))});
    ASSERT_TRUE(
        playUntil([&] { return window.playbackAlert() && root.library().tracks().size() == 3; }));
    EXPECT_TRUE(
        window.playbackAlert()->informativeText().startsWith(QStringLiteral("»Kaputt.mp3«")));
    EXPECT_EQ(shown(), before);
}

TEST_F(MainWindowTest, AnUnreadableLibraryIsAnnouncedAtStart)
{
    QDir().mkpath(QFileInfo(Database::defaultPath()).path());
    QFile file(Database::defaultPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("kaputt").repeated(1000));
    file.close();

    MainWindow& window = open();
    ASSERT_NE(window.databaseWarning(), nullptr);
    EXPECT_TRUE(window.databaseWarning()->isVisible());
    EXPECT_EQ(window.databaseWarning()->text(), QStringLiteral("Bibliothek nicht geöffnet"));
    EXPECT_TRUE(window.databaseWarning()->informativeText().contains(
        QStringLiteral("Änderungen werden nicht gespeichert.")));
}

// The data folder cannot be made (its path runs through a plain file): the library lies in the
// temporary directory for this run, and the user learns where and why, at the start.
TEST_F(MainWindowTest, ALibraryInTheTemporaryDirectoryIsAnnouncedAtStart)
{
    QTemporaryDir tmp;
    QFile blocker(dataHome_.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    set("XDG_DATA_HOME", blocker.fileName() + QStringLiteral("/share"));
    set("TMPDIR", tmp.path());

    MainWindow& window = open();
    EXPECT_TRUE(root_->database().dbQueue().path().startsWith(tmp.path()));
    ASSERT_NE(window.dataFolderWarning(), nullptr);
    EXPECT_TRUE(window.dataFolderWarning()->isVisible());
    const QString text = window.dataFolderWarning()->informativeText();
    EXPECT_TRUE(text.contains(QStringLiteral("„%1/Velvora“").arg(tmp.path())))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("auf dem Pfad liegt eine Datei")))
        << text.toStdString();
}

TEST_F(MainWindowTest, AReadableLibraryOpensWithoutWarning)
{
    MainWindow& window = open();
    EXPECT_EQ(window.dataFolderWarning(), nullptr);
    EXPECT_EQ(window.databaseWarning(), nullptr);
}

TEST_F(MainWindowTest, AWindowBuiltInStepsIsNeverShownOrReachedHalfBuilt)
{
    RootModel& root = start();
    const auto whole = [](MainWindow& window) {
        return window.findChild<SidebarView*>() && window.findChild<LibraryView*>()
            && window.findChild<QueueView*>() && window.findChild<PlayerView*>()
            && !window.menuBar()->actions().isEmpty();
    };
    int built = 0;

    // Left alone: one part per turn, and word once every part is there, still hidden, with the
    // buffer of its first showing made at the size it will show in.
    MainWindow stepwise(root, [&] { ++built; });
    EXPECT_EQ(stepwise.findChild<SidebarView*>(), nullptr);
    EXPECT_TRUE(test::runUntil([&] { return built == 1; }));
    EXPECT_TRUE(whole(stepwise));
    EXPECT_FALSE(stepwise.isVisible());
    ASSERT_NE(stepwise.backingStore(), nullptr);
    EXPECT_EQ(stepwise.backingStore()->size(),
        MainWindow::firstGeometry(stepwise.screen()->availableGeometry()).size());

    // Shown, or asked for a part, before then: whole at once; the word still comes once, later.
    MainWindow shown(root, [&] { ++built; });
    shown.show();
    EXPECT_TRUE(whole(shown));
    EXPECT_EQ(built, 1);
    MainWindow asked(root, [&] { ++built; });
    EXPECT_NE(qobject_cast<LibraryView*>(asked.librarySplitter().widget(0)), nullptr);
    EXPECT_TRUE(whole(asked));
    EXPECT_TRUE(test::runUntil([&] { return built == 3; }));
    settle();
    EXPECT_EQ(built, 3);
}

// Another program holds the library while the user quits with changes not yet stored. The
// window stays and, after a moment, names them; it closes by itself once they are stored. Or the
// user quits at once, told that they are lost, and the window goes without waiting out the lock.
TEST_F(MainWindowTest, AQuitWaitsForTheChangesAnotherProgramHoldsUpOrLosesThemOnlyWhenAsked)
{
    for (const bool quitAtOnce : {false, true}) {
        SCOPED_TRACE(quitAtOnce ? "quit at once" : "waited");
        MainWindow& window = open();
        LibraryCoordinator& library = root_->library();
        ASSERT_TRUE(test::runUntil([&] { return library.storedTracksLoaded().isFinished(); }));
        const QString salsa = quitAtOnce ? QStringLiteral("Salsa") : QStringLiteral("Tango");
        auto other = std::make_unique<test::OtherConnection>(Database::defaultPath());
        other->holdWriteLock();
        ASSERT_TRUE(library.createPlaylist(salsa).has_value());
        ASSERT_TRUE(library.createPlaylist(salsa + QStringLiteral(" 2")).has_value());

        EXPECT_FALSE(window.close());
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.savingBeforeQuit().notice(), nullptr) << "shown before a moment passed";
        clock_.advance(SavingBeforeQuit::noticeDelay + SavingBeforeQuit::lookInterval);
        QMessageBox* notice = window.savingBeforeQuit().notice();
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->informativeText().contains(QStringLiteral("• Playlist anlegen (2×)")))
            << notice->informativeText().toStdString();
        EXPECT_FALSE(window.close()) << "a second quit still waits";
        // The menu's quit and a termination signal's quit the event loop: held too.
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
        QApplication::exec();
        EXPECT_TRUE(window.isVisible());

        if (quitAtOnce) {
            ASSERT_TRUE(quitAtOnceFrom(*notice));
            EXPECT_FALSE(window.isVisible());
        } else {
            other.reset();
            EXPECT_TRUE(test::runUntil([&] {
                clock_.advance(SavingBeforeQuit::lookInterval);
                return !window.isVisible();
            }));
        }
        EXPECT_TRUE(test::runUntil([&] { return root_->waitingEdits().isEmpty(); }));
        other.reset();
        const auto stored = root_->database().dbQueue().read([&](DatabaseConnection& db) {
            return db
                .fetchValue(
                    QStringLiteral("SELECT COUNT(*) FROM playlists WHERE name = ?"), {salsa})
                ->toInt();
        });
        EXPECT_EQ(stored, quitAtOnce ? 0 : 1);
        window_.reset();
        root_.reset();
    }
}

// A file added while another program holds the library, longer than a write waits for it, is
// stored once the library is free, like every other edit: a quit waits for it with the notice.
// Quit at once instead, also as the program then ends while the library is still held, and the
// copy made in the media folder goes with the row it was given up for.
TEST_F(MainWindowTest, AFileAddedWhileAnotherProgramHoldsTheLibraryWaitsLikeEveryEdit)
{
    QTemporaryDir music;
    ASSERT_TRUE(music.isValid());
    const QString file = music.filePath(QStringLiteral("Cha-Cha.wav"));
    ASSERT_TRUE(test::writeWav(file, test::sineStereo(440, 0.2, 44100), 44100));
    for (const bool quitAtOnce : {false, true}) {
        SCOPED_TRACE(quitAtOnce ? "quit at once" : "waited");
        MainWindow& window = open();
        LibraryCoordinator& library = root_->library();
        ASSERT_TRUE(test::runUntil([&] { return library.storedTracksLoaded().isFinished(); }));
        root_->database().dbQueue().setBusyTimeout(test::shortBusyTimeout);
        QStringList failures;
        QObject::connect(&library, &LibraryCoordinator::importFailed,
            [&](const QString&, const QString& reason) { failures.append(reason); });
        auto other = std::make_unique<test::OtherConnection>(Database::defaultPath());
        other->holdWriteLock();

        const QFuture<void> imported = library.importFiles({file});
        EXPECT_FALSE(window.close()) << "the file is read before its store waits";
        // Past a write's wait for the lock, which once refused the store.
        (void)test::runUntil([] { return false; }, 2 * test::shortBusyTimeout);
        EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
        EXPECT_FALSE(window.close());
        QMessageBox* notice = savingNotice(window);
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->informativeText().contains(QStringLiteral("• Dateien hinzufügen\n")))
            << notice->informativeText().toStdString();

        if (quitAtOnce) {
            ASSERT_TRUE(quitAtOnceFrom(*notice));
            EXPECT_FALSE(window.isVisible());
            window_.reset();
            root_.reset();
        } else {
            other->releaseWriteLock();
            EXPECT_TRUE(test::runUntil([&] {
                clock_.advance(SavingBeforeQuit::lookInterval);
                return !window.isVisible();
            }));
            EXPECT_TRUE(imported.isFinished());
            window_.reset();
            root_.reset();
        }
        other.reset();
        test::OtherConnection after(Database::defaultPath());
        const QStringList copies = QDir(LibraryFolders::media()).entryList(QDir::Files);
        EXPECT_EQ(copies.size(), quitAtOnce ? 0 : 1) << copies.join(u' ').toStdString();
        EXPECT_EQ(
            after.value(QStringLiteral("SELECT COUNT(*) FROM tracks")).toInt(), quitAtOnce ? 0 : 1);
        if (!quitAtOnce) {
            EXPECT_EQ(after.value(QStringLiteral("SELECT source_path FROM tracks")).toString(),
                QDir(LibraryFolders::media()).filePath(copies.value(0)));
            // The next case starts on an empty library.
            after.exec(QStringLiteral("DELETE FROM tracks"));
            ASSERT_TRUE(QFile::remove(QDir(LibraryFolders::media()).filePath(copies.value(0))));
        }
    }
}

// What the program writes on its own (here what a read of the system library merges into a
// stored row, as every start does) waits for a held library like every write, but holds no quit
// and is not named; a change of the user's is, once.
TEST_F(MainWindowTest, OnlyTheUsersChangesHoldAQuit)
{
    MainWindow& window = open();
    LibraryCoordinator& library = root_->library();
    ASSERT_TRUE(test::runUntil([&] { return library.storedTracksLoaded().isFinished(); }));
    // The export lists it with its file, as a song the system library holds.
    QTemporaryDir music;
    ASSERT_TRUE(music.isValid());
    Track song = localTrack(QStringLiteral("Rumba"));
    song.sourcePath = Location::fromLocalFile(music.filePath(QStringLiteral("Rumba.wav")));
    ASSERT_TRUE(
        test::writeWav(song.sourcePath.localPath(), test::sineStereo(440, 0.1, 44100), 44100));
    const Track rumba = root_->trackRepository().save(song);
    ASSERT_TRUE(library.addImportedTrack(rumba));
    QFile exported(QDir(QFileInfo(Database::defaultPath()).path()).filePath("Library.xml"));
    ASSERT_TRUE(exported.open(QIODevice::WriteOnly));
    exported.write(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                       "version=\"1.0\"><dict><key>Tracks</key><dict><key>1</key><dict>"
                       "<key>Track ID</key><integer>1</integer><key>Name</key><string>"
                       "Rumba</string><key>Year</key><integer>1999</integer><key>"
                       "Location</key><string>%1</string></dict></dict></dict></plist>\n")
            .arg(QUrl::fromLocalFile(rumba.sourcePath.localPath()).toString())
            .toUtf8());
    exported.close();
    test::OtherConnection other(Database::defaultPath());
    other.holdWriteLock();

    (void)library.load();
    const auto year = [&] {
        for (const Track& track : library.tracks()) {
            if (track.id == rumba.id)
                return track.year.value_or(0);
        }
        return std::int64_t{0};
    };
    ASSERT_TRUE(test::runUntil([&] { return year() == 1999; }));
    EXPECT_TRUE(root_->waitingEdits().isEmpty()) << root_->waitingEdits().join(u',').toStdString();
    ASSERT_TRUE(library.createPlaylist(QStringLiteral("Salsa")).has_value());
    EXPECT_FALSE(window.close());
    QMessageBox* notice = savingNotice(window);
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->informativeText().contains(QStringLiteral("\n\n• Playlist anlegen\n\n")))
        << notice->informativeText().toStdString();

    other.releaseWriteLock();
    EXPECT_TRUE(test::runUntil([&] {
        clock_.advance(SavingBeforeQuit::lookInterval);
        return !window.isVisible();
    }));
    EXPECT_EQ(root_->trackRepository().track(rumba.id)->year, 1999);
}

// The session ends (a termination signal) while another program holds the library: nobody may
// answer the notice, so the quit waits a bounded time, then the program ends and names in the
// debug log what it could not store.
TEST_F(MainWindowTest, ATerminationSignalWaitsABoundedTimeAndNamesWhatItCouldNotStore)
{
    MainWindow& window = open();
    LibraryCoordinator& library = root_->library();
    ASSERT_TRUE(test::runUntil([&] { return library.storedTracksLoaded().isFinished(); }));
    test::OtherConnection other(Database::defaultPath());
    other.holdWriteLock();
    ASSERT_TRUE(library.createPlaylist(QStringLiteral("Tango")).has_value());

    quitOnTerminationSignals();
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    EXPECT_TRUE(window.isVisible()) << "ended at once";
    clock_.advance(SavingBeforeQuit::signalGrace - SavingBeforeQuit::lookInterval);
    EXPECT_TRUE(window.isVisible()) << "ended before its time";
    EXPECT_TRUE(test::runUntil([&] {
        clock_.advance(SavingBeforeQuit::lookInterval);
        return !window.isVisible();
    }));
    EXPECT_TRUE(
        DebugLog::shared().text().contains(QStringLiteral("Nicht gespeichert: Playlist anlegen")))
        << DebugLog::shared().text().toStdString();
    EXPECT_TRUE(test::runUntil([&] { return root_->waitingEdits().isEmpty(); }));
}

} // namespace
