/*
 * Tests ProcessingQueue over a real library database, a fake Python interpreter placed where
 * PythonEnvironment looks for it, and FakeProcessingServices handed to the queue in place of the
 * real tools. A test stores tracks, calls enqueue or enqueueReanalysis, holds or finishes fake
 * separations, and runs the event loop until the queue stops working. It then checks the
 * repository rows, the queue's completed and failed sets, lastError, the order of onTrackProcessed
 * calls and the debug log entries. A subclass reopens the database with a short busy timeout to
 * check that a locked or refusing database neither stalls the event loop nor lets a job go on
 * without its stored status.
 */
#include "processing/ProcessingQueue.h"

#include "core/DebugLog.h"
#include "library/LibraryManager.h"
#include "processing/PythonEnvironment.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/FakeProcessingServices.h"
#include "support/FakeTools.h"
#include "support/LibraryDatabaseFixture.h"
#include "support/OtherConnection.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::debugLogMessages;
using velvora::test::FakeProcessingServices;
using velvora::test::FakeToolError;

namespace {

// Prefixes of the debug log entries for starting a stem job, starting a reanalysis and reporting a
// failed job. Tests compare whole entries built from them and the track title, so every code point
// here must match the queue's text.
const QString startStems = QStringLiteral("\u25B6\uFE0E Starte Stem-Verarbeitung: ");
const QString startAnalysis = QStringLiteral("\u25B6\uFE0E Berechne BPM/Analyse neu: ");
const QString failedLine = QStringLiteral("\u26A0\uFE0F Verarbeitung fehlgeschlagen für »");

// A real library database, a Python environment whose interpreter is a fake that passes the
// readiness test, and a queue in front of fake tools that store through the repository.
class ProcessingQueueTest : public velvora::test::LibraryDatabaseFixture {
protected:
    // Order matters here: the fake interpreter must be in place before makeReady refreshes the
    // status, and the fakes must be wired before the queue takes ownership of them.
    void SetUp() override
    {
        LibraryDatabaseFixture::SetUp();
        DebugLog::shared().setText(QString());
        const QString python = PythonEnvironment::pythonPath();
        // Moves the fake onto the exact path that pythonPath reports, so the readiness check runs
        // the fake instead of a real interpreter.
        QFile::rename(velvora::test::writeFakePython(QFileInfo(python).path(), "fake"), python);
        auto services = std::make_unique<FakeProcessingServices>();
        // The raw pointer is taken before the unique_ptr moves into the queue; it stays valid only
        // while that queue lives, so a test must not touch tools after queue.reset().
        tools = services.get();
        restoreTools();
        queue = std::make_unique<ProcessingQueue>(environment, std::move(services), *repository);
        // Records processed ids in call order, so tests can compare whole sequences such as {a, b,
        // c}.
        queue->onTrackProcessed = [this](const QUuid& id) { processed.append(id); };
    }

    // Tools that store through the repository and succeed.
    void restoreTools()
    {
        // Stores through the repository and returns the saved row. Clearing both errors here keeps
        // a case's arrangement from leaking into the next job.
        tools->store = [this](const Track& track) { return repository->save(track); };
        tools->separationError.reset();
        tools->analysisError.reset();
    }

    void makeReady()
    {
        // refreshStatus is asynchronous; the status is only meaningful once its future has
        // finished.
        awaitFuture(environment.refreshStatus());
        ASSERT_EQ(environment.status(), PythonEnvironment::Status::ready);
    }

    // Runs the event loop until the condition holds; the cap only keeps a broken test from
    // hanging the suite.
    static bool runUntil(const std::function<bool()>& condition)
    {
        // One minute is far above any real wait, so reaching the cap means the condition never
        // came true.
        return test::runUntil(condition, std::chrono::minutes(1));
    }

    void settle()
    {
        // The queue counts as idle once isWorking is false, which happens only when no job is
        // running or pending.
        ASSERT_TRUE(runUntil([this] { return !queue->isWorking(); }));
    }

    void waitForSeparations(std::size_t count)
    {
        // The separations list grows across a whole test, so the count is cumulative: the second
        // held separation is waited for with 2, not 1.
        ASSERT_TRUE(runUntil([&] { return tools->separations.size() == count; }));
    }

    Track storedTrack(
        const QString& title, Track::ProcessingStatus status = Track::ProcessingStatus::pending)
    {
        // The hash comes from the title, so tracks with distinct titles never share content in the
        // library.
        Track track = makeTrack(title, title + QStringLiteral("-hash"));
        track.status = status;
        return repository->save(track);
    }

    Track row(const QUuid& id)
    {
        // EXPECT instead of ASSERT lets a missing row fail the test while the caller still gets a
        // default Track to compare.
        std::optional<Track> track = repository->track(id);
        EXPECT_TRUE(track.has_value());
        return track.value_or(Track());
    }

    PythonEnvironment environment;
    FakeProcessingServices* tools = nullptr;
    std::unique_ptr<ProcessingQueue> queue;
    QList<QUuid> processed;
};

// Lets table-driven cases pick either kind of request with one flag.
void request(ProcessingQueue& queue, const Track& track, bool reanalyzeOnly)
{
    if (reanalyzeOnly)
        queue.enqueueReanalysis(track);
    else
        queue.enqueue(track);
}

// Both refusals come before the environment is ready; each one sets lastError but adds no job and
// logs nothing.
TEST_F(ProcessingQueueTest, RefusesWhileTheEnvironmentIsNotReadyAndKeepsTheTextAfterwards)
{
    const Track track = storedTrack(QStringLiteral("Song"));
    const struct {
        bool reanalyzeOnly;
        QString text;
    } cases[] = {
        {true, QStringLiteral("Analyse ist noch nicht eingerichtet.")},
        {false, QStringLiteral("Stem-Verarbeitung ist noch nicht eingerichtet.")},
    };
    // The reanalysis case runs first, so after the loop lastError holds the stem text of cases[1].
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reanalyzeOnly);
        request(*queue, track, c.reanalyzeOnly);
        EXPECT_EQ(queue->lastError(), c.text);
        EXPECT_TRUE(queue->jobs().isEmpty());
        EXPECT_FALSE(queue->isWorking());
    }
    EXPECT_TRUE(debugLogMessages().isEmpty());

    // A successful job later leaves that earlier refusal text in lastError, as the check after
    // settle shows.
    makeReady();
    queue->enqueue(track);
    ASSERT_EQ(queue->jobs().size(), 1);
    EXPECT_EQ(queue->jobs().first().status, ProcessingJob::Status::pending);
    EXPECT_EQ(queue->jobs().first().progress, 0);
    EXPECT_FALSE(queue->jobs().first().reanalyzeOnly);
    settle();
    EXPECT_EQ(queue->lastError(), cases[1].text);
    EXPECT_TRUE(queue->completedTrackIDs().contains(track.id));
}

// Requests for a track that already has a job, running or pending, are dropped whatever kind they
// are, and dropping one is not an error.
TEST_F(ProcessingQueueTest, IgnoresASecondRequestForATrackWithAJobOfEitherKind)
{
    makeReady();
    // Holding the first separation keeps Running in the running state, so Waiting stays pending
    // while the duplicate requests arrive.
    tools->holdSeparations = true;
    const Track running = storedTrack(QStringLiteral("Running"));
    const Track waiting = storedTrack(QStringLiteral("Waiting"));
    queue->enqueue(running);
    queue->enqueueReanalysis(waiting);
    waitForSeparations(1);

    for (const Track& track : {running, waiting}) {
        for (const bool reanalyzeOnly : {false, true})
            request(*queue, track, reanalyzeOnly);
    }
    ASSERT_EQ(queue->jobs().size(), 2);
    EXPECT_EQ(queue->jobs()[0].track.id, running.id);
    EXPECT_EQ(queue->jobs()[0].status, ProcessingJob::Status::running);
    EXPECT_FALSE(queue->jobs()[0].reanalyzeOnly);
    EXPECT_EQ(queue->jobs()[1].track.id, waiting.id);
    EXPECT_EQ(queue->jobs()[1].status, ProcessingJob::Status::pending);
    EXPECT_TRUE(queue->jobs()[1].reanalyzeOnly);
    EXPECT_EQ(queue->job(waiting.id), queue->jobs()[1]);
    EXPECT_FALSE(queue->lastError().has_value());

    // Only Running separates; Waiting is a reanalysis job, so the count stays at one while both
    // tracks are reported.
    tools->finishSeparation(0);
    settle();
    EXPECT_EQ(tools->separations.size(), 1u);
    EXPECT_EQ(processed, (QList<QUuid>{running.id, waiting.id}));
}

// Jobs run strictly one after another: each runs materialize, separate and analyze before the next
// one starts, and a request made while the queue is idle starts work at once.
TEST_F(ProcessingQueueTest, RunsJobsOneAtATimeInQueueOrderAndRestartsWhenIdle)
{
    makeReady();
    tools->holdSeparations = true;
    const Track a = storedTrack(QStringLiteral("A"));
    const Track b = storedTrack(QStringLiteral("B"));
    const Track c = storedTrack(QStringLiteral("C"));
    queue->enqueue(a);
    queue->enqueue(b);
    waitForSeparations(1);
    EXPECT_EQ(tools->events, (QStringList{"materialize A", "separate A"}));
    EXPECT_EQ(queue->jobs()[1].status, ProcessingJob::Status::pending);

    // C goes behind the still pending B, not in front of it.
    queue->enqueue(c); // asked for while A runs: after B
    tools->finishSeparation(0);
    waitForSeparations(2);
    tools->finishSeparation(1);
    waitForSeparations(3);
    tools->finishSeparation(2);
    settle();
    EXPECT_EQ(tools->events,
        (QStringList{"materialize A", "separate A", "analyze A", "materialize B", "separate B",
            "analyze B", "materialize C", "separate C", "analyze C"}));
    EXPECT_EQ(processed, (QList<QUuid>{a.id, b.id, c.id}));
    EXPECT_TRUE(queue->jobs().isEmpty());

    const Track d = storedTrack(QStringLiteral("D"));
    queue->enqueue(d);
    // isWorking turns true inside enqueue itself, before any event loop pass.
    EXPECT_TRUE(queue->isWorking());
    waitForSeparations(4);
    tools->finishSeparation(3);
    settle();
    EXPECT_EQ(processed.last(), d.id);
}

// A stem job marks the row processing while separating, then stores stems, analysis values and the
// ready status.
TEST_F(ProcessingQueueTest, StemJobWritesProcessingThenStemsAnalysisAndReady)
{
    makeReady();
    tools->holdSeparations = true;
    const struct {
        std::optional<DanceStyle> style;
        double expectedBPM;
    } cases[] = {
        {std::nullopt, 62}, {DanceStyle::chaChaCha, 124}, // 118 to 130 BPM: counted in half time
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        Track track = makeTrack(QStringLiteral("Song %1").arg(index), QString::number(index));
        track.status = Track::ProcessingStatus::pending;
        track.danceStyle = c.style;
        repository->save(track);

        queue->enqueue(track);
        // Separations add up across cases, so case index waits for index + 1 of them.
        waitForSeparations(index + 1);
        // Checked while the separation is still held, so this is the status written before
        // separating.
        EXPECT_EQ(row(track.id).status, Track::ProcessingStatus::processing);
        const auto& call = tools->separations[index];
        EXPECT_EQ(call.pythonPath, PythonEnvironment::pythonPath());
        EXPECT_EQ(call.audioPath, track.sourcePath.localPath());
        EXPECT_EQ(call.trackId, track.id);
        tools->finishSeparation(index);
        settle();

        const Track done = row(track.id);
        EXPECT_EQ(done.status, Track::ProcessingStatus::ready);
        EXPECT_FALSE(done.errorMessage.has_value());
        EXPECT_EQ(done.bpm, c.expectedBPM);
        EXPECT_EQ(done.rawBPM, 62);
        EXPECT_EQ(done.key, tools->analysis.key);
        EXPECT_EQ(done.voice, VoiceGender::female);
        EXPECT_EQ(done.energy, 4);
        EXPECT_EQ(done.loopLength, 8);
        EXPECT_TRUE(done.processedAt.has_value());
        const std::optional<Stems> stems = repository->stems(track.id);
        ASSERT_TRUE(stems.has_value());
        EXPECT_EQ(stems->modelVersion, "htdemucs-v4");
        EXPECT_TRUE(repository->hasStems(track.id));
        ASSERT_EQ(tools->analyses.size(), index + 1);
        EXPECT_EQ(tools->analyses.back().vocalsPath, stems->vocalsURL.localPath());
        EXPECT_EQ(processed.last(), track.id);
        EXPECT_TRUE(queue->completedTrackIDs().contains(track.id));
        EXPECT_TRUE(debugLogMessages().contains(startStems + track.title));
        ++index;
    }
}

// Each case breaks a single step of one job. The broken job must fail alone while the job after it
// still ends ready.
TEST_F(ProcessingQueueTest, AFailedStepFailsItsJobAndTheNextJobStillRuns)
{
    makeReady();
    const struct {
        const char* name;
        std::function<void(FakeProcessingServices&)> arrange;
        QString error;
    } cases[] = {
        {"storing",
            [](FakeProcessingServices& tools) {
                tools.store = [](const Track&) -> Track {
                    throw FakeToolError(QStringLiteral("Datei nicht lesbar."));
                };
            },
            QStringLiteral("Datei nicht lesbar.")},
        {"separation",
            [](FakeProcessingServices& tools) {
                tools.separationError = QStringLiteral("Demucs ist fehlgeschlagen (Exit 1). x");
            },
            QStringLiteral("Demucs ist fehlgeschlagen (Exit 1). x")},
        // The stored track vanished before its stems row could refer to it.
        {"stems record",
            [this](FakeProcessingServices& tools) {
                tools.store = [this](const Track& track) {
                    const Track stored = repository->save(track);
                    write([&](DatabaseConnection& db) {
                        TrackRepository::deleteTrack(db, stored.id);
                    });
                    return stored;
                };
            },
            QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLog::shared().setText(QString());
        processed.clear();
        const Track broken = storedTrack(QStringLiteral("Broken %1").arg(c.name));
        const Track next = storedTrack(QStringLiteral("Next %1").arg(c.name));
        c.arrange(*tools);
        queue->enqueue(broken);
        // The arrangement is undone only after the broken job has ended, so it can never reach the
        // next job.
        settle(); // only the broken job, so that the arrangement cannot touch the next one
        restoreTools();
        queue->enqueue(next);
        settle();

        ASSERT_TRUE(queue->lastError().has_value());
        const QString error = *queue->lastError();
        // An empty expected text skips the comparison; the log check below still requires the
        // actual error text.
        if (!c.error.isEmpty()) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_TRUE(queue->failedTrackIDs().contains(broken.id));
        EXPECT_FALSE(queue->failedTrackIDs().contains(next.id));
        EXPECT_FALSE(queue->completedTrackIDs().contains(broken.id));
        // The row may be gone, as in the stems record case, so its status is checked only when it
        // still exists.
        if (std::optional<Track> stored = repository->track(broken.id)) {
            EXPECT_EQ(stored->status, Track::ProcessingStatus::failed);
            EXPECT_EQ(stored->errorMessage, error);
        }
        EXPECT_TRUE(debugLogMessages().contains(failedLine + broken.title + "«: " + error));
        EXPECT_EQ(processed, QList<QUuid>{next.id});
        EXPECT_EQ(row(next.id).status, Track::ProcessingStatus::ready);
        EXPECT_TRUE(queue->jobs().isEmpty());
    }
}

// The library held the same content under another track: the job's track is not stored, the
// stored one is processed.
TEST_F(ProcessingQueueTest, AStoredTrackUnderAnotherIdIsReportedAndMarkedUnderBothIds)
{
    makeReady();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        processed.clear();
        // Putting the flag into the hash keeps the two iterations from matching each other's
        // stored track.
        const QString hash = QStringLiteral("same-content-%1").arg(fails);
        const Track stored = repository->save(makeTrack(QStringLiteral("Stored"), hash));
        const Track copy = makeTrack(QStringLiteral("Copy"), hash);
        tools->separationError = fails
            ? std::optional(QStringLiteral("Erwartete Stem-Datei fehlt: bass"))
            : std::nullopt;
        queue->enqueue(copy);
        settle();

        EXPECT_FALSE(repository->track(copy.id).has_value());
        const Track storedRow = row(stored.id);
        // On failure only the copy's id is in the failed set, yet the stored row must end failed
        // with the message instead of staying processing.
        if (fails) {
            EXPECT_EQ(queue->failedTrackIDs(), (QSet<QUuid>{copy.id}));
            EXPECT_TRUE(processed.isEmpty());
            // Not left "processing" for good.
            EXPECT_EQ(storedRow.status, Track::ProcessingStatus::failed);
            EXPECT_EQ(storedRow.errorMessage, QStringLiteral("Erwartete Stem-Datei fehlt: bass"));
        } else {
            EXPECT_TRUE(queue->completedTrackIDs().contains(copy.id));
            EXPECT_TRUE(queue->completedTrackIDs().contains(stored.id));
            EXPECT_EQ(processed, (QList<QUuid>{stored.id, copy.id}));
            EXPECT_EQ(storedRow.status, Track::ProcessingStatus::ready);
        }
    }
}

// A track with usable stems is never separated, and its row keeps the pending status. It is
// analysed unless it has stems and an instrumental value from an earlier analysis and the request
// was a plain stem request.
TEST_F(ProcessingQueueTest, TracksWithStemsAndAnalysisJobsOnlyAnalyseAndKeepTheirStatus)
{
    makeReady();
    const struct {
        const char* name;
        bool reanalyzeOnly;
        bool withStems;
        std::optional<bool> instrumental;
        bool analyses;
    } cases[] = {
        {"stems, analysed before", false, true, true, false},
        {"stems, never analysed", false, true, std::nullopt, true},
        {"analysis with stems", true, true, true, true},
        {"analysis without stems", true, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLog::shared().setText(QString());
        tools->analyses.clear();
        Track track = makeTrack(QString::fromLatin1(c.name), QString::fromLatin1(c.name));
        track.status = Track::ProcessingStatus::pending;
        track.instrumental = c.instrumental;
        repository->save(track);
        std::optional<Stems> stems;
        if (c.withStems) {
            // writeStems creates the stem files, so the queue sees stems that really exist, unlike
            // the test with missing files.
            stems = FakeProcessingServices::writeStems(track.id);
            repository->saveStems(*stems);
        }

        request(*queue, track, c.reanalyzeOnly);
        settle();

        EXPECT_TRUE(tools->separations.empty());
        const Track done = row(track.id);
        EXPECT_EQ(done.status, Track::ProcessingStatus::pending);
        EXPECT_EQ(done.bpm, c.analyses ? std::optional<double>(62) : std::nullopt);
        ASSERT_EQ(tools->analyses.size(), c.analyses ? 1u : 0u);
        // Without stems the analysis receives no vocals path.
        if (c.analyses) {
            EXPECT_EQ(tools->analyses[0].vocalsPath,
                stems ? std::optional(stems->vocalsURL.localPath()) : std::nullopt);
        }
        EXPECT_TRUE(queue->completedTrackIDs().contains(track.id));
        EXPECT_EQ(processed.last(), track.id);
        // Exactly one entry: the start line that matches the kind of request, and no failure line.
        EXPECT_EQ(debugLogMessages(),
            QStringList{(c.reanalyzeOnly ? startAnalysis : startStems) + track.title});
    }
}

// A failed analysis does not fail the job: the earlier BPM, raw BPM and energy stay, the stems
// stay, the row ends ready and lastError stays empty.
TEST_F(ProcessingQueueTest, AFailedAnalysisKeepsTheEarlierValuesAndTheJobEndsReady)
{
    makeReady();
    Track track = makeTrack(QStringLiteral("Song"), QStringLiteral("h"));
    track.bpm = 100;
    track.rawBPM = 50;
    track.energy = 2;
    repository->save(track);
    tools->analysisError = QStringLiteral("Analyse fehlgeschlagen: Exit 1");

    queue->enqueue(track);
    settle();

    const Track done = row(track.id);
    EXPECT_EQ(done.status, Track::ProcessingStatus::ready);
    EXPECT_EQ(done.bpm, 100);
    EXPECT_EQ(done.rawBPM, 50);
    EXPECT_EQ(done.energy, 2);
    EXPECT_TRUE(repository->hasStems(track.id));
    EXPECT_EQ(processed, QList<QUuid>{track.id});
    EXPECT_FALSE(queue->lastError().has_value());
}

// A stems row whose files are gone does not count as stems: the track is separated again and
// the row points at the new files.
TEST_F(ProcessingQueueTest, SeparatesAgainWhenTheStoredStemFilesAreGone)
{
    makeReady();
    const Track track = storedTrack(QStringLiteral("Song"));
    const auto gone = Location::fromLocalFile(QStringLiteral("/nowhere/x.mp3"));
    repository->saveStems(Stems{track.id, gone, gone, gone, gone, QStringLiteral("old")});

    queue->enqueue(track);
    settle();

    EXPECT_EQ(tools->separations.size(), 1u);
    EXPECT_EQ(row(track.id).status, Track::ProcessingStatus::ready);
    // The old row is replaced and not joined by a second one, which the count of 1 confirms.
    EXPECT_EQ(repository->stems(track.id), FakeProcessingServices::writeStems(track.id));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM stems")).toInt(), 1);
}

// Progress arrives on a worker thread and reaches the job only through the main thread's event
// loop. The order is kept and nothing is clamped, so 0.45 followed by 0.12 stays exactly that.
TEST_F(ProcessingQueueTest, ProgressReachesTheJobOnTheMainThreadInOrder)
{
    makeReady();
    tools->holdSeparations = true;
    const Track track = storedTrack(QStringLiteral("Song"));
    queue->enqueue(track);
    waitForSeparations(1);

    QList<double> seen;
    bool offMainThread = false;
    QObject::connect(queue.get(), &ProcessingQueue::jobsChanged, [&](const auto& jobs) {
        offMainThread |= QThread::currentThread() != qApp->thread();
        if (!jobs.isEmpty())
            seen.append(jobs.first().progress);
    });
    const auto report = [&](double fraction) {
        // The worker is joined before report returns, so capturing fraction by reference is fine
        // here.
        std::thread worker([&] { tools->separations[0].onProgress(fraction); });
        worker.join();
    };
    report(0.45);
    report(0.12); // a run on the next device starts again from its own figures
    // Still 0 right after two reports, so neither call changed the job directly on the worker's
    // thread.
    EXPECT_EQ(queue->jobs().first().progress, 0); // nothing applied inside the worker's call
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (QList<double>{0.45, 0.12}));
    EXPECT_FALSE(offMainThread);

    tools->finishSeparation(0);
    settle();
    // A report that arrives after its job has ended must not bring the job back into the list.
    report(0.9); // after the job has ended
    QCoreApplication::processEvents();
    EXPECT_TRUE(queue->jobs().isEmpty());

    // A copy of the handler outlives the queue; calling it after the reset must be silently
    // dropped, and the test only requires that this does not crash.
    ProcessingServices::ProgressHandler late = tools->separations[0].onProgress;
    queue.reset(); // a report for a queue that is gone is dropped
    std::thread([&] { late(0.5); }).join();
    QCoreApplication::processEvents();
}

// A new request of either kind takes the track out of the completed and failed sets inside the
// call, before the job runs.
TEST_F(ProcessingQueueTest, QueuingATrackAgainTakesItOutOfBothSets)
{
    makeReady();
    const Track good = storedTrack(QStringLiteral("Good"));
    const Track bad = storedTrack(QStringLiteral("Bad"));
    queue->enqueue(good);
    settle();
    tools->separationError = QStringLiteral("kaputt");
    queue->enqueue(bad);
    settle();
    ASSERT_TRUE(queue->completedTrackIDs().contains(good.id));
    ASSERT_TRUE(queue->failedTrackIDs().contains(bad.id));

    queue->enqueueReanalysis(good);
    queue->enqueue(bad);
    EXPECT_TRUE(queue->completedTrackIDs().isEmpty());
    EXPECT_TRUE(queue->failedTrackIDs().isEmpty());
    settle();
}

// The production wiring: the library manager copies the file, ffmpeg converts it, the fake
// interpreter plays Demucs; the analysis script is not installed beside a test, so the analysis
// fails and is dropped.
TEST_F(ProcessingQueueTest, RunsAStemJobWithTheRealServices)
{
    makeReady();
    LibraryManager manager(iTunesLibraryAdapter({{home.filePath(QStringLiteral("none.xml"))},
                               home.filePath(QStringLiteral("stats.txt")), [](const QString&) {}}),
        *repository);
    ProcessingQueue realQueue(environment, manager, *repository);
    const QString audio = home.filePath(QStringLiteral("in/Song.wav"));
    QDir().mkpath(QFileInfo(audio).path());
    ASSERT_TRUE(velvora::test::writeWav(audio, velvora::test::sineStereo(440, 0.5, 44100), 44100));
    // An empty hash leaves the hashing of the content to the real services, which work from the
    // copied file.
    Track track = makeTrack(QStringLiteral("Song"), QString());
    track.sourcePath = Location::fromLocalFile(audio);

    realQueue.enqueue(track);
    ASSERT_TRUE(runUntil([&] { return !realQueue.isWorking(); }));

    EXPECT_EQ(realQueue.lastError(), std::nullopt);
    EXPECT_TRUE(realQueue.completedTrackIDs().contains(track.id));
    const Track done = row(track.id);
    EXPECT_EQ(done.status, Track::ProcessingStatus::ready);
    // originalPath keeps the file the track was imported from.
    EXPECT_EQ(done.originalPath, Location::fromLocalFile(audio));
    EXPECT_TRUE(repository->hasStems(track.id));
}

// A database that another connection holds, or that refuses a status: the main thread never
// waits for it, and a job goes on only once its status is stored.
class ProcessingQueueBusyDatabaseTest : public ProcessingQueueTest {
protected:
    // Drops the first queue, reopens the database with a short busy timeout, and builds a new
    // queue over new fakes with the same wiring and a ready environment.
    void SetUp() override
    {
        ProcessingQueueTest::SetUp();
        queue.reset();
        reopenWithBusyTimeout(test::shortBusyTimeout);
        auto services = std::make_unique<FakeProcessingServices>();
        tools = services.get();
        restoreTools();
        // The tracks are stored before; the store touches no database.
        tools->store = [](const Track& track) { return track; };
        queue = std::make_unique<ProcessingQueue>(environment, std::move(services), *repository);
        queue->onTrackProcessed = [this](const QUuid& id) { processed.append(id); };
        makeReady();
    }

    // Runs the event loop for `span`; the longest time it did not come round.
    static qint64 longestStall(std::chrono::milliseconds span)
    {
        // A timer ticking every millisecond measures the gap between ticks; since.restart returns
        // the time since the previous tick. A single 300 ms block of the loop shows up as a gap of
        // about 300.
        QElapsedTimer since;
        since.start();
        qint64 longest = 0;
        QTimer beat;
        beat.setInterval(1);
        QObject::connect(
            &beat, &QTimer::timeout, [&] { longest = std::max(longest, since.restart()); });
        beat.start();
        (void)test::runUntil([] { return false; }, span);
        // The final elapsed time also counts a stall after the last tick, which no tick could
        // record.
        return std::max(longest, since.elapsed());
    }
};

// Another connection holds the write lock, so the job cannot store its processing status until the
// lock is released.
TEST_F(ProcessingQueueBusyDatabaseTest, AJobWaitsForTheLockWithoutHoldingUpTheWindow)
{
    const Track track = storedTrack(QStringLiteral("Song"));
    test::OtherConnection other(Database::defaultPath());
    other.holdWriteLock();

    queue->enqueue(track);
    // A job that waited on the window's thread would hold it a whole busy timeout at a time; a
    // busy machine alone holds it up a tenth of a second now and then.
    EXPECT_LT(longestStall(test::otherHoldsTheLock), test::shortBusyTimeout.count() * 5 / 6);
    // Not separated before its row says "processing".
    EXPECT_TRUE(tools->separations.empty());
    EXPECT_EQ(queue->jobs().size(), 1);

    other.releaseWriteLock();
    settle();
    EXPECT_TRUE(queue->completedTrackIDs().contains(track.id));
    EXPECT_EQ(processed, QList<QUuid>{track.id});
    EXPECT_EQ(row(track.id).status, Track::ProcessingStatus::ready);
    EXPECT_FALSE(queue->lastError().has_value());
}

// A trigger refuses chosen status updates. A refused processing status stops the job before
// separating; a refused ready status comes after one separation, and the job then stores failed
// instead.
TEST_F(ProcessingQueueBusyDatabaseTest, ARefusedStatusFailsTheJobAndIsLogged)
{
    const struct {
        const char* name;
        const char* refusedStatuses;
        std::size_t separations;
        Track::ProcessingStatus stored;
    } cases[] = {
        // The failed status is refused too: the row keeps what it had.
        {"processing", "'processing', 'failed'", 0, Track::ProcessingStatus::pending},
        {"ready", "'ready'", 1, Track::ProcessingStatus::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLog::shared().setText(QString());
        const Track track = storedTrack(QStringLiteral("Song %1").arg(c.name));
        // RAISE(ABORT) makes the update fail, which the queue reports as a refused change.
        exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE OF status ON tracks "
                            "WHEN NEW.status IN (%1) "
                            "BEGIN SELECT RAISE(ABORT, 'schreibgeschützt'); END")
                 .arg(QLatin1String(c.refusedStatuses)));

        queue->enqueue(track);
        settle();
        // Dropped after each case so the next case can create a trigger of the same name and the
        // row reads below are not refused.
        exec(QStringLiteral("DROP TRIGGER refuse"));

        EXPECT_EQ(tools->separations.size(), c.separations);
        EXPECT_TRUE(queue->failedTrackIDs().contains(track.id));
        EXPECT_FALSE(queue->completedTrackIDs().contains(track.id));
        EXPECT_TRUE(processed.isEmpty());
        ASSERT_TRUE(queue->lastError().has_value());
        EXPECT_TRUE(queue->lastError()->startsWith(
            QStringLiteral("Die Änderung „Verarbeitungsstatus“ konnte nicht gespeichert werden: "
                           "Die Mediathek hat die Änderung abgelehnt.")))
            << queue->lastError()->toStdString();
        EXPECT_TRUE(debugLogMessages().join(u'\n').contains(
            QStringLiteral("⚠️ Verarbeitungsstatus fehlgeschlagen")));
        // In the processing case failed is refused too, so the row keeps pending.
        EXPECT_EQ(row(track.id).status, c.stored);
        // Cleared so that the next case's separation count starts from zero.
        tools->separations.clear();
    }
}

} // namespace
