/*
 * Checks that the library coordinator takes its failure path for any exception a backend task
 * throws: a standard error, an allocation failure, or a thrown value that is no std::exception at
 * all. FailingLibraryBackend throws the given exception directly from its synchronous calls. Its
 * future-returning calls run on the shared work pool, so there the exception travels inside the
 * QFuture. For each case a fresh coordinator loads, materializes and imports against the fixture's
 * repository and clock. The load must end in the failed state with the library-read message, and
 * the track list must still hold only the stored track.
 */
#include "library/LibraryCoordinatorFixture.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>
#include <new>
#include <stdexcept>

using namespace velvora;
using namespace velvora::test;
using State = LibraryCoordinator::State;

namespace {

// A library backend whose every task fails on a worker thread of the pool, the way the real
// backend's tasks run, with whatever `fail` throws.
class FailingLibraryBackend final : public LibraryBackend {
public:
    // Each failing call invokes this one thrower, so a single backend class covers every exception
    // kind in the test's table.
    explicit FailingLibraryBackend(std::function<void()> fail)
        : fail_(std::move(fail))
    {
    }

    std::vector<Track> loadLibraryTracks() override
    {
        fail_();
        return {};
    }
    // The exception is raised inside the pool task rather than here, so the caller receives a
    // future that carries it.
    QFuture<Track> materialize(const Track&) override { return failingTask(); }
    QFuture<Track> prepareStore(const Track&) override { return failingTask(); }
    CopyDiscard preparedCopyDiscard() const override { return {}; }
    QFuture<Track> trackFromAudioFile(const QString&) override { return failingTask(); }
    ContentHashes contentHashes(const QStringList&, const QList<UnhashedFile>&) override
    {
        fail_();
        return {};
    }
    QString contentHash(const QString&) override
    {
        fail_();
        return {};
    }
    // These two answer "nothing" instead of throwing, so they never take part in the failure being
    // tested.
    std::optional<QString> downloadTrack(const QString&) override { return std::nullopt; }
    std::optional<QString> trackPath(const QString&) override { return std::nullopt; }

private:
    QFuture<Track> failingTask()
    {
        // The lambda captures its own copy of the std::function, so the task does not read the
        // backend's member while it runs on the worker.
        return QtConcurrent::run(&workPool(), [fail = fail_] {
            fail();
            return Track{};
        });
    }

    std::function<void()> fail_;
};

class LibraryCoordinatorWorkerFailureTest : public LibraryCoordinatorFixture { };

TEST_F(LibraryCoordinatorWorkerFailureTest, AnyFailureOfAWorkerTaskTakesTheFailurePath)
{
    // Each thrown kind gets its own name, which SCOPED_TRACE adds to any failure message.
    const struct {
        const char* name;
        std::function<void()> fail;
    } cases[] = {
        {"runtime error", [] { throw std::runtime_error("kaputt"); }},
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"no standard exception", [] { throw 7; }},
    };
    // Built once before the loop, this is the only title each coordinator may list after its
    // failures, whichever exception was thrown.
    const Track kept = stored(QStringLiteral("Kept"), QStringLiteral("h1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingLibraryBackend failing(c.fail);
        // A new coordinator per case starts in its initial state, so no case can see the state an
        // earlier case left behind.
        LibraryCoordinator m(failing, *repository, clock);
        m.setStatsFilePath(home.filePath(QStringLiteral("stats.txt")));

        waitFor(m.load());
        EXPECT_EQ(m.state(), State::failed(LibraryCoordinator::libraryReadFailedMessage()));
        // Materialize and import are only awaited to their end; the check that follows confirms
        // that neither failing call added a track.
        waitFor(m.materializeTrack(memoryTrack(QStringLiteral("Unstored"))));
        waitFor(m.importFile(home.filePath(QStringLiteral("added.mp3"))));
        EXPECT_EQ(titles(m.tracks()), QStringList{kept.title});
    }
}

} // namespace
