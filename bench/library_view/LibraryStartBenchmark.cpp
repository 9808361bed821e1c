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
// ratio startup_longest_sleep_s = over the same time, the longest stretch in which the main thread
//                                 was neither running nor waiting for a processor, as the
//                                 kernel's scheduler statistics of the thread tell it: asleep
//                                 waiting for something (a worker's future, a lock, a thread);
//                                 the worst of the runs (goal <= 0.02). The timer above keeps
//                                 ticking, so that the event loop waits for events in 2 ms steps
//                                 and a wait on anything else stands out. Printed beside: the
//                                 idle thread's sleeps, which last a tick at a time but for the
//                                 machine's own stalls; these are taken out of the main thread's
//                                 sleeps as above. So are the stalls of the one processor the
//                                 main thread slept on: a virtual machine's host stops its
//                                 processors one at a time (for a tenth of a second on a busy
//                                 host), which an idle thread on another one does not see; a
//                                 watcher bound to each processor above every thread (FIFO, with
//                                 real-time rights) sees them. And so is what a wait of the event
//                                 loop outlasted its timeout by (beyond a millisecond's slack):
//                                 its timer fired late, which is the machine's stall too. And a
//                                 sleep counts no longer than the samples of the thread's state
//                                 (each half millisecond) found it asleep: where the kernel showed
//                                 it running or ready to run, yet its run time fell behind, the
//                                 host had taken the processor from under it, which no thread of
//                                 the guest sees as a wait ("running" where no sample found it
//                                 asleep at all).
//                                 The sleeps of 10 ms or more are listed with the call each slept
//                                 in and the pages read from disk meanwhile, by the main thread
//                                 and by the whole process: a page of a library that a busy
//                                 machine's memory had let go of is read back at its next use,
//                                 and whoever needs it waits for the disk (they still count).
//
// The same start on a library whose 50,000 tracks are stored in the database (files the teacher
// imported, with a playlist and a smart playlist) and no export:
//
// ratio startup_longest_block_stored_s = the longest gap, as above, from the start until 5 s
//                                        after the table first painted all stored tracks
//                                        (goal <= 0.1).
// ratio startup_longest_sleep_stored_s = the longest sleep of the main thread, as above, over the
//                                        same time (goal <= 0.02).

#include "library_view/LibraryStartBenchmark.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "app/Startup.h"
#include "core/Database.h"
#include "core/LibraryFolders.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "library_view/LibraryWindowBenchmark.h"
#include "support/BlockProbe.h"
#include "support/SampleTrack.h"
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Watches threads of this process through the scheduler's statistics of each
// (/proc/self/task/<tid>/schedstat: the time it ran, the time it waited for a processor, the
// number of times it got one), sampled every half millisecond from a thread of its own. Between
// two samples with the same number of turns the thread did not get a processor anew: it ran on
// through them, waited for a processor or slept. Such a stretch, from its first sample to its
// last, less what the thread ran and waited in it (the kernel books a wait when the wait ends, so
// up to the next sample), is the time it slept through. The figure is the longest of these.
// Each stretch also notes the processor the thread last ran on (/proc/self/task/<tid>/stat): a
// virtual machine's host stops one processor at a time, and a thread asleep on a stopped one
// wakes late however short its timeout. And it notes the thread's state there: a sleep lasts no
// longer than the time from each sample that found the thread asleep to the next (or two
// intervals, when the watcher was held longer), whatever its run time lacks.
class SleepWatch {
public:
    struct Sleep {
        qint64 end = 0; // ns on the steady clock
        qint64 length = 0; // ns
        int cpu = -1; // the processor it slept on
        std::string in; // the call it slept in, as /proc/self/task/<tid>/syscall told it
        // Pages read from disk meanwhile (major faults: code or data the kernel had let go of),
        // by the thread itself and by the whole process: a sleep in which they were read may have
        // waited for the disk, directly or through another thread that did.
        long ownReads = 0;
        long processReads = 0;
        // The time from each sample that found the thread asleep to the next one: where it was
        // running or ready to run instead, what its run time lacks was the host's.
        qint64 asleep = 0;
    };

    explicit SleepWatch(std::vector<pid_t> threads)
    {
        for (const pid_t tid : threads) {
            const QByteArray task = "/proc/self/task/" + QByteArray::number(tid);
            Watched watched;
            watched.fd = ::open(QByteArray(task + "/schedstat").constData(), O_RDONLY | O_CLOEXEC);
            watched.statFd = ::open(QByteArray(task + "/stat").constData(), O_RDONLY | O_CLOEXEC);
            watched.syscallFd
                = ::open(QByteArray(task + "/syscall").constData(), O_RDONLY | O_CLOEXEC);
            watched_.push_back(watched);
        }
        processStatFd_ = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        watcher_ = std::thread([this] { watch(); });
    }
    ~SleepWatch()
    {
        stop();
        for (const Watched& watched : watched_) {
            for (const int fd : {watched.fd, watched.statFd, watched.syscallFd}) {
                if (fd >= 0)
                    ::close(fd);
            }
        }
        if (processStatFd_ >= 0)
            ::close(processStatFd_);
    }
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    void stop()
    {
        if (watcher_.joinable()) {
            stopping_ = true;
            watcher_.join();
        }
    }
    // After stop(): the stretches of `thread` (by its place in the list given) of at least
    // `noteworthy`, longest first, and its longest stretch of any length.
    [[nodiscard]] std::vector<Sleep> sleeps(std::size_t thread) const
    {
        std::vector<Sleep> sorted = watched_.at(thread).noteworthy;
        std::sort(sorted.begin(), sorted.end(),
            [](const Sleep& a, const Sleep& b) { return a.length > b.length; });
        return sorted;
    }
    [[nodiscard]] double longestSeconds(std::size_t thread) const
    {
        return static_cast<double>(watched_.at(thread).longest) / 1e9;
    }
    // The longest sleep of `thread` once the machine's stalls are taken out of each: the time in
    // which `reference` slept longer than its tick (a stall of the whole machine leaves a sleeping
    // thread asleep), and the stalls that the watcher of the processor it slept on saw.
    [[nodiscard]] double longestOwnSeconds(std::size_t thread, std::size_t reference,
        const std::vector<test::StallWatch::Watcher>& processors) const
    {
        const Watched& watched = watched_.at(thread);
        qint64 longest = watched.longestPlain;
        for (const Sleep& sleep : watched.noteworthy) {
            std::vector<std::pair<qint64, qint64>> stalls;
            for (const Sleep& stall : watched_.at(reference).noteworthy)
                stalls.emplace_back(stall.end - stall.length, stall.end);
            for (const test::StallWatch::Watcher& processor : processors) {
                if (!processor.counts || processor.cpu != sleep.cpu)
                    continue;
                for (const test::StallWatch::Stall& stall : processor.stalls)
                    stalls.emplace_back(nanoseconds(stall.from), nanoseconds(stall.to));
            }
            if (const qint64 timeout = pollTimeout(sleep.in); timeout >= 0)
                stalls.emplace_back(sleep.end - sleep.length + timeout + wakeSlackNs, sleep.end);
            longest = std::max(
                longest, std::min(sleep.asleep, sleep.length - covered(sleep, std::move(stalls))));
        }
        return static_cast<double>(longest) / 1e9;
    }
    [[nodiscard]] bool complete() const
    {
        return std::all_of(watched_.begin(), watched_.end(),
            [](const Watched& watched) { return watched.fd >= 0 && watched.samples > 1; });
    }

private:
    // What an idle thread's sleep may be beyond its tick before it counts as the machine's stall.
    static constexpr qint64 noteworthyNs = 5'000'000;
    // How often the watcher samples the threads.
    static constexpr long intervalNs = 500'000;

    struct Sample {
        qint64 at = 0;
        qint64 ran = 0;
        qint64 waited = 0;
        qint64 turns = 0;
        int cpu = -1;
        char state = '?'; // R running or ready to run, S or D asleep, ...
        long ownReads = 0; // pages read from disk for the thread so far
        long processReads = 0; // and for the whole process
    };
    struct Watched {
        int fd = -1;
        int statFd = -1;
        int syscallFd = -1;
        std::string sleepingIn; // the call of the current stretch, once it is a sleep
        qint64 asleep = 0; // of the current stretch, as in Sleep
        qint64 samples = 0;
        Sample first; // the first sample of the current stretch of the same turns
        Sample last; // the last sample of it
        qint64 longest = 0;
        qint64 longestPlain = 0; // the longest below noteworthyNs
        std::vector<Sleep> noteworthy;
    };

    static qint64 nanoseconds(test::StallWatch::Clock::time_point at)
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }

    // The timeout of the event loop's wait the thread slept in ("poll 2 ms"), in ns, or -1. A
    // wait that outlasts its timeout was woken late: its timer did not fire in time, which only
    // a stall of the machine does (the processor's watcher misses one that ends as the timer's
    // processor comes back); the time past the timeout is the machine's, not a wait for a worker.
    static qint64 pollTimeout(const std::string& in)
    {
        int milliseconds = -1;
        if (std::sscanf(in.c_str(), "poll %d ms", &milliseconds) != 1 || milliseconds < 0)
            return -1;
        return qint64(milliseconds) * 1'000'000;
    }
    // What a timer may fire late on a loaded machine that runs: the kernel's slack and a tick.
    static constexpr qint64 wakeSlackNs = 1'000'000;

    // How much of `sleep` the stretches from … to cover together.
    static qint64 covered(const Sleep& sleep, std::vector<std::pair<qint64, qint64>> stretches)
    {
        std::sort(stretches.begin(), stretches.end());
        qint64 total = 0;
        qint64 reached = sleep.end - sleep.length;
        for (const auto& [from, to] : stretches) {
            const qint64 begin = std::max(from, reached);
            const qint64 end = std::min(to, sleep.end);
            if (end > begin) {
                total += end - begin;
                reached = end;
            }
        }
        return total;
    }

    // From a stat file: the state, the pages read from disk and the processor last run on, the
    // 3rd, 12th and 39th field, the 1st, 10th and 37th after the name in parentheses (which may
    // itself hold spaces and parentheses).
    struct Stat {
        char state = '?';
        long reads = 0;
        int cpu = -1;
    };
    static Stat readStat(int statFd)
    {
        Stat stat;
        char text[512];
        const ssize_t got = statFd < 0 ? -1 : ::pread(statFd, text, sizeof text - 1, 0);
        if (got <= 0)
            return stat;
        text[got] = '\0';
        const char* field = std::strrchr(text, ')');
        if (field && field[1] == ' ' && field[2] != '\0')
            stat.state = field[2];
        for (int i = 1; field && i <= 37; ++i) {
            field = std::strchr(field + 1, ' ');
            if (field && i == 10)
                stat.reads = std::atol(field + 1);
        }
        if (field)
            stat.cpu = std::atoi(field + 1);
        return stat;
    }

    static bool read(const Watched& watched, long processReads, Sample& sample)
    {
        char text[128];
        const ssize_t got = ::pread(watched.fd, text, sizeof text - 1, 0);
        if (got <= 0)
            return false;
        text[got] = '\0';
        long long ran = 0;
        long long waited = 0;
        long long turns = 0;
        if (std::sscanf(text, "%lld %lld %lld", &ran, &waited, &turns) != 3)
            return false;
        const Stat stat = readStat(watched.statFd);
        sample = {BlockProbe::steadyNow(), ran, waited, turns, stat.cpu, stat.state, stat.reads,
            processReads};
        return true;
    }

    // Closes the stretch that ended before `next`, whose turns differ from it.
    static void close(Watched& watched, const Sample& next)
    {
        const qint64 slept = (watched.last.at - watched.first.at) - (next.ran - watched.first.ran)
            - (next.waited - watched.first.waited);
        watched.longest = std::max(watched.longest, slept);
        // Never found asleep: what its run time lacks, the host took while it ran or was ready.
        if (slept >= noteworthyNs)
            watched.noteworthy.push_back({watched.last.at, slept, watched.last.cpu,
                watched.asleep > 0 ? watched.sleepingIn : std::string("running"),
                next.ownReads - watched.first.ownReads,
                next.processReads - watched.first.processReads, watched.asleep});
        else
            watched.longestPlain = std::max(watched.longestPlain, slept);
    }

    static void note(Watched& watched, long processReads)
    {
        Sample sample;
        if (watched.fd < 0 || !read(watched, processReads, sample))
            return;
        const bool asleep = sample.state != 'R';
        if (watched.samples++ == 0) {
            watched.first = watched.last = sample;
            return;
        }
        // Past two of its intervals the watcher itself was held, which on its real-time priority
        // only the machine does: what no sample saw counts as the machine's.
        if (watched.last.state != 'R')
            watched.asleep += std::min<qint64>(sample.at - watched.last.at, 2 * intervalNs);
        if (sample.turns != watched.first.turns) {
            close(watched, sample);
            watched.first = sample;
            watched.sleepingIn.clear();
            watched.asleep = 0;
            watched.last = sample;
            return;
        }
        if (watched.sleepingIn.empty() && asleep && sample.at - watched.first.at >= noteworthyNs) {
            watched.sleepingIn = call(watched.syscallFd);
        }
        watched.last = sample;
    }

    // The call a sleeping thread is in: "poll 2 ms", "futex" or the call's number.
    static std::string call(int syscallFd)
    {
        char text[256];
        const ssize_t got = syscallFd < 0 ? -1 : ::pread(syscallFd, text, sizeof text - 1, 0);
        if (got <= 0)
            return "?";
        text[got] = '\0';
        long number = -1;
        unsigned long long args[3] = {};
        const int fields
            = std::sscanf(text, "%ld %llx %llx %llx", &number, &args[0], &args[1], &args[2]);
        if (fields < 1)
            return std::string(text, std::strcspn(text, "\n"));
        switch (number) {
        case SYS_poll:
            return "poll " + std::to_string(static_cast<int>(args[2])) + " ms";
        case SYS_ppoll:
            return "ppoll";
        case SYS_futex:
            return "futex";
        default:
            return "call " + std::to_string(number);
        }
    }

    void watch()
    {
        // Ahead of the threads it watches where the system allows it, so that its samples come
        // on time on a loaded machine.
        sched_param realtime{};
        realtime.sched_priority = 1;
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        const timespec interval{0, intervalNs};
        // The pages the whole process has read from disk, once for each round of samples.
        const auto processReads = [this] { return readStat(processStatFd_).reads; };
        while (!stopping_) {
            const long reads = processReads();
            for (Watched& watched : watched_)
                note(watched, reads);
            ::nanosleep(&interval, nullptr);
        }
        const long reads = processReads();
        for (Watched& watched : watched_) {
            note(watched, reads);
            if (watched.samples > 1)
                close(watched, watched.last);
        }
    }

    std::vector<Watched> watched_;
    int processStatFd_ = -1;
    std::atomic<bool> stopping_ = false;
    std::thread watcher_;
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
    std::printf("%slongest sleep of the idle thread beside, a tick at a time: %.1f ms\n",
        summaryPrefix, worstIdleSleep * 1e3);
    std::printf("%slongest sleep of the main thread with the idle thread's in it: %.1f ms\n",
        summaryPrefix, worstSleepWithStalls * 1e3);
    std::printf("ratio %s = %.3f\n", sleepRatio, worstSleep);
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
        "stored library: ", "startup_longest_block_stored_s", "startup_longest_sleep_stored_s");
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
    startRepeatedly(
        exportRead, "library", "start", "", "startup_longest_block_s", "startup_longest_sleep_s");
    qputenv("XDG_DATA_HOME", previousHome);
}

} // namespace velvora::bench
