// What the decoding threads keep ready for a reader when the machine is busy.
#include "platform/audio/DecodePool.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/sched/ThreadPriority.h"
#include "support/AsOtherUser.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/SilentBus.h"

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace velvora;

namespace {
constexpr int kRate = 48000;
constexpr int64_t kChunk = DecodeCache::kChunkFrames;

int niceOf(pid_t thread)
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    EXPECT_EQ(errno, 0);
    return nice;
}

pid_t threadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Holds the first thread that passes hold() until letGo(), as a busy machine holds a thread at
// low priority; later passes go on.
class FirstPassHeld {
public:
    void hold()
    {
        std::unique_lock lock(mutex_);
        if (std::exchange(held_, true))
            return;
        changed_.notify_all();
        changed_.wait(lock, [this] { return letGo_; });
    }
    void letGo()
    {
        std::lock_guard lock(mutex_);
        letGo_ = true;
        changed_.notify_all();
    }
    // Whether a thread is held within 10 s; if not, later passes are let go at once.
    [[nodiscard]] bool waitHeld()
    {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; }))
            return true;
        lock.unlock();
        letGo();
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool letGo_ = false;
};
} // namespace

// On a machine with every core busy the low-priority steady threads may get no time at all, so the
// burst threads alone keep a reader supplied. An output that writes its server's queue anew reads
// a quarter of a second at once at a start, and a voice plays its source up to half as fast again
// as real time; the audio it wants next must be decoded before it gets there.
TEST(DecodePoolTest, TheBurstThreadsAloneKeepAReaderThatRunsAheadSupplied)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 6.0, kRate), kRate));
    DecodePool pool(0);
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool);
    cache.expectJump(0); // as a schedule announces its start
    const auto burstAhead = static_cast<int64_t>(DecodePool::kBurstAhead * kRate);
    ASSERT_TRUE(test::runUntil([&] { return cache.isResident(0, burstAhead); }));

    // The reader goes on only when it gets to run itself, so a starved test thread asks for no
    // more than the decoding threads, which run at the same priority, could give it.
    std::vector<float> left(kRate), right(kRate);
    int64_t frame = 0;
    const auto read = [&](int64_t frames) {
        cache.setReadHint(frame);
        cache.read(frame, frames, left.data(), right.data());
        frame += frames;
        cache.setReadHint(frame);
    };
    read(kRate / 4);
    while (frame < 4 * kRate) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        read(kRate * 15 / 1000);
    }
    EXPECT_EQ(cache.missedFrames(), 0);
}

// An output that keeps a second queued (PulseAudio without real time) renders that second at once
// when it writes its queue anew (a tempo change, a track that begins): the burst threads keep that
// much beyond their own second, and the rewrite finds it decoded.
TEST(DecodePoolTest, TheBurstThreadsAlsoKeepWhatTheOutputRendersAhead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 8.0, kRate), kRate));
    DecodePool pool(0);
    pool.setRenderedAhead(1.0);
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool);
    cache.expectJump(0);
    const auto kept = static_cast<int64_t>((DecodePool::kBurstAhead + 1.0) * kRate);
    ASSERT_TRUE(test::runUntil([&] { return cache.isResident(0, kept); }))
        << "only the burst threads' own second is decoded";
    std::vector<float> left(kRate), right(kRate);
    cache.setReadHint(0);
    cache.read(0, kRate, left.data(), right.data()); // the queue written anew
    cache.setReadHint(kRate);
    EXPECT_EQ(cache.missedFrames(), 0);
    EXPECT_TRUE(test::runUntil([&] { return cache.isResident(kRate, kept); }));
}

// Every raise goes to a system bus that never answers, as an ordinary user's raises go to the
// desktop's real-time service; the asker stays held by it for the test's whole run.
class DecodePoolOnASilentBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.listening());
        bus_.takeEveryRaise(std::chrono::minutes(1));
    }
    // A wave file of `seconds` of a tone.
    QString song(double seconds)
    {
        const QString path = dir_.filePath("song.wav");
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(440, seconds, kRate), kRate));
        return path;
    }

    const test::SilentBus bus_;
    QTemporaryDir dir_;
};

// The decoding threads ask beside their work, so the first audio is decoded as promptly as
// without a bus while the request is still out.
TEST_F(DecodePoolOnASilentBusTest, TheFirstAudioIsDecodedWhileTheRaiseIsAsked)
{
    const QString path = song(2.0);
    PendingGrant first;
    std::thread([&] { first = raiseThreadPriority(DecodePool::kUrgentNice); }).join();
    ASSERT_TRUE(test::runUntil([&] { return bus_.taken() > 0; })) << "the bus was never asked";

    DecodePool pool(0);
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool);
    cache.expectJump(0);
    EXPECT_TRUE(
        test::runUntil([&] { return cache.isResident(0, kChunk); }, std::chrono::seconds(2)));
    EXPECT_FALSE(first.answered()) << "the bus let go of the asker: the test proves nothing";
}

// A steady thread that holds up a jump is raised through the service too: the look that finds it
// asks beside its work, and the thread lets go of the decoder without waiting for the answer.
TEST_F(DecodePoolOnASilentBusTest, AHolderIsRaisedThroughTheServiceWithoutWaitingForIt)
{
    DecodePool pool(0, 0, {});
    FirstPassHeld steady;
    // Meeting the file's end (the fourth chunk checks the header's length) holds the decoding
    // thread with the decoder taken, as a core that does not come would.
    DecodeCache cache(std::make_unique<AudioDecoder>(song(4.0).toStdString(), kRate), &pool,
        DecodeCache::kDefaultSlots, [&] { steady.hold(); });
    std::thread holder([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), DecodePool::kSteadyNice);
        for (int chunk = 0; chunk < 4; ++chunk)
            pool.serveOnce();
    });
    ASSERT_TRUE(steady.waitHeld());
    cache.expectJump(3 * kRate);
    EXPECT_FALSE(pool.serveOnce()) << "the cache's decoder is taken";
    EXPECT_TRUE(test::runUntil([&] { return bus_.taken() > 0; })) << "the service was not asked";
    steady.letGo();
    holder.join();
    ASSERT_TRUE(pool.serveOnce());
    EXPECT_TRUE(cache.isResident(3 * kRate, 1000));
}

// A source the graph lets go of may still be decoded by a thread at low priority, whose chunk on a
// busy machine takes tenths of a second: the main thread, which lets go, must not wait for it.
TEST(DecodePoolTest, ASourceLetGoOfIsDestroyedOnThePoolsOwnThread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 2.0, kRate), kRate));
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
    {
        std::shared_ptr<DecodeCache> cache(
            new DecodeCache(
                std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool()),
            [&](DecodeCache* going) {
                destroyedOn = std::this_thread::get_id();
                delete going;
                destroyed = true;
            });
        graph.schedule(AudioGraph::VoiceId::single, cache.get(), 1, 0, kRate);
        graph.stop(AudioGraph::VoiceId::single);
        graph.retire(std::move(cache));
    }
    std::vector<float> out(2 * 512);
    graph.render(out.data(), 512); // takes the stop: the source is no longer read
    graph.publish();
    ASSERT_TRUE(test::runUntil([&] { return destroyed.load(); }));
    EXPECT_NE(destroyedOn, std::this_thread::get_id());
}

// What runs out first is the audio of the reader with the least time left, not the one with the
// fewest frames: a stem voice at 1.5 goes through its decoded audio more than twice as fast as a
// bed at 0.7.
TEST(DecodePoolTest, TheReaderThatRunsDryFirstIsServedFirst)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 4.0, kRate), kRate));
    DecodePool pool(0, 0, {}); // nothing decodes but serveOnce()
    const auto open = [&] {
        return std::make_unique<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool);
    };
    auto slow = open(); // registered first
    auto fast = open();
    slow->setRateHint(0.7);
    slow->ensureResident(0, 2 * kChunk); // 0.49 s of playing left
    fast->setRateHint(1.5);
    fast->ensureResident(0, 3 * kChunk); // 0.34 s, though more frames

    ASSERT_TRUE(pool.serveOnce());
    EXPECT_TRUE(fast->isResident(0, 4 * kChunk)) << "the faster reader runs dry first";
    EXPECT_FALSE(slow->isResident(0, 3 * kChunk));
    // Then 0.46 s against 0.49 s: the fast one once more, and then the slow one.
    ASSERT_TRUE(pool.serveOnce());
    EXPECT_TRUE(fast->isResident(0, 5 * kChunk));
    ASSERT_TRUE(pool.serveOnce());
    EXPECT_TRUE(slow->isResident(0, 3 * kChunk));
}

// The four stems of a track are made one after the other on the main thread. The pool's threads
// (which look whenever they like, as serveOnce() does here) leave a set alone until it is whole,
// so that they do not hold up the making of the rest on a busy machine, and then serve each
// member's first chunk before any member's second.
TEST(DecodePoolTest, ASetOfCachesIsDecodedOnlyOnceItIsWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("stem.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 2.0, kRate), kRate));
    DecodePool pool(0, 0, {}); // nothing decodes but serveOnce()
    std::vector<std::unique_ptr<DecodeCache>> stems;
    std::vector<DecodeCache*> set;
    for (int stem = 0; stem < 4; ++stem) {
        stems.push_back(
            std::make_unique<DecodeCache>(std::make_unique<AudioDecoder>(path.toStdString(), kRate),
                &pool, DecodeCache::kDefaultSlots, std::function<void()>{},
                DecodeCache::Registration::withItsSet));
        set.push_back(stems.back().get());
        EXPECT_FALSE(pool.serveOnce()) << "stem " << stem << " decoded before the set was whole";
    }
    pool.add(set);
    for (int look = 0; look < 4; ++look)
        ASSERT_TRUE(pool.serveOnce());
    for (const auto& stem : stems) {
        EXPECT_TRUE(stem->isResident(0, kChunk));
        EXPECT_FALSE(stem->isResident(kChunk, 1));
    }
}

// A steady thread fills a cache far ahead at low priority, and on a busy machine it waits tenths
// of a second for a core with the cache's decoder in its hands. When that cache's reader jumps, its
// first audio is wanted at once and no other thread may decode it meanwhile: the thread that holds
// it up is raised to the burst threads' priority until it lets go, then goes back to its own.
TEST(DecodePoolTest, AThreadThatHoldsUpUrgentAudioIsRaisedUntilItLetsGo)
{
    bool permitted = false;
    std::thread([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), DecodePool::kSteadyNice);
        permitted
            = setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), DecodePool::kUrgentNice)
            == 0;
    }).join();
    if (!permitted)
        GTEST_SKIP() << "the system does not let this user raise a thread's priority";

    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 4.0, kRate), kRate));
    DecodePool pool(0, 0, {}); // the steady thread is the test's own, through serveOnce()
    std::mutex mutex;
    std::condition_variable changed;
    pid_t holder = 0;
    bool holding = false;
    bool letGo = false;
    // Meeting the file's end (the fourth chunk it decodes checks the header's length) holds the
    // decoding thread with the decoder taken, as a core that does not come would.
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool,
        DecodeCache::kDefaultSlots, [&] {
            std::unique_lock lock(mutex);
            holder = threadId();
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return letGo; });
        });
    int niceAfter = 0;
    std::thread steady([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), DecodePool::kSteadyNice);
        for (int chunk = 0; chunk < 4; ++chunk)
            pool.serveOnce();
        niceAfter = niceOf(threadId());
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    EXPECT_EQ(niceOf(holder), DecodePool::kSteadyNice);

    cache.expectJump(3 * kRate);
    EXPECT_FALSE(pool.serveOnce()) << "the cache's decoder is taken";
    EXPECT_EQ(niceOf(holder), DecodePool::kUrgentNice) << "a look finds the jump held up";
    {
        std::lock_guard lock(mutex);
        letGo = true;
    }
    changed.notify_all();
    steady.join();
    EXPECT_EQ(niceAfter, DecodePool::kSteadyNice) << "back to its own once it has let go";
    ASSERT_TRUE(pool.serveOnce());
    EXPECT_TRUE(cache.isResident(3 * kRate, 1000));
}

// The threads that decode urgent audio ask for raised priority, each for itself, the others run
// below everything else.
TEST(DecodePoolTest, OnlyTheBurstThreadsAskForRaisedPriority)
{
    std::mutex mutex;
    std::set<pid_t> asked;
    std::set<int> steadyNice;
    {
        DecodePool pool(2, 3, {.raisePriority = [&] {
            std::lock_guard lock(mutex);
            asked.insert(threadId());
        }});
        ASSERT_TRUE(test::runUntil([&] {
            std::lock_guard lock(mutex);
            return asked.size() == 3;
        }));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked.count(threadId()), 0u);
}

// Raised where the system allows it (the user's nice limit, the right to it, or the desktop's
// real-time service), else left as it was without a word; either way only the calling thread.
TEST(DecodePoolTest, ARaisedPriorityIsTheCallingThreadsOnly)
{
    const int mine = niceOf(threadId());
    SchedulingGrant raised;
    int theirs = 0;
    std::thread([&] {
        const int before = niceOf(threadId());
        raised = raiseThreadPriority(before - 3).wait();
        theirs = niceOf(threadId()) - before;
    }).join();
    EXPECT_EQ(theirs, raised.granted() ? -3 : 0);
    EXPECT_EQ(niceOf(threadId()), mine);
}

// A steady thread runs below everything else, and on a busy machine it may get no core for tenths
// of a second wherever it is. Held so while it works, it holds up neither a wake from the main
// thread (after every seek) nor the burst threads' urgent audio.
TEST(DecodePoolTest, AHeldSteadyThreadHoldsUpNeitherAWakeNorUrgentAudio)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 8.0, kRate), kRate));
    FirstPassHeld steady;
    DecodePool pool(1, 1, {.raisePriority = [] {}, .steadyTakes = [&] { steady.hold(); }});
    // A cache whose window is full has nothing for the steady thread; it jumps once the steady
    // thread is held.
    constexpr int kSlots = 16;
    DecodeCache jumped(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool, kSlots,
        std::function<void()>{}, DecodeCache::Registration::withItsSet);
    jumped.ensureResident(0, kSlots * kChunk);
    ASSERT_FALSE(jumped.need().due);
    pool.add(&jumped);
    // Decoded two seconds ahead: the rest of its window is the steady thread's.
    DecodeCache ahead(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool);
    ahead.ensureResident(0, 2 * kRate);
    pool.wake();
    ASSERT_TRUE(steady.waitHeld()) << "no steady thread took the window's work";

    // Each on a thread of its own, so that a test of a pool that makes them wait fails, not hangs.
    auto waking = std::async(std::launch::async, [&] { pool.wake(); });
    const bool woke = waking.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const int64_t target = 6 * kRate;
    auto jumping = std::async(std::launch::async, [&] { jumped.expectJump(target); });
    const bool decoded = test::runUntil([&] { return jumped.isResident(target, kChunk); });
    steady.letGo();
    EXPECT_TRUE(woke) << "wake() waited for the held steady thread";
    EXPECT_TRUE(decoded) << "the jump's audio waited for the held steady thread";
}

// A steady thread at low priority may be handed a cache's window and then wait tenths of a second
// on a busy machine before it gets a core to take it. Should the cache's reader jump meanwhile,
// the audio it wants at once must not wait in that thread's mailbox.
TEST(DecodePoolTest, AnOfferNotTakenYetHoldsUpNoUrgentAudio)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 8.0, kRate), kRate));
    FirstPassHeld steady;
    DecodePool pool(1, 1, {.raisePriority = [] {}, .steadyWakes = [&] { steady.hold(); }});
    // Decoded two seconds ahead: the rest of its window is offered to the steady thread, which
    // is held before it looks into its mailbox.
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool);
    cache.ensureResident(0, 2 * kRate);
    pool.wake();
    ASSERT_TRUE(steady.waitHeld()) << "no steady thread was handed the window's work";

    const int64_t target = 6 * kRate;
    cache.expectJump(target);
    const bool decoded = test::runUntil([&] { return cache.isResident(target, 3 * kChunk); });
    steady.letGo();
    EXPECT_TRUE(decoded) << "the jump's audio waited in the held steady thread's mailbox";
    // The steady thread, let go, finds its mailbox empty and takes the later work as before: the
    // burst thread leaves what is due past kBurstAhead to it.
    EXPECT_TRUE(test::runUntil([&] { return cache.isResident(target, 2 * kRate); }));
}

// Where the system refuses to raise a steady thread that holds up urgent audio, every later look
// would be refused the same: the pool asks once, not at every look (a hundred times a second).
TEST(DecodePoolTest, ARefusedRaiseOfAHolderIsNotAskedAgain)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("song.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 4.0, kRate), kRate));
    std::atomic<int> asked{0};
    DecodePool pool(0, 0, {.raiseHolder = [&](int, int) {
        ++asked;
        return false;
    }});
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool letGo = false;
    // As above: the fourth chunk holds the decoding thread with the decoder taken.
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool,
        DecodeCache::kDefaultSlots, [&] {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return letGo; });
        });
    std::thread steady([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), DecodePool::kSteadyNice);
        for (int chunk = 0; chunk < 4; ++chunk)
            pool.serveOnce();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    cache.expectJump(3 * kRate);
    for (int look = 0; look < 20; ++look)
        EXPECT_FALSE(pool.serveOnce());
    {
        std::lock_guard lock(mutex);
        letGo = true;
    }
    changed.notify_all();
    steady.join();
    EXPECT_EQ(asked.load(), 1);
}

// The child's side: with only two threads left to the user, the pool's start is refused part
// way, and the refusal reaches the caller with the threads that did start ended, not the end of
// the process.
TEST(DecodePoolTest, DISABLED_RefusedPartWay)
{
    test::ThreadsHeldBack held(2);
    try {
        DecodePool pool(2, 2, DecodePool::Seams{});
        std::fprintf(stderr, "pool started\n");
    } catch (const std::system_error&) {
        std::fprintf(stderr, "pool refused\n");
    }
    held.release();
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// RLIMIT_NPROC holds for an ordinary user only, so the child runs as one.
TEST(DecodePoolTest, APoolTheSystemRefusesThreadsPartWayThrowsAndEndsWhatItStarted)
{
    const auto user = test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    QString said;
    test::runAsOtherUser(*user, QStringLiteral("DecodePoolTest.DISABLED_RefusedPartWay"), {}, said);
    EXPECT_TRUE(said.contains(QStringLiteral("pool refused"))) << said.toStdString();
}
