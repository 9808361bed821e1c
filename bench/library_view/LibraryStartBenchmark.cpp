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
//                                 own steps, with the event loop running between them.
// ratio startup_longest_block_s_raw = the same with the stalls in it. Printed beside: the longest
//                                 once the window is shown, and the gaps of 20 ms or more with
//                                 the time the main thread ran in each (what a loaded machine
//                                 stretches is the main thread's own work; a gap it hardly ran
//                                 in was the machine's).
//
// ratio startup_longest_sleep_s = over the same time, the longest stretch in which the main thread
//                                 was neither running nor waiting for a processor, as the
//                                 kernel's scheduler statistics of the thread tell it: asleep
//                                 waiting for something (a worker's future, a lock, a thread);
//                                 the worst of the runs (goal <= 0.02). The timer above keeps
//                                 ticking, so that the event loop waits for events in 2 ms steps
//                                 and a wait on anything else stands out. The machine's time is
//                                 taken out of each sleep as support/SleepWatch.h tells
//                                 (SleepLedger::longestOwnNs): the idle thread's sleeps beyond its
//                                 tick, the stalls of the processor the main thread slept on seen
//                                 by a watcher bound to each processor above every thread (FIFO,
//                                 with real-time rights; which stall excuses a sleep is
//                                 test::excusingStalls's rule, the recording tests' too), what a
//                                 wait of the event loop outlasted its timeout by, and what no
//                                 sample found the thread asleep in ("running": the host took the
//                                 processor from under it).
// ratio startup_longest_sleep_s_raw = the same with the machine's time in it. Printed beside: the
//                                 idle thread's longest sleep, and the main thread's sleeps of
//                                 10 ms or more with the call each slept in and the pages read
//                                 from disk meanwhile, by the main thread and by the whole
//                                 process: a page of a library that a busy machine's memory had
//                                 let go of is read back at its next use, and whoever needs it
//                                 waits for the disk (they still count).
//
// The same start on a library whose 50,000 tracks are stored in the database (files the teacher
// imported, with a playlist and a smart playlist) and no export:
//
// ratio startup_longest_block_stored_s = the longest gap, as above, from the start until 5 s
//                                        after the table first painted all stored tracks
//                                        (goal <= 0.1).
// ratio startup_longest_sleep_stored_s = the longest sleep of the main thread, as above, over the
//                                        same time (goal <= 0.02).
//
// The same start on an export of 50,000 songs whose files are hard links to six tones of one
// length, after the first start stored one song of each tone (its file copied into the media
// folder, as a first use copies it): every other local song is a byte copy of a stored song, and
// the start links each to its row after hashing them on a worker.
//
// ratio startup_longest_block_linked_s = the longest gap, as above, from the start until 5 s after
//                                        the table first painted the listed copies with their
//                                        rows' plays (goal <= 0.1).
// ratio startup_longest_sleep_linked_s = the longest sleep of the main thread, as above, over the
//                                        same time (goal <= 0.02).
// Each beside its _raw figure, as above.

#include "library_view/LibraryStartBenchmark.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "app/Startup.h"
#include "core/Database.h"
#include "core/FileHashing.h"
#include "core/LibraryFolders.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "library_view/LibraryWindowBenchmark.h"
#include "support/BlockProbe.h"
#include "support/SampleTrack.h"
#include "support/SleepWatch.h"
#include "support/StallWatch.h"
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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace velvora::bench {

namespace {

constexpr int songCount = 50'000;
constexpr int storedCount = 500; // played before: stored, and found again by their export path
constexpr int usedPlays = 5; // of each song stored before the start with copies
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

// The export names each song's file; every file is a hard link to one of a few short tones (song
// i to tone i modulo their number), so that the songs read as local ones without 50,000 copies.
// Every tenth song is in the cloud only, every fiftieth is protected.
bool writeLibrary(const QString& exportPath, const QString& songs, const QStringList& tones)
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
    for (int i = 0; i < songCount; ++i) {
        const QByteArray toneName = QFile::encodeName(tones.at(i % tones.size()));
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

// The songs of the first tones.size() (after the first, a protected one) used on a first start:
// each stored as a first use stores it, its file copied into the media folder under its id, with
// its content's hash, the export's path as its origin and some plays.
bool storeUsedSongs(const QString& songs, const QStringList& tones)
{
    if (!QDir().mkpath(LibraryFolders::media()))
        return false;
    Database database;
    bool copied = true;
    database.dbQueue().write([&](DatabaseConnection& db) {
        for (int i = 1; i <= tones.size() && copied; ++i) {
            const QString tone = tones.at(i % tones.size());
            Track t = sampleTrack(i);
            t.fileHash = FileHashing::sha256Hex(tone);
            const QString copy
                = LibraryFolders::media() + u'/' + uuidText(t.id) + QStringLiteral(".wav");
            copied = QFile::copy(tone, copy);
            t.sourcePath = Location::fromLocalFile(copy);
            t.originalPath = Location::fromLocalFile(songPath(songs, i));
            t.playCount = usedPlays;
            db.execute(TrackRecord::insertStatement(), TrackRecord(t).values());
        }
    });
    return copied;
}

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

// The export's once its listed copies show their rows' plays: the last local song of the export,
// which stands last but for cloud songs, is one of them.
bool copiesLinked(const LibraryCoordinator& library)
{
    if (!exportRead(library))
        return false;
    const TrackList& tracks = library.tracks();
    for (qsizetype i = tracks.size() - 1; i >= 0; --i) {
        if (!tracks.at(i).isCloud)
            return tracks.at(i).playCount == usedPlays;
    }
    return false;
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
    double longestSleep = 0; // seconds, the main thread's longest sleep outside its event loop
    double longestOwnSleep = 0; // seconds, the same with the idle thread's stalls taken out
    double idleLongestSleep = 0; // seconds, the idle thread's
    std::vector<SleepWatch::Sleep> sleeps; // the main thread's of 5 ms or more, longest first
    qint64 startedAt = 0; // ns on the steady clock
    bool sleepsComplete = false;
    std::string processorWatch; // whether each processor had a watcher above every thread
    double built = 0; // seconds from the start until the window was built and shown
    double shown = 0; // seconds from the start to the first painted library
    qsizetype tracks = 0;
};

Run startOnce(LibraryRead read, const char* library)
{
    Run run;
    IdleProbe idle;
    const test::StallWatch processors;
    BlockProbe probe(20'000'000);
    probe.start();
    run.startedAt = BlockProbe::steadyNow();
    SleepWatch sleepWatch({::gettid(), idle.tid()});
    // As the program starts (app/Startup.h).
    std::unique_ptr<ShownProbe> shownProbe;
    bool built = false;
    auto start = std::make_unique<Startup>(
        libraryBenchmarkPlatform(), [&](RootModel& root, MainWindow& main) {
            auto* screen = qobject_cast<LibraryView*>(main.librarySplitter().widget(0));
            shownProbe = std::make_unique<ShownProbe>(
                *screen->table()->viewport(), root.library(), *screen->tableModel(), read);
            built = true;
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
    sleepWatch.stop();
    run.longestSleep = sleepWatch.longestSeconds(0);
    run.longestOwnSleep = sleepWatch.longestOwnSeconds(0, 1, processors.watchers());
    run.processorWatch = processors.describe();
    run.idleLongestSleep = sleepWatch.longestSeconds(1);
    run.sleeps = sleepWatch.sleeps(0);
    run.sleepsComplete = sleepWatch.complete();
    run.idleLongest = idle.stop();
    run.longestOwn = probe.longestOwnSeconds(idle.probe());
    run.gaps = probe.gaps();
    run.longest = probe.longestSeconds();
    run.longestAt = probe.longestEndSeconds();
    run.longestAfterBuilt = probe.longestAfterBuiltSeconds();
    run.tracks = start->root().library().tracks().size();
    shownProbe.reset();
    start.reset();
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
// "<label> N: ..." and the worst as "ratio <ratio>" and "ratio <sleepRatio>".
void startRepeatedly(LibraryRead read, const char* library, const char* label,
    const char* summaryPrefix, const char* ratio, const char* sleepRatio)
{
    double worst = 0;
    double worstAfterBuilt = 0;
    double worstIdle = 0;
    double worstWithStalls = 0;
    double worstSleep = 0;
    double worstSleepWithStalls = 0;
    double worstIdleSleep = 0;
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
        if (!run.sleepsComplete)
            std::fprintf(stderr, "the scheduler's statistics of the threads could not be read\n");
        std::printf(
            "  longest sleep of the main thread %.1f ms (the idle thread's sleeps beyond its "
            "tick and the stalls of the processor it slept on taken out; %s), %.1f ms with them; "
            "the idle thread's, ticking every 2 ms: %.1f ms; the main thread's sleeps of 10 ms "
            "or more:",
            run.longestOwnSleep * 1e3, run.processorWatch.c_str(), run.longestSleep * 1e3,
            run.idleLongestSleep * 1e3);
        std::size_t listed = 0;
        for (const SleepWatch::Sleep& sleep : run.sleeps) {
            if (sleep.length < 10'000'000 || listed == 6)
                break;
            std::printf(" %.0f ms at %.2f s (%s, processor %d", sleep.length / 1e6,
                (sleep.end - run.startedAt) / 1e9, sleep.in.c_str(), sleep.cpu);
            if (sleep.processReads > 0)
                std::printf(", pages read from disk meanwhile: %ld by it, %ld in all",
                    sleep.ownReads, sleep.processReads);
            std::printf(")");
            ++listed;
        }
        std::printf("\n");
        worst = std::max(worst, run.longestOwn);
        worstSleep = std::max(worstSleep, run.longestOwnSleep);
        worstSleepWithStalls = std::max(worstSleepWithStalls, run.longestSleep);
        worstIdleSleep = std::max(worstIdleSleep, run.idleLongestSleep);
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
    std::printf("ratio %s_raw = %.3f\n", ratio, worstWithStalls);
    std::printf("%slongest sleep of the idle thread beside, a tick at a time: %.1f ms\n",
        summaryPrefix, worstIdleSleep * 1e3);
    std::printf("%slongest sleep of the main thread with the idle thread's in it: %.1f ms\n",
        summaryPrefix, worstSleepWithStalls * 1e3);
    std::printf("ratio %s = %.3f\n", sleepRatio, worstSleep);
    std::printf("ratio %s_raw = %.3f\n", sleepRatio, worstSleepWithStalls);
}

// Points the program's data folder at `dataHome` while it lives.
class DataHome final {
public:
    explicit DataHome(const QString& dataHome)
        : previous_(qgetenv("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    }
    ~DataHome() { qputenv("XDG_DATA_HOME", previous_); }
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

private:
    QByteArray previous_;
};

} // namespace

void measureStoredStartBlocks(const QString& dataHome)
{
    const DataHome home(dataHome);
    const QString tone = dataHome + QStringLiteral("/tone.wav");
    (void)QDir().mkpath(LibraryFolders::applicationSupport());
    writeTone(tone, 4.0);
    if (!storeImportedLibrary(dataHome + QStringLiteral("/files"), tone)) {
        std::fprintf(stderr, "the stored library could not be written\n");
        return;
    }
    startRepeatedly(storedRead, "stored library", "stored start",
        "stored library: ", "startup_longest_block_stored_s", "startup_longest_sleep_stored_s");
}

void measureStartBlocks(const QString& dataHome)
{
    const DataHome home(dataHome);
    const QString folder = LibraryFolders::applicationSupport();
    const QString tone = dataHome + QStringLiteral("/tone.wav");
    writeTone(tone, 4.0);
    if (!writeLibrary(
            folder + QStringLiteral("/Library.xml"), dataHome + QStringLiteral("/songs"), {tone})) {
        std::fprintf(stderr, "the export could not be written\n");
        return;
    }
    storePlayedSongs(dataHome + QStringLiteral("/songs"));
    startRepeatedly(
        exportRead, "library", "start", "", "startup_longest_block_s", "startup_longest_sleep_s");
}

void measureLinkedStartBlocks(const QString& dataHome)
{
    const DataHome home(dataHome);
    const QString folder = LibraryFolders::applicationSupport();
    (void)QDir().mkpath(folder);
    // Short, so that hashing every song on the worker takes seconds, not minutes.
    QStringList tones;
    for (int i = 0; i < 6; ++i) {
        tones.append(dataHome + QStringLiteral("/tone%1.wav").arg(i));
        writeTone(tones.last(), 0.1, 8000, 220 + 110 * i);
    }
    const QString songs = dataHome + QStringLiteral("/songs");
    if (!writeLibrary(folder + QStringLiteral("/Library.xml"), songs, tones)
        || !storeUsedSongs(songs, tones)) {
        std::fprintf(stderr, "the export with copies could not be written\n");
        return;
    }
    startRepeatedly(copiesLinked, "library with copies", "linked start",
        "linked start: ", "startup_longest_block_linked_s", "startup_longest_sleep_linked_s");
}

} // namespace velvora::bench
