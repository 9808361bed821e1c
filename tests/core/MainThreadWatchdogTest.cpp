/*
 * Tests the watchdog that times how long the main thread's event loop takes to answer a probe sent
 * from another thread. Delays over a threshold are written to the shared debug log, and long ones
 * are also appended to a private hang file. Each watchdog gets a ScriptedClock whose alternating
 * readings set the measured delay, so results do not depend on real timing. Helpers either run or
 * hold back the main thread's events until the clock has been read a given number of times; one
 * probe makes two reads.
 */
#include "core/MainThreadWatchdog.h"

#include "core/DebugLog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using velvora::DebugLog;
using velvora::MainThreadWatchdog;

namespace {

// A clock that makes every probe see the same delay: the probe thread's reading is 0, the main
// thread's reading right after it is the delay. Probes never overlap, so the calls alternate.
struct ScriptedClock {
    std::chrono::nanoseconds delay;
    std::atomic<int> calls{0};

    // Even calls return 0 and odd calls return the delay. With 401ms the readings are 0, 401ms, 0,
    // 401ms, so every probe measures 401 ms. A second prober reading in between would break this
    // pairing.
    std::chrono::nanoseconds now() { return calls++ % 2 == 0 ? 0ns : delay; }
};

// The first probe runs at once and the next only after an hour, so within a test exactly one probe
// runs and the clock is read twice. The last field is the one the blocked-main-thread tests below
// vary.
constexpr MainThreadWatchdog::Timing oneProbe{0ms, std::chrono::hours(1), 5s};

class MainThreadWatchdogTest : public ::testing::Test {
protected:
    // The log is shared by the whole process, so clearing it before and after keeps one test's
    // report lines out of the next.
    void SetUp() override { DebugLog::shared().setText(QString()); }
    void TearDown() override { DebugLog::shared().setText(QString()); }

    std::unique_ptr<MainThreadWatchdog> makeWatchdog(
        std::chrono::nanoseconds delay, MainThreadWatchdog::Timing timing)
    {
        // A fresh clock per watchdog restarts the call count at zero.
        clock = std::make_shared<ScriptedClock>();
        clock->delay = delay;
        // The lambda holds its own copy of the shared_ptr, so the clock stays alive for a probe
        // that reads it after the watchdog is destroyed, as the last test does.
        return std::make_unique<MainThreadWatchdog>(
            [clock = clock] { return clock->now(); }, hangFile(), timing);
    }

    // The file lives in this test's temporary folder, so each test starts without a hang file.
    QString hangFile() const { return dir_.filePath(QStringLiteral("velvora-hangs.log")); }

    QByteArray hangFileContents() const
    {
        QFile file(hangFile());
        // A missing file reads as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList reportLines() const
    {
        // Only lines mentioning the main thread count as reports, so other log output does not
        // change the counts.
        return DebugLog::shared()
            .text()
            .split(QLatin1Char('\n'))
            .filter(QStringLiteral("Main-Thread"));
    }

    // Runs the main thread's events until the probe thread has read the clock `calls` times (or a
    // generous deadline passes), then once more for the log lines those probes queued.
    void runEventsUntilClockCalls(int calls)
    {
        // The 30 s deadline keeps a watchdog that never probes from hanging the test; the count
        // checks afterwards then fail instead.
        const QDeadlineTimer deadline(30s);
        while (clock->calls.load() < calls && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
    }

    // Waits without running the main thread's events, the way a blocked main thread would.
    void waitWithoutEventsUntilClockCalls(int calls)
    {
        const QDeadlineTimer deadline(30s);
        while (clock->calls.load() < calls && !deadline.hasExpired())
            std::this_thread::sleep_for(1ms);
        // Fails here if the probe thread did not reach the count before the deadline.
        ASSERT_GE(clock->calls.load(), calls);
    }

    // Shared with the watchdog's clock lambda; tests read calls from it to count probes.
    std::shared_ptr<ScriptedClock> clock;

private:
    QTemporaryDir dir_;
};

// Delays up to and including 400 ms stay silent, and longer ones are reported in both the log and
// the hang file. 5'234'600'000 ns is 5234.6 ms and shows as 5235, so the value is rounded, not
// cut.
TEST_F(MainThreadWatchdogTest, ReportsOnlyDelaysOverTheThreshold)
{
    const struct {
        std::chrono::nanoseconds delay;
        const char* shown; // nullptr: not reported
    } cases[] = {
        {350ms, nullptr},
        {400ms, nullptr},
        {401ms, "401"},
        {5'234'600'000ns, "5235"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.count());
        // All cases share one folder and one log, so each case starts with both emptied.
        DebugLog::shared().setText(QString());
        QFile::remove(hangFile());
        auto watchdog = makeWatchdog(c.delay, oneProbe);
        watchdog->start();
        runEventsUntilClockCalls(2);
        watchdog->stop();
        // Exactly two reads: the hour-long interval keeps a second probe from starting.
        ASSERT_EQ(clock->calls.load(), 2);

        if (!c.shown) {
            EXPECT_EQ(reportLines(), QStringList());
            EXPECT_FALSE(QFile::exists(hangFile()));
            continue;
        }
        const QString shown = QString::fromLatin1(c.shown);
        const QStringList lines = reportLines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(
            QStringLiteral("] ⏱️ Main-Thread ") + shown + QStringLiteral(" ms blockiert")))
            << lines[0].toStdString();
        // A hang-file line holds a UTC timestamp to the second, two spaces, the rounded
        // milliseconds and the build tag, and ends in exactly one newline.
        const QRegularExpression hangLine(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ  %1 ms  \\(Build 53\\)\\n$")
                .arg(shown));
        EXPECT_TRUE(hangLine.match(QString::fromUtf8(hangFileContents())).hasMatch())
            << hangFileContents().toStdString();
    }
}

// With the report threshold at 100, a delay of 100 ms stays silent and 150 ms is logged. Only 401
// ms reaches the hang file, whose limit stays at 400 ms.
TEST_F(MainThreadWatchdogTest, LoweredThresholdReportsShorterDelaysButTheHangFileKeeps400ms)
{
    const struct {
        std::chrono::nanoseconds delay;
        bool logged;
        bool inHangFile;
    } cases[] = {
        {100ms, false, false},
        {150ms, true, false},
        {400ms, true, false},
        {401ms, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.count());
        DebugLog::shared().setText(QString());
        QFile::remove(hangFile());
        auto watchdog = makeWatchdog(c.delay, oneProbe);
        watchdog->setReportThreshold(100);
        EXPECT_EQ(watchdog->reportThreshold(), 100);
        watchdog->start();
        runEventsUntilClockCalls(2);
        watchdog->stop();
        EXPECT_EQ(reportLines().size(), c.logged ? 1 : 0);
        EXPECT_EQ(QFile::exists(hangFile()), c.inHangFile);
    }
}

// Two watchdogs, one after the other, append to the same file. The trailing newline leaves an
// empty third piece after split. The file's mode must grant read and write to the owner only.
TEST_F(MainThreadWatchdogTest, HangFileIsCreatedPrivateAndLaterReportsAreAppended)
{
    for (const char* run : {"first run", "second run"}) {
        SCOPED_TRACE(run);
        auto watchdog = makeWatchdog(401ms, oneProbe);
        watchdog->start();
        runEventsUntilClockCalls(2);
    }
    const QList<QByteArray> lines = hangFileContents().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith("  401 ms  (Build 53)"));
    EXPECT_TRUE(lines[1].endsWith("  401 ms  (Build 53)"));
    EXPECT_EQ(lines[2], QByteArray());
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(hangFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Starting a running watchdog must not add a second probe thread, and after stop no further clock
// reads may happen.
TEST_F(MainThreadWatchdogTest, ProbesRepeatUntilStoppedAndStartingTwiceAddsNoProber)
{
    // With 1 ms between probes, twenty reads arrive quickly.
    auto watchdog = makeWatchdog(1ms, {0ms, 1ms, 5s});
    watchdog->start();
    watchdog->start();
    runEventsUntilClockCalls(20);
    EXPECT_TRUE(watchdog->isRunning());
    watchdog->stop();
    EXPECT_FALSE(watchdog->isRunning());
    QCoreApplication::processEvents();
    // A second prober would have read the clock between the two readings of a probe.
    EXPECT_EQ(clock->calls.load() % 2, 0);

    // 50 ms spans many 1 ms intervals, so a prober still running would have raised the count.
    const int afterStop = clock->calls.load();
    std::this_thread::sleep_for(50ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(clock->calls.load(), afterStop);
}

// Even with a double start, the one-hour interval allows a single probe of two reads, not two
// probes.
TEST_F(MainThreadWatchdogTest, StartingTwiceWithOneLongIntervalProbesOnce)
{
    auto watchdog = makeWatchdog(1ms, oneProbe);
    watchdog->start();
    watchdog->start();
    runEventsUntilClockCalls(2);
    std::this_thread::sleep_for(50ms);
    QCoreApplication::processEvents();
    watchdog->stop();
    EXPECT_EQ(clock->calls.load(), 2);
}

TEST_F(MainThreadWatchdogTest, FirstProbeWaitsTwoSecondsByDefault)
{
    // This uses the default Timing. 300 ms falls well short of the first probe, so the clock count
    // stays at zero.
    auto watchdog = makeWatchdog(1ms, MainThreadWatchdog::Timing{});
    watchdog->start();
    std::this_thread::sleep_for(300ms);
    QCoreApplication::processEvents();
    watchdog->stop();
    EXPECT_EQ(clock->calls.load(), 0);
}

// The probe may wait 60 s for the main thread. Stop returning within 30 s shows it does not sit
// out that whole wait.
TEST_F(MainThreadWatchdogTest, StopReturnsWhileAProbeWaitsForABlockedMainThread)
{
    auto watchdog = makeWatchdog(401ms, {0ms, std::chrono::hours(1), 60s});
    watchdog->start();
    // One read means the probe has started and now waits on the main thread, which this test keeps
    // from running events.
    waitWithoutEventsUntilClockCalls(1);

    const auto before = std::chrono::steady_clock::now();
    watchdog->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

    // The probe already posted still reports once the main thread is free again.
    watchdog.reset();
    // The first pass runs the work the probe posted, which makes the second clock read; the second
    // pass delivers the resulting log line.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(reportLines().size(), 1);
}

TEST_F(MainThreadWatchdogTest, ProbeThatStoppedWaitingReportsLaterEvenAfterTheWatchdogIsGone)
{
    // A 1 ms wait lets the probe thread give up long before the main thread answers.
    auto watchdog = makeWatchdog(401ms, {0ms, std::chrono::hours(1), 1ms});
    watchdog->start();
    waitWithoutEventsUntilClockCalls(1);
    std::this_thread::sleep_for(20ms); // the probe has given up waiting by now
    watchdog.reset();

    // The posted work still runs afterwards: the second clock read, one log line and one hang-file
    // line all appear with no watchdog left.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(clock->calls.load(), 2);
    EXPECT_EQ(reportLines().size(), 1);
    EXPECT_EQ(hangFileContents().count('\n'), 1);
}

} // namespace
