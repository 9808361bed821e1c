// The start of the program on a large system library, as a teacher sees it: the composition root
// and the main window are built on a data folder whose export lists 50,000 songs (and whose
// database holds the few hundred of them that were played before), the library is read and
// merged, and the table shows it and fills. A timer on the main thread, started before anything
// is built, notes every gap between two of its ticks: the longest gap is the longest time the
// window could not answer.
//
// The reference, measured through the same start: the same timer on a thread of its own that
// does nothing else. Its gaps are the machine's own stalls (a virtual machine's host, a busy
// host's scheduler), in which no thread of any program runs; they are taken out of the main
// thread's gaps that they overlap.
//
// ratio startup_longest_block_s = the longest gap, in seconds, from the start until 5 s after the
//                                 table first painted the library's rows, the machine's own
//                                 stalls taken out; the worst of the runs (goal <= 0.1). The
//                                 composition root and the window are built in the program's
//                                 own steps, with the event loop running between them. Printed
//                                 beside: the longest gap with the stalls in it, the longest
//                                 once the window is shown, and the gaps of 20 ms or more with
//                                 the time the main thread ran in each (what a loaded machine
//                                 stretches is the main thread's own work; a gap it hardly ran
//                                 in was the machine's).
//
// The same start on a library whose 50,000 tracks are stored in the database (files the teacher
// imported, with a playlist and a smart playlist) and no export:
//
// ratio startup_longest_block_stored_s = the longest gap, as above, from the start until 5 s
//                                        after the table first painted all stored tracks
//                                        (goal <= 0.1).

#include "library_view/LibraryStartBenchmark.h"

#include "app/FirstUse.h"
#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "core/Database.h"
#include "core/LibraryFolders.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "library_view/LibraryWindowBenchmark.h"
#include "support/SampleTrack.h"
#include "support/ToneFile.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryView.h"
#include "ui/library/TrackTableModel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSplitter>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>
#include <unistd.h>

namespace velvora::bench {

namespace {

constexpr int songCount = 50'000;
constexpr int storedCount = 500; // played before: stored, and found again by their export path
constexpr int startRuns = 3;
constexpr qint64 afterShownNs = 5'000'000'000;
constexpr qint64 limitNs = 60'000'000'000;

bool isCloudSong(int i)
{
    return i % 10 == 9;
}

QString songPath(const QString& songs, int i)
{
    return QStringLiteral("%1/%2 Milonga.m4a").arg(songs).arg(i);
}

// The export names each song's file; every file is a hard link to one short tone, so that the
// songs read as local ones without 50,000 copies. Every tenth song is in the cloud only, every
// fiftieth is protected.
bool writeLibrary(const QString& exportPath, const QString& songs, const QString& tone)
{
    QFile file(exportPath);
    if (!QDir().mkpath(songs) || !file.open(QIODevice::WriteOnly))
        return false;
    QByteArray out = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Major Version</key><integer>1</integer>
	<key>Tracks</key>
	<dict>
)";
    const QByteArray toneName = QFile::encodeName(tone);
    for (int i = 0; i < songCount; ++i) {
        const Track t = sampleTrack(i);
        const QByteArray n = QByteArray::number(i + 1);
        out += "\t\t<key>" + n + "</key>\n\t\t<dict>\n";
        out += "\t\t\t<key>Track ID</key><integer>" + n + "</integer>\n";
        out += "\t\t\t<key>Persistent ID</key><string>"
            + QByteArray::number(0x4A3B2C1D00000000ULL + static_cast<quint64>(i), 16).toUpper()
            + "</string>\n";
        out += "\t\t\t<key>Name</key><string>" + t.title.toHtmlEscaped().toUtf8() + "</string>\n";
        out += "\t\t\t<key>Artist</key><string>" + t.artist->toHtmlEscaped().toUtf8()
            + "</string>\n";
        out += "\t\t\t<key>Album</key><string>" + t.album->toHtmlEscaped().toUtf8() + "</string>\n";
        out += "\t\t\t<key>Total Time</key><integer>"
            + QByteArray::number(static_cast<qint64>(t.duration * 1000)) + "</integer>\n";
        out += "\t\t\t<key>Year</key><integer>" + QByteArray::number(*t.year) + "</integer>\n";
        if (t.comment)
            out += "\t\t\t<key>Comments</key><string>" + t.comment->toHtmlEscaped().toUtf8()
                + "</string>\n";
        out += "\t\t\t<key>Kind</key><string>"
            + QByteArray(t.drmProtected ? "Geschützte AAC-Audiodatei" : "AAC-Audiodatei")
            + "</string>\n";
        out += "\t\t\t<key>Track Type</key><string>File</string>\n";
        const QString path = songPath(songs, i);
        if (!isCloudSong(i)) {
            if (::link(toneName.constData(), QFile::encodeName(path).constData()) != 0)
                return false;
        }
        out += "\t\t\t<key>Location</key><string>" + QUrl::fromLocalFile(path).toEncoded()
            + "</string>\n";
        out += "\t\t</dict>\n";
        if (out.size() > (1 << 20)) {
            if (file.write(out) != out.size())
                return false;
            out.clear();
        }
    }
    out += "\t</dict>\n</dict>\n</plist>\n";
    return file.write(out) == out.size() && file.flush();
}

// The songs played before: stored under their own rows with the export's path as the origin, so
// that every read merges them.
void storePlayedSongs(const QString& songs)
{
    Database database;
    database.dbQueue().write([&](DatabaseConnection& db) {
        for (int i = 0; i < storedCount * 2; i += 2) {
            Track t = sampleTrack(i);
            t.fileHash = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
            t.sourcePath = Location::fromLocalFile(songPath(songs, i));
            t.originalPath = t.sourcePath;
            t.lastPlayedAt = t.createdAt.addDays(i % 400);
            db.execute(TrackRecord::insertStatement(), TrackRecord(t).values());
        }
    });
}

// Notes the longest gap between two ticks of a timer on the thread that starts it, the first gap
// from start(), and the gaps of at least `noteworthy` with the time the thread itself ran in
// each: a gap it ran through is work of its own, one it hardly ran in is the machine giving it no
// processor.
class BlockProbe final : public QObject {
public:
    struct Gap {
        qint64 end = 0; // ns from start()
        qint64 length = 0; // ns
        qint64 ran = 0; // ns the thread ran in it
        qint64 clockEnd = 0; // ns on the steady clock, comparable between probes
    };

    explicit BlockProbe(qint64 noteworthyNs)
        : noteworthyNs_(noteworthyNs)
    {
        timer_.setParent(this); // moves with the probe to another thread
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, [this] { note(); });
    }

    void start()
    {
        clock_.start();
        last_ = longest_ = longestEnd_ = longestAfterBuilt_ = longestPlain_ = 0;
        lastRan_ = threadTime();
        builtAt_ = -1;
        gaps_.clear();
        timer_.start();
    }
    // The window is built and shown: later gaps are those of the running program.
    void markBuilt() { builtAt_ = clock_.nsecsElapsed(); }
    void note()
    {
        const qint64 now = clock_.nsecsElapsed();
        const qint64 ran = threadTime();
        if (now - last_ > longest_) {
            longest_ = now - last_;
            longestEnd_ = now;
        }
        if (builtAt_ >= 0 && last_ >= builtAt_)
            longestAfterBuilt_ = std::max(longestAfterBuilt_, now - last_);
        if (now - last_ >= noteworthyNs_)
            gaps_.push_back({now, now - last_, ran - lastRan_, steadyNow()});
        else
            longestPlain_ = std::max(longestPlain_, now - last_);
        last_ = now;
        lastRan_ = ran;
    }
    void stop()
    {
        note();
        timer_.stop();
    }
    [[nodiscard]] qint64 elapsed() const { return clock_.nsecsElapsed(); }
    [[nodiscard]] double longestSeconds() const { return static_cast<double>(longest_) / 1e9; }
    [[nodiscard]] double longestEndSeconds() const
    {
        return static_cast<double>(longestEnd_) / 1e9;
    }
    [[nodiscard]] double longestAfterBuiltSeconds() const
    {
        return static_cast<double>(longestAfterBuilt_) / 1e9;
    }
    // The noteworthy gaps, longest first.
    [[nodiscard]] std::vector<Gap> gaps() const
    {
        std::vector<Gap> sorted = gaps_;
        std::sort(sorted.begin(), sorted.end(),
            [](const Gap& a, const Gap& b) { return a.length > b.length; });
        return sorted;
    }
    // The longest gap once the time in which `reference` stood still too is taken out of each:
    // what remains is the time this thread alone could not run its timer.
    [[nodiscard]] double longestOwnSeconds(const BlockProbe& reference) const
    {
        qint64 longest = longestPlain_;
        for (const Gap& gap : gaps_) {
            qint64 shared = 0;
            for (const Gap& stall : reference.gaps_) {
                const qint64 from = std::max(gap.clockEnd - gap.length, stall.clockEnd - stall.length);
                const qint64 to = std::min(gap.clockEnd, stall.clockEnd);
                shared += std::max<qint64>(0, to - from);
            }
            longest = std::max(longest, gap.length - shared);
        }
        return static_cast<double>(longest) / 1e9;
    }

    static qint64 steadyNow()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    qint64 noteworthyNs_;

    static qint64 threadTime()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<qint64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 lastRan_ = 0;
    qint64 longest_ = 0;
    qint64 longestEnd_ = 0;
    qint64 builtAt_ = -1;
    qint64 longestAfterBuilt_ = 0;
    qint64 longestPlain_ = 0; // the longest gap below noteworthyNs_
    std::vector<Gap> gaps_;
};

// The reference: the same probe on a thread of its own that does nothing else, beside the start.
// Its gaps are the machine's own stalls of a thread that is always ready.
class IdleProbe {
public:
    IdleProbe()
        : probe_(machineStallNs)
    {
        probe_.moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(&probe_, [this] { probe_.start(); }, Qt::BlockingQueuedConnection);
    }
    ~IdleProbe() { stop(); }
    double stop()
    {
        if (thread_.isRunning()) {
            QMetaObject::invokeMethod(
                &probe_, [this] { probe_.stop(); }, Qt::BlockingQueuedConnection);
            thread_.quit();
            thread_.wait();
        }
        return probe_.longestSeconds();
    }
    [[nodiscard]] const BlockProbe& probe() const { return probe_; }

private:
    // Twice the timer's interval and more: a tick the machine held back.
    static constexpr qint64 machineStallNs = 5'000'000;

    BlockProbe probe_;
    QThread thread_;
};

// When a start's library counts as read: the export's once it is loaded, the stored one once
// every track is in.
using LibraryRead = bool (*)(const LibraryCoordinator&);

bool exportRead(const LibraryCoordinator& library)
{
    return library.state().kind == LibraryCoordinator::State::Kind::loaded;
}

bool storedRead(const LibraryCoordinator& library)
{
    return library.tracks().size() >= songCount;
}

// Notes when the table's viewport first paints rows of the library once it is read.
class ShownProbe final : public QObject {
public:
    ShownProbe(QWidget& viewport, const LibraryCoordinator& library, const TrackTableModel& model,
        LibraryRead read)
        : viewport_(&viewport)
        , library_(library)
        , model_(model)
        , read_(read)
    {
        viewport_->installEventFilter(this);
    }
    ~ShownProbe() override
    {
        if (viewport_)
            viewport_->removeEventFilter(this);
    }
    [[nodiscard]] bool shown() const noexcept { return shown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == viewport_ && event->type() == QEvent::Paint && read_(library_)
            && model_.rowCount() > 0)
            shown_ = true;
        return false;
    }

private:
    QPointer<QWidget> viewport_;
    const LibraryCoordinator& library_;
    const TrackTableModel& model_;
    LibraryRead read_;
    bool shown_ = false;
};

struct Run {
    double longest = 0; // seconds
    double longestAt = 0; // seconds from the start to the end of the longest gap
    double longestAfterBuilt = 0; // seconds, the longest gap once the window was built and shown
    double idleLongest = 0; // seconds, the longest gap of the idle thread beside
    double longestOwn = 0; // seconds, the longest gap with the idle thread's stalls taken out
    std::vector<BlockProbe::Gap> gaps; // the noteworthy ones, longest first
    double built = 0; // seconds from the start until the window was built and shown
    double shown = 0; // seconds from the start to the first painted library
    qsizetype tracks = 0;
};

Run startOnce(LibraryRead read, const char* library)
{
    Run run;
    IdleProbe idle;
    BlockProbe probe(20'000'000);
    probe.start();
    // As the program starts: the services once the library file and the audio graph are made,
    // the window in steps after them, shown once built.
    prepareWindowFirstUse();
    std::unique_ptr<RootModel> root;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<ShownProbe> shownProbe;
    bool built = false;
    root = std::make_unique<RootModel>(libraryBenchmarkPlatform(), [&] {
        main = std::make_unique<MainWindow>(*root, [&] {
            auto* screen = qobject_cast<LibraryView*>(main->librarySplitter().widget(0));
            shownProbe = std::make_unique<ShownProbe>(
                *screen->table()->viewport(), root->library(), *screen->tableModel(), read);
            main->show();
            built = true;
        });
    });
    while (!built && probe.elapsed() < limitNs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    probe.markBuilt();
    run.built = static_cast<double>(probe.elapsed()) / 1e9;
    const auto shown = [&] { return shownProbe && shownProbe->shown(); };
    while (!shown() && probe.elapsed() < limitNs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    run.shown = static_cast<double>(probe.elapsed()) / 1e9;
    if (!shown())
        std::fprintf(
            stderr, "the %s was not shown within %lld s\n", library, limitNs / 1'000'000'000);
    const qint64 until = probe.elapsed() + afterShownNs;
    while (probe.elapsed() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    probe.stop();
    run.idleLongest = idle.stop();
    run.longestOwn = probe.longestOwnSeconds(idle.probe());
    run.gaps = probe.gaps();
    run.longest = probe.longestSeconds();
    run.longestAt = probe.longestEndSeconds();
    run.longestAfterBuilt = probe.longestAfterBuiltSeconds();
    run.tracks = root->library().tracks().size();
    shownProbe.reset();
    main.reset();
    root.reset();
    return run;
}

// The stored library: every track is a file the teacher imported, a hard link to the one tone
// as the export's songs are; a playlist of every 40th track and a smart playlist of the fast
// ones, written in one transaction.
bool storeImportedLibrary(const QString& files, const QString& tone)
{
    if (!QDir().mkpath(files))
        return false;
    const QByteArray toneName = QFile::encodeName(tone);
    Database database;
    bool linked = true;
    database.dbQueue().write([&](DatabaseConnection& db) {
        const Playlist playlist{
            QUuid::createUuid(), QStringLiteral("Salsa-Kurs"), QDateTime::currentDateTimeUtc(), 0};
        TrackRepository::createPlaylist(db, playlist);
        for (int i = 0; i < songCount && linked; ++i) {
            Track t = sampleTrack(i);
            t.sourceType = Track::SourceType::imported;
            t.fileHash = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
            const QString path = QStringLiteral("%1/%2 Vals.wav").arg(files).arg(i);
            linked = ::link(toneName.constData(), QFile::encodeName(path).constData()) == 0;
            t.sourcePath = Location::fromLocalFile(path);
            if (i % 3 == 0)
                t.lastPlayedAt = t.createdAt.addDays(i % 400);
            db.execute(TrackRecord::insertStatement(), TrackRecord(t).values());
            if (i % 40 == 0)
                TrackRepository::addTrack(db, playlist.id, t.id);
        }
    });
    if (!linked)
        return false;
    SmartRules fast;
    fast.bpmMin = 160;
    TrackRepository repository(database);
    (void)repository.createSmartPlaylist(QStringLiteral("Schnell"), fast);
    return true;
}

// Starts the program startRuns times on the data folder set up, printing each start as
// "<label> N: ..." and the worst as "ratio <ratio>".
void startRepeatedly(LibraryRead read, const char* library, const char* label,
    const char* summaryPrefix, const char* ratio)
{
    double worst = 0;
    double worstAfterBuilt = 0;
    double worstIdle = 0;
    double worstWithStalls = 0;
    for (int i = 0; i < startRuns; ++i) {
        const Run run = startOnce(read, library);
        std::printf("%s %d: window built and shown after %.0f ms, %lld tracks shown after %.2f s; "
                    "longest block %.1f ms (the machine's own stalls taken out); longest gap "
                    "%.1f ms, ending %.2f s after the start; once the window was built: %.1f ms\n",
            label, i + 1, run.built * 1e3, static_cast<long long>(run.tracks), run.shown,
            run.longestOwn * 1e3, run.longest * 1e3, run.longestAt, run.longestAfterBuilt * 1e3);
        std::printf("  an idle thread beside: longest gap %.1f ms; the main thread's gaps of 20 "
                    "ms or more:",
            run.idleLongest * 1e3);
        for (std::size_t g = 0; g < std::min<std::size_t>(run.gaps.size(), 6); ++g)
            std::printf(" %.0f ms at %.2f s (ran %.0f ms)", run.gaps[g].length / 1e6,
                run.gaps[g].end / 1e9, run.gaps[g].ran / 1e6);
        std::printf("%s\n", run.gaps.size() > 6 ? " ..." : "");
        worst = std::max(worst, run.longestOwn);
        worstWithStalls = std::max(worstWithStalls, run.longest);
        worstIdle = std::max(worstIdle, run.idleLongest);
        worstAfterBuilt = std::max(worstAfterBuilt, run.longestAfterBuilt);
    }
    std::printf("%slongest block once the window was built: %.1f ms\n", summaryPrefix,
        worstAfterBuilt * 1e3);
    std::printf("%slongest gap of the idle thread beside (the machine's own): %.1f ms\n",
        summaryPrefix, worstIdle * 1e3);
    std::printf("%slongest gap with the machine's own stalls in it: %.1f ms\n", summaryPrefix,
        worstWithStalls * 1e3);
    std::printf("ratio %s = %.3f\n", ratio, worst);
}

} // namespace

void measureStoredStartBlocks(const QString& dataHome)
{
    const QByteArray previousHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    const QString tone = dataHome + QStringLiteral("/tone.wav");
    (void)QDir().mkpath(LibraryFolders::applicationSupport());
    writeTone(tone, 4.0);
    if (!storeImportedLibrary(dataHome + QStringLiteral("/files"), tone)) {
        std::fprintf(stderr, "the stored library could not be written\n");
        qputenv("XDG_DATA_HOME", previousHome);
        return;
    }
    startRepeatedly(storedRead, "stored library", "stored start",
        "stored library: ", "startup_longest_block_stored_s");
    qputenv("XDG_DATA_HOME", previousHome);
}

void measureStartBlocks(const QString& dataHome)
{
    const QByteArray previousHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    const QString folder = LibraryFolders::applicationSupport();
    const QString tone = dataHome + QStringLiteral("/tone.wav");
    writeTone(tone, 4.0);
    if (!writeLibrary(
            folder + QStringLiteral("/Library.xml"), dataHome + QStringLiteral("/songs"), tone)) {
        std::fprintf(stderr, "the export could not be written\n");
        qputenv("XDG_DATA_HOME", previousHome);
        return;
    }
    storePlayedSongs(dataHome + QStringLiteral("/songs"));
    startRepeatedly(exportRead, "library", "start", "", "startup_longest_block_s");
    qputenv("XDG_DATA_HOME", previousHome);
}

} // namespace velvora::bench
