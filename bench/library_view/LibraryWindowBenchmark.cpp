// The main window as the program starts it (composition root, sidebar, library screen, queue and
// player), shown offscreen on the stored library. Each figure is the median of several runs,
// timed from the event the user causes until the table's viewport has painted the new rows,
// against a plain baseline timed in the same run:
//
// ratio window_startup   = building the composition root and the main window, up to the first
//                          painted table, against QSqlQuery + QTableView (goal <= 2)
// ratio window_keystroke = one key press in the search field, against a case-insensitive
//                          substring scan over the titles (goal <= 3)
// ratio window_sort      = a click on a column header (Künstler, Beschreibung, Zuletzt gespielt),
//                          against std::stable_sort of the same 50,000 keys (goal <= 3)
// ratio window_section   = a click on a library section in the sidebar ("Alle Tracks" and
//                          "DRM-geschützt" in turn), against std::stable_sort of the 50,000
//                          titles (goal <= 3)
//
// Then a scripted session (a search typed and cleared, sorts by three columns, a walk through
// every sidebar section and back, a playlist played from its header bar, a double-click that
// plays a track) runs under a main-thread
// watchdog whose threshold is lowered to 100 ms, and `stalls_over_100ms` counts its reports
// (goal 0).
//
// ratio import_longest_block_s = 2,000 files dropped on the window showing the stored library:
//                                the longest gap between two ticks of a 2 ms timer on the main
//                                thread, in seconds, from the drop until the last file is in the
//                                library and a second after (the window's answer to it), with
//                                the stalls of an idle thread beside taken out as in the start's
//                                figure: the machine's, not the program's; the worst of three
//                                runs, each with files of its own, so that the library grows by
//                                2,000 tracks each run (goal <= 0.05). There is no plain Qt
//                                program that imports: the reference is the idle thread, and the
//                                raw longest gap is printed beside.
//
// ratio hold_release_longest_block_s = another program holds the library's write lock for 10 s
//                                while the user edits (comments, dance styles, tags, counted
//                                plays, playlists made, renamed, filled, ordered, emptied and
//                                deleted, a smart playlist's rules, deleted songs); the longest
//                                gap of the 2 ms timer from the release until every waiting
//                                write has landed and a second after, an idle thread's stalls
//                                taken out, the raw gap beside; the worst of three runs
//                                (goal <= 0.05).

#include "library_view/LibraryWindowBenchmark.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "core/Database.h"
#include "core/DebugLog.h"
#include "core/MainThreadWatchdog.h"
#include "library/LibraryCoordinator.h"
#include "platform/system/NullSystemVolume.h"
#include "playback/MixSequencer.h"
#include "support/BlockProbe.h"
#include "support/Median.h"
#include "support/ToneFile.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryView.h"
#include "ui/library/SearchBar.h"
#include "ui/library/TrackColumns.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/SidebarView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QSplitter>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTreeView>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace velvora::bench {

namespace {

using namespace std::chrono_literals;
using Selection = LibraryCoordinator::Selection;
using Kind = Selection::Kind;

constexpr int runs = 7;
constexpr int startupRuns = 5;
constexpr qint64 frameLimitMs = 20'000;
constexpr int importRuns = 3;
constexpr int importedFiles = 2'000;
constexpr qint64 importLimitMs = 120'000;
constexpr int holdRuns = 3;
constexpr qint64 holdMs = 10'000;
constexpr qint64 holdLandLimitMs = 60'000;

// Notes when the widget paints while `ready` holds: the frame that shows what the user asked for.
class FrameProbe final : public QObject {
public:
    explicit FrameProbe(QWidget& widget)
        : widget_(&widget)
    {
        widget_->installEventFilter(this);
    }
    ~FrameProbe() override
    {
        if (widget_)
            widget_->removeEventFilter(this);
    }

    void arm(std::function<bool()> ready)
    {
        ready_ = std::move(ready);
        painted_ = false;
    }
    [[nodiscard]] bool painted() const noexcept { return painted_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == QEvent::Paint && ready_ && ready_())
            painted_ = true;
        return false;
    }

private:
    QPointer<QWidget> widget_;
    std::function<bool()> ready_;
    bool painted_ = false;
};

// Runs the event loop until the probe has seen its frame; the seconds since `started`.
double waitForFrame(const FrameProbe& probe, const QElapsedTimer& started)
{
    while (!probe.painted() && started.elapsed() < frameLimitMs)
        QCoreApplication::processEvents();
    if (!probe.painted())
        std::fprintf(stderr, "no frame within %lld ms\n", static_cast<long long>(frameLimitMs));
    return static_cast<double>(started.nsecsElapsed()) / 1e9;
}

// Counts the work the event loop hands out (posted calls, layouts, paints), timers aside: the
// window's own timers tick on whatever the user does.
class WorkCounter final : public QObject {
public:
    WorkCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~WorkCounter() override { QCoreApplication::instance()->removeEventFilter(this); }

    [[nodiscard]] long long count() const noexcept { return count_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::Timer && event->type() != QEvent::ZeroTimerEvent)
            ++count_;
        return false;
    }

private:
    long long count_ = 0;
};

// The seconds from `action` until the event loop has settled: the screen's update, which runs
// one turn later, and the paints it asked for are done, and a further turn finds nothing to do.
double timeToFrame(const std::function<void()>& action)
{
    const WorkCounter work;
    QElapsedTimer timer;
    timer.start();
    action();
    for (;;) {
        const long long before = work.count();
        QCoreApplication::processEvents();
        if (work.count() == before || timer.elapsed() > frameLimitMs)
            break;
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Lets queued work and paints run, also what they queue in turn.
void settle(int milliseconds = 50)
{
    QElapsedTimer timer;
    timer.start();
    do
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    while (timer.elapsed() < milliseconds);
}

void click(QWidget& target, const QPoint& at, bool twice = false)
{
    const QPointF local(at);
    const QPointF global(target.mapToGlobal(at));
    QMouseEvent press(
        QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(
        QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &press);
    QCoreApplication::sendEvent(&target, &release);
    if (twice) {
        QMouseEvent again(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton,
            Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&target, &again);
        QCoreApplication::sendEvent(&target, &release);
    }
}

void typeKey(QWidget& target, Qt::Key key, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(&target, &press);
    QCoreApplication::sendEvent(&target, &release);
}

// Brings a header section into view (the table scrolls sideways), outside any timing.
QPoint headerPoint(LibraryTableView& table, TrackColumn column)
{
    QHeaderView* header = table.horizontalHeader();
    const int logical = static_cast<int>(column);
    if (header->sectionViewportPosition(logical) < 0
        || header->sectionViewportPosition(logical) + header->sectionSize(logical)
            > header->viewport()->width()) {
        table.horizontalScrollBar()->setValue(header->sectionPosition(logical));
        settle();
    }
    return {header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2,
        header->height() / 2};
}

QPoint sidebarPoint(SidebarView& sidebar, const Selection& selection)
{
    const QModelIndex index = sidebar.indexOf(selection);
    sidebar.list()->scrollTo(index);
    return sidebar.list()->visualRect(index).center();
}

struct Window {
    std::unique_ptr<RootModel> root;
    std::unique_ptr<MainWindow> main;
    LibraryView* screen = nullptr;

    [[nodiscard]] LibraryTableView& table() const { return *screen->table(); }
    [[nodiscard]] TrackTableModel& model() const { return *screen->tableModel(); }
};

// The composition root and the main window up to the first painted table; the seconds taken.
double startWindow(Window& window)
{
    QElapsedTimer timer;
    timer.start();
    window.root = std::make_unique<RootModel>(libraryBenchmarkPlatform());
    window.main = std::make_unique<MainWindow>(*window.root);
    window.screen = qobject_cast<LibraryView*>(window.main->librarySplitter().widget(0));
    FrameProbe probe(*window.table().viewport());
    probe.arm([&window] { return window.model().rowCount() > 0; });
    window.main->show();
    return waitForFrame(probe, timer);
}

void stopWindow(Window& window)
{
    window.main.reset();
    window.root.reset();
    window.screen = nullptr;
}

double ratio(double ours, double reference)
{
    return reference > 0 ? ours / reference : 0;
}

// The scripted session under a watchdog whose threshold is 100 ms; prints its reports and
// "stalls_over_100ms".
void runSession(Window& window, const QString& dataFolder);

} // namespace

Platform libraryBenchmarkPlatform()
{
    Platform platform;
    platform.output = Platform::Output::null;
    platform.systemVolume = std::make_unique<NullSystemVolume>();
    platform.pythonCandidates = QStringList{};
    platform.startWatchdog = false;
    return platform;
}

void measureWindow(const WindowBaselines& baselines, const QString& dataFolder)
{
    Window window;

    // --- start-up ---
    std::vector<double> startups;
    for (int run = 0; run < startupRuns; ++run) {
        stopWindow(window);
        settle();
        startups.push_back(startWindow(window));
    }
    settle(300);
    const double startup = median(startups);
    std::printf("window startup: %lld rows shown in %.1f ms; QSqlQuery + QTableView: %.1f ms\n",
        static_cast<long long>(window.model().rowCount()), startup * 1e3, baselines.startup * 1e3);
    std::printf("ratio window_startup = %.2f\n", ratio(startup, baselines.startup));

    LibraryCoordinator& library = window.root->library();
    LibraryTableView& table = window.table();

    // --- keystroke ---
    // The query typed from an empty field, every key timed: the first keys find nearly every
    // track, the last ones a few.
    QLineEdit& field = *window.screen->searchBar()->field();
    const QString query = QStringLiteral("corazón noche 4");
    field.setFocus();
    std::vector<double> keystrokes;
    double slowest = 0;
    for (int run = 0; run < runs; ++run) {
        field.setText(QString());
        library.setSearchText(QString());
        settle();
        double typed = 0;
        for (const QChar c : query) {
            const double key = timeToFrame([&] { typeKey(field, Qt::Key_unknown, QString(c)); });
            typed += key;
            slowest = std::max(slowest, key);
        }
        keystrokes.push_back(typed / static_cast<double>(query.size()));
    }
    const double keystroke = median(keystrokes);
    std::printf("window keystroke: \"%s\" typed, %d rows shown, %.2f ms per key (slowest "
                "%.2f ms); substring scan: %.2f ms\n",
        qPrintable(library.searchText()), window.model().rowCount(), keystroke * 1e3, slowest * 1e3,
        baselines.keystroke * 1e3);
    std::printf("ratio window_keystroke = %.2f\n", ratio(keystroke, baselines.keystroke));
    field.setText(QString());
    library.setSearchText(QString());
    settle();

    // --- sort ---
    double sortTime = 0;
    for (const TrackColumn column :
        {TrackColumn::artist, TrackColumn::description, TrackColumn::lastPlayed}) {
        std::vector<double> clicks;
        for (int run = 0; run < runs; ++run) {
            const QPoint at = headerPoint(table, column);
            clicks.push_back(
                timeToFrame([&] { click(*table.horizontalHeader()->viewport(), at); }));
        }
        std::printf("window sort by %s: %.1f ms\n", columnSpec(column).title, median(clicks) * 1e3);
        sortTime += median(clicks);
    }
    std::printf("window sort: %.1f ms for the three columns; stable_sort of the keys: %.1f ms\n",
        sortTime * 1e3, baselines.sort * 1e3);
    std::printf("ratio window_sort = %.2f\n", ratio(sortTime, baselines.sort));
    click(*table.horizontalHeader()->viewport(), headerPoint(table, TrackColumn::title));
    settle();
    table.horizontalScrollBar()->setValue(0);
    settle();

    // --- section ---
    SidebarView& sidebar = window.main->sidebar();
    std::vector<double> toDrm;
    std::vector<double> toAll;
    for (int run = 0; run < runs; ++run) {
        for (const Kind kind : {Kind::drm, Kind::allTracks}) {
            const QPoint at = sidebarPoint(sidebar, Selection::of(kind));
            (kind == Kind::drm ? toDrm : toAll).push_back(timeToFrame([&] {
                click(*sidebar.list()->viewport(), at);
            }));
        }
    }
    std::vector<double> switches = toDrm;
    switches.insert(switches.end(), toAll.begin(), toAll.end());
    const double section = median(switches);
    std::printf("window section switch: %.1f ms (to \"DRM-geschützt\" %.1f ms, to \"Alle "
                "Tracks\" %.1f ms); stable_sort of the titles: %.1f ms\n",
        section * 1e3, median(toDrm) * 1e3, median(toAll) * 1e3, baselines.section * 1e3);
    std::printf("ratio window_section = %.2f\n", ratio(section, baselines.section));

    runSession(window, dataFolder);
    stopWindow(window);
}

void measureSession(const QString& dataFolder)
{
    Window window;
    startWindow(window);
    // The first sort keys and counts of the library are made before the session.
    settle(3000);
    runSession(window, dataFolder);
    stopWindow(window);
}

namespace {

void runSession(Window& window, const QString& dataFolder)
{
    LibraryCoordinator& library = window.root->library();
    LibraryTableView& table = window.table();
    QLineEdit& field = *window.screen->searchBar()->field();
    SidebarView& sidebar = window.main->sidebar();
    settle(300);
    DebugLog::shared().setText(QString());
    MainThreadWatchdog watchdog(MainThreadWatchdog::steadyClock(),
        dataFolder + QStringLiteral("/session-hangs.log"),
        MainThreadWatchdog::Timing{0ms, 20ms, 5s});
    watchdog.setReportThreshold(100);
    watchdog.start();
    // Beside the watchdog, the gaps of 100 ms or more with what the session was doing then.
    BlockProbe probe(100'000'000);
    std::vector<std::pair<qint64, const char*>> steps;
    auto step = [&](const char* name) { steps.emplace_back(probe.elapsed(), name); };
    probe.start();
    settle(200);

    step("search typed");
    for (const QChar c : QStringLiteral("salsa noche")) {
        typeKey(field, Qt::Key_unknown, QString(c));
        settle(30);
    }
    step("search cleared");
    for (int i = 0; i < 11; ++i) {
        typeKey(field, Qt::Key_Backspace, QString());
        settle(30);
    }
    step("sorted");
    for (const TrackColumn column : {TrackColumn::artist, TrackColumn::description,
             TrackColumn::lastPlayed, TrackColumn::title}) {
        click(*table.horizontalHeader()->viewport(), headerPoint(table, column));
        settle(100);
    }
    table.horizontalScrollBar()->setValue(0);
    step("sections");
    QList<Selection> sections;
    for (const Kind kind :
        {Kind::processable, Kind::processed, Kind::drm, Kind::cloud, Kind::appleMusic})
        sections.append(Selection::of(kind));
    for (const Playlist& playlist : library.playlists())
        sections.append(Selection::playlist(playlist.id));
    for (const SmartPlaylist& playlist : library.smartPlaylists())
        sections.append(Selection::smartPlaylist(playlist.id));
    sections.append(Selection::of(Kind::allTracks));
    for (const Selection& selection : std::as_const(sections)) {
        click(*sidebar.list()->viewport(), sidebarPoint(sidebar, selection));
        settle(150);
    }
    // A playlist played from its header bar: every song of it goes to the player and its queue.
    if (!library.playlists().isEmpty()) {
        step("playlist played");
        click(*sidebar.list()->viewport(),
            sidebarPoint(sidebar, Selection::playlist(library.playlists().first().id)));
        settle(300);
        for (QAbstractButton* button : window.screen->findChildren<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("Playlist abspielen") && button->isVisible()) {
                button->click();
                break;
            }
        }
        settle(1000);
        click(*sidebar.list()->viewport(), sidebarPoint(sidebar, Selection::of(Kind::allTracks)));
        settle(300);
    }
    const QHeaderView& header = *table.horizontalHeader();
    const int titleColumn = static_cast<int>(TrackColumn::title);
    const QPoint firstRow(header.sectionViewportPosition(titleColumn) + 20, table.rowHeight(0) / 2);
    step("track played");
    click(*table.viewport(), firstRow, true);
    settle(1500);
    watchdog.stop();
    probe.stop();
    settle();
    for (const BlockProbe::Gap& gap : probe.gaps()) {
        const char* during = "start";
        for (const auto& [at, name] : steps) {
            if (at < gap.end - gap.length)
                during = name;
        }
        std::printf("  gap %.0f ms at %.2f s, during \"%s\" (ran %.0f ms)\n", gap.length / 1e6,
            gap.end / 1e9, during, gap.ran / 1e6);
    }

    const QStringList stalls
        = DebugLog::shared().text().split(u'\n').filter(QStringLiteral("Main-Thread"));
    for (const QString& line : stalls)
        std::printf("  %s\n", qPrintable(line));
    std::printf("session: %lld sections, %s\n", static_cast<long long>(sections.size()),
        window.root->sequencer().currentEntry() ? "a track plays" : "nothing plays");
    std::printf("stalls_over_100ms = %lld\n", static_cast<long long>(stalls.size()));
}

} // namespace

namespace {

// Distinct tiny WAVs: each file's tone has a pitch of its own, also across the runs, so that no
// file is a copy of another.
QList<QUrl> writeImportFiles(const QString& folder, int run)
{
    QList<QUrl> urls;
    (void)QDir().mkpath(folder);
    for (int i = 0; i < importedFiles; ++i) {
        const QString path = QStringLiteral("%1/Neu %2.wav").arg(folder).arg(i);
        writeTone(path, 0.1, 8000, 300 + 0.5 * (run * importedFiles + i));
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

// What the main thread's 2 ms timer and the idle thread beside it saw over one run.
struct Blocks {
    double longestOwn = 0; // seconds, the idle thread's stalls taken out
    double longest = 0; // seconds
    double idleLongest = 0; // seconds
    std::vector<BlockProbe::Gap> gaps;
};

// Ends a run's line: its first gaps of 20 ms or more.
void printGaps(const Blocks& run)
{
    for (std::size_t g = 0; g < std::min<std::size_t>(run.gaps.size(), 6); ++g)
        std::printf(" %.0f ms at %.2f s (ran %.0f ms)", run.gaps[g].length / 1e6,
            run.gaps[g].end / 1e9, run.gaps[g].ran / 1e6);
    std::printf("%s\n", run.gaps.size() > 6 ? " ..." : "");
}

// The worst of the runs of a figure, and its lines.
struct WorstBlocks {
    double own = 0;
    double raw = 0;
    double idle = 0;

    void add(const Blocks& run)
    {
        own = std::max(own, run.longestOwn);
        raw = std::max(raw, run.longest);
        idle = std::max(idle, run.idleLongest);
    }
    void print(const char* what, const char* ratio) const
    {
        std::printf("%s: longest gap with the machine's own stalls in it %.1f ms; an idle "
                    "thread's longest gap beside %.1f ms\n",
            what, raw * 1e3, idle * 1e3);
        std::printf("ratio %s = %.3f\n", ratio, own);
        std::printf("ratio %s_raw = %.3f\n", ratio, raw);
    }
};

struct ImportRun : Blocks {
    double landed = 0; // seconds from the drop until every file was in the library
    qsizetype libraryBefore = 0;
};

ImportRun dropOnce(Window& window, const QList<QUrl>& urls)
{
    ImportRun run;
    const LibraryCoordinator& library = window.root->library();
    run.libraryBefore = library.tracks().size();
    const qsizetype expected = run.libraryBefore + urls.size();
    QMimeData mime;
    mime.setUrls(urls);
    IdleProbe idle;
    BlockProbe probe(20'000'000);
    probe.start();
    QElapsedTimer clock;
    clock.start();
    // As a drag over the window ends: entered, then dropped on the target that accepted it.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window.main.get(), &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window.main.get(), &drop);
    while (library.tracks().size() < expected && clock.elapsed() < importLimitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    run.landed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (library.tracks().size() < expected)
        std::fprintf(stderr, "only %lld of %lld files were imported within %lld s\n",
            static_cast<long long>(library.tracks().size() - run.libraryBefore),
            static_cast<long long>(urls.size()), importLimitMs / 1000);
    const qint64 until = clock.elapsed() + 1000;
    while (clock.elapsed() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    probe.stop();
    run.idleLongest = idle.stop();
    run.longestOwn = probe.longestOwnSeconds(idle.probe());
    run.longest = probe.longestSeconds();
    run.gaps = probe.gaps();
    return run;
}

} // namespace

void measureImport(const QString& dataFolder)
{
    Window window;
    startWindow(window);
    // The first sort keys and counts of the library are made before the drop.
    settle(3000);
    WorstBlocks worst;
    for (int i = 0; i < importRuns; ++i) {
        const QList<QUrl> urls
            = writeImportFiles(dataFolder + QStringLiteral("/import-%1").arg(i + 1), i);
        const ImportRun run = dropOnce(window, urls);
        std::printf(
            "import %d: %lld files dropped on a library of %lld tracks, all in after %.2f s; "
            "longest block %.1f ms (the machine's own stalls taken out), longest gap "
            "%.1f ms, an idle thread's beside %.1f ms; gaps of 20 ms or more:",
            i + 1, static_cast<long long>(urls.size()), static_cast<long long>(run.libraryBefore),
            run.landed, run.longestOwn * 1e3, run.longest * 1e3, run.idleLongest * 1e3);
        printGaps(run);
        worst.add(run);
        settle(1000);
    }
    worst.print("import", "import_longest_block_s");
    stopWindow(window);
}

namespace {

// Another program's connection to the library that takes its write lock and keeps it until
// release(); readers go on meanwhile, as they do beside any writer.
class LockHolder {
public:
    explicit LockHolder(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        if (!db.open() || !QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")))
            std::fprintf(stderr, "the other program could not take the lock\n");
    }
    ~LockHolder()
    {
        release();
        QSqlDatabase::removeDatabase(name_);
    }
    void release()
    {
        if (released_)
            return;
        released_ = true;
        QSqlDatabase db = QSqlDatabase::database(name_);
        (void)QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }

private:
    const QString name_ = QStringLiteral("holder");
    bool released_ = false;
};

// What a teacher does to a library while it is held: every kind of edit the window offers, each
// on songs of its own; `run` keeps the names and songs of the runs apart.
void editWhileHeld(LibraryCoordinator& library, int run)
{
    // The songs are picked before the first edit: a copy of the library's list kept meanwhile
    // would make every edit copy the list, which the window never does.
    std::vector<Track> songs;
    {
        const TrackList& tracks = library.tracks();
        const qsizetype base = static_cast<qsizetype>(run) * 200;
        for (qsizetype i = 0; i < 75; ++i)
            songs.push_back(tracks.at((base + i * 97) % tracks.size()));
    }
    auto song = [&](qsizetype i) { return songs.at(static_cast<std::size_t>(i)); };
    for (int i = 0; i < 10; ++i) {
        library.setComment(song(i).id, QStringLiteral("Kurs %1").arg(i));
        library.setDanceStyle(song(10 + i).id, DanceStyle::tango);
        library.setTags(song(20 + i).id, {QStringLiteral("Probe")});
        library.markPlayed(song(30 + i).id);
        settle(20);
    }
    const auto made = library.createPlaylist(QStringLiteral("Halten %1").arg(run));
    const auto other = library.createPlaylist(QStringLiteral("Weg %1").arg(run));
    if (made) {
        QList<Track> added;
        for (int i = 0; i < 20; ++i)
            added.append(song(40 + i));
        (void)library.addTracksToPlaylist(added, made->id);
        settle(20);
        library.renamePlaylist(made->id, QStringLiteral("Gehalten %1").arg(run));
        library.moveTrack(made->id, added.at(3).id, 1);
        library.moveTrackToEdge(made->id, added.at(5).id, true);
        (void)library.removeTrackFromPlaylist(made->id, added.at(7).id);
    }
    if (other)
        library.deletePlaylist(other->id);
    SmartRules rules;
    rules.danceStyles = {DanceStyle::tango};
    if (const auto smart
        = library.createSmartPlaylist(QStringLiteral("Tango %1").arg(run), rules)) {
        SmartPlaylist changed = *smart;
        changed.rules.bpmMin = 100;
        (void)library.updateSmartPlaylist(changed);
    }
    for (int i = 0; i < 5; ++i)
        library.deleteTrack(song(70 + i).id);
    settle(50);
}

struct HoldRun : Blocks {
    double landed = 0; // seconds from the release until no write waited
    qsizetype waited = 0; // writes waiting at the release
};

HoldRun holdOnce(Window& window, int number)
{
    HoldRun run;
    DatabaseQueue& queue = window.root->database().dbQueue();
    LockHolder holder(queue.path());
    QElapsedTimer held;
    held.start();
    editWhileHeld(window.root->library(), number);
    while (held.elapsed() < holdMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    run.waited = queue.waitingWrites().size();
    IdleProbe idle;
    BlockProbe probe(20'000'000);
    probe.start();
    QElapsedTimer clock;
    clock.start();
    holder.release();
    while (!queue.waitingWrites().isEmpty() && clock.elapsed() < holdLandLimitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    run.landed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (!queue.waitingWrites().isEmpty())
        std::fprintf(stderr, "%lld writes still waited %lld s after the release\n",
            static_cast<long long>(queue.waitingWrites().size()), holdLandLimitMs / 1000);
    const qint64 until = clock.elapsed() + 1000;
    while (clock.elapsed() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    probe.stop();
    run.idleLongest = idle.stop();
    run.longestOwn = probe.longestOwnSeconds(idle.probe());
    run.longest = probe.longestSeconds();
    run.gaps = probe.gaps();
    return run;
}

} // namespace

void measureAfterHold()
{
    Window window;
    startWindow(window);
    settle(3000);
    WorstBlocks worst;
    for (int i = 0; i < holdRuns; ++i) {
        const HoldRun run = holdOnce(window, i);
        std::printf("hold %d: %lld writes waited %lld s, all landed %.2f s after the release; "
                    "longest block %.1f ms (the machine's own stalls taken out), longest gap "
                    "%.1f ms, an idle thread's beside %.1f ms; gaps of 20 ms or more:",
            i + 1, static_cast<long long>(run.waited), holdMs / 1000, run.landed,
            run.longestOwn * 1e3, run.longest * 1e3, run.idleLongest * 1e3);
        printGaps(run);
        worst.add(run);
        settle(1000);
    }
    worst.print("hold release", "hold_release_longest_block_s");
    stopWindow(window);
}

} // namespace velvora::bench
