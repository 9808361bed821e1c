// The render thread must never allocate: every heap allocation made while the test renders is
// counted.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AllocationCounter.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"

#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace velvora;

namespace {
class RenderAllocationTest : public testing::TestWithParam<StretcherEngine> { };
} // namespace

TEST_P(RenderAllocationTest, StretchedPlaybackNeverTouchesTheHeap)
{
    if (!test::allocationCountingAvailable())
        GTEST_SKIP() << "this build cannot count allocations (sanitizers own malloc)";
    constexpr int kRate = 48000;
    QTemporaryDir dir;
    const QString path = dir.filePath("music.wav");
    ASSERT_TRUE(test::writeWav(path, test::clickTrainStereo(0.25, 12.0, kRate), kRate));

    AudioGraph graph(AudioGraph::Config{kRate, 512, GetParam(), true});
    auto source = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
    graph.setRate(AudioGraph::VoiceId::single, 1.15f);
    graph.schedule(AudioGraph::VoiceId::single, source.get(), 1, 0, source->lengthFrames());
    // What is measured is allocation, not decoding speed: the pool decodes the whole file (it
    // fits the window) before the first block, however busy the machine is.
    ASSERT_TRUE(test::runUntil(
        [&] { return source->isResident(0, source->lengthFrames()); }, std::chrono::seconds(120)));

    std::vector<float> block(512 * 2);
    const int64_t missedBefore = source->missedFrames();
    double energy = 0.0;

    // From the very first block: the stretcher's start-up is on the render thread too.
    test::startCountingAllocations();
    for (int i = 0; i < 4 * kRate / 512; ++i) {
        graph.render(block.data(), 512);
        for (const float sample : block)
            energy += sample * sample;
        if (i == 100) // a gain change and the end report path on the way
            graph.setGain(AudioGraph::VoiceId::single, 0.8f);
        if (i == 150) // slower than ever before while stretching
            graph.setRate(AudioGraph::VoiceId::single, 0.5f);
        if (i == 250)
            graph.setRate(AudioGraph::VoiceId::single, 1.5f);
    }
    EXPECT_EQ(test::stopCountingAllocations(), 0);
    EXPECT_EQ(source->missedFrames(), missedBefore) << "a block read audio that was not there";
    EXPECT_GT(energy, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Engines, RenderAllocationTest,
    testing::Values(StretcherEngine::finer, StretcherEngine::shortWindow, StretcherEngine::faster),
    [](const testing::TestParamInfo<StretcherEngine>& info) {
        return std::string(stretcherEngineName(info.param));
    });

TEST(RenderAllocationTest, TheCounterSeesAllocations)
{
    if (!test::allocationCountingAvailable())
        GTEST_SKIP() << "this build cannot count allocations (sanitizers own malloc)";
    test::startCountingAllocations();
    auto* buffer = new std::vector<float>(64);
    delete buffer;
    EXPECT_GE(test::stopCountingAllocations(), 2);
}
