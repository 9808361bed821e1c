// What the decoding threads keep ready for a reader when the machine is busy.
#include "platform/audio/DecodePool.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;

namespace {
constexpr int kRate = 48000;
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
