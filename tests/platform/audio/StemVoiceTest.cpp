#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AllocationCounter.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace velvora;
using VoiceId = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;

class StemVoiceTest : public testing::TestWithParam<float> {
protected:
    std::shared_ptr<DecodeCache> load(const std::vector<float>& audio, const char* name)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    }

    // Renders the way the device does: nothing is decoded on the way.
    std::vector<float> renderLive(double seconds)
    {
        std::vector<float> out(static_cast<std::size_t>(seconds * kRate) * 2);
        graph_.render(out.data(), static_cast<int>(out.size() / 2));
        return test::leftChannel(out);
    }

    QTemporaryDir dir_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
};

} // namespace

// A stem that is not decoded in time must not let the others run ahead of it.
TEST_P(StemVoiceTest, AMissingStemSilencesTheVoiceAndHoldsItsPosition)
{
    const float rate = GetParam();
    const auto music = test::sineStereo(220.0, 2.0, kRate, 0.4f);
    auto inverted = music;
    for (float& sample : inverted)
        sample = -sample;
    const auto vocals = test::sineStereo(550.0, 2.0, kRate, 0.3f);
    auto drums = load(music, "d.wav");
    auto bass = load(inverted, "b.wav");
    auto voice = load(vocals, "v.wav");
    auto other = load(std::vector<float>(music.size(), 0.0f), "o.wav");
    for (auto* decoded : {drums.get(), bass.get(), other.get()})
        decoded->ensureResident(0, decoded->lengthFrames());

    const int64_t start = kRate / 2;
    graph_.setRate(VoiceId::stemB, rate);
    graph_.scheduleStems(VoiceId::stemB, {drums.get(), bass.get(), voice.get(), other.get()},
        {2 * kRate - start, 2 * kRate - start, 2 * kRate - start, 2 * kRate - start}, 7, start);
    const auto held = renderLive(0.3);
    EXPECT_EQ(test::firstAbove(held, 0.0f), held.size()) << "sound while a stem was missing";
    EXPECT_EQ(graph_.snapshot(VoiceId::stemB).heardFrame, static_cast<double>(start));
    EXPECT_EQ(graph_.snapshot(VoiceId::stemB).state, VoiceState::playing);

    voice->ensureResident(0, voice->lengthFrames());
    const auto out = renderLive(0.5);
    EXPECT_NEAR(graph_.snapshot(VoiceId::stemB).heardFrame, start + 0.5 * rate * kRate, 2.0);
    if (rate == 1.0f) {
        // Nothing was skipped: the vocals start where the schedule did (fading in), and the rest
        // cancels.
        const auto expected = test::leftChannel(vocals);
        for (std::size_t i = GraphVoice::kDeclickFrames; i < out.size(); ++i)
            ASSERT_EQ(out[i], expected[static_cast<std::size_t>(start) + i]) << i;
    } else {
        EXPECT_GT(test::rms(out, out.size() / 2, out.size() / 2), 0.15);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, StemVoiceTest, testing::Values(1.0f, 1.12f));

TEST(StemVoiceKindTest, EachVoicePlaysItsOwnKindOfSource)
{
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::faster, false});
    const AudioGraph::StemSources none{};
    const AudioGraph::StemFrameCounts counts{};
    EXPECT_THROW(graph.schedule(VoiceId::bed, nullptr, 1, 0, 0), std::invalid_argument);
    EXPECT_THROW(graph.scheduleStems(VoiceId::single, none, counts, 1, 0), std::invalid_argument);
    EXPECT_THROW(graph.setLevel(VoiceId::secondary, 0, 0.5f), std::invalid_argument);
    EXPECT_THROW((void)graph.ambientEffects(VoiceId::single), std::invalid_argument);
    for (const VoiceId voice : {VoiceId::stemA, VoiceId::stemB, VoiceId::bed}) {
        EXPECT_TRUE(AudioGraph::isStemVoice(voice));
        EXPECT_NO_THROW(graph.scheduleStems(voice, none, counts, 1, 0));
        EXPECT_NO_THROW(graph.setLevel(voice, 4, 0.5f));
    }
    // Three stem voices, three sets of effects.
    EXPECT_NE(&graph.ambientEffects(VoiceId::stemA), &graph.ambientEffects(VoiceId::bed));
}

namespace {
class StemVoiceRenderTest : public testing::TestWithParam<StretcherEngine> { };
} // namespace

TEST_P(StemVoiceRenderTest, StretchedStemsWithTheChainAtWorkNeverTouchTheHeap)
{
    if (!test::allocationCountingAvailable())
        GTEST_SKIP() << "this build cannot count allocations (sanitizers own malloc)";
    QTemporaryDir dir;
    const QString path = dir.filePath("stem.wav");
    ASSERT_TRUE(test::writeWav(path, test::clickTrainStereo(0.25, 12.0, kRate), kRate));
    AudioGraph graph(AudioGraph::Config{kRate, 512, GetParam(), true});
    std::array<std::shared_ptr<DecodeCache>, AudioGraph::kStemCount> stems;
    AudioGraph::StemSources sources{};
    AudioGraph::StemFrameCounts counts{};
    for (std::size_t stem = 0; stem < stems.size(); ++stem) {
        stems[stem] = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
        sources[stem] = stems[stem].get();
        counts[stem] = stems[stem]->lengthFrames();
    }
    graph.setRate(VoiceId::bed, 1.15f);
    graph.ambientEffects(VoiceId::bed).setCutoff(800.0f);
    graph.ambientEffects(VoiceId::bed).setWet(0.6f);
    graph.scheduleStems(VoiceId::bed, sources, counts, 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the pool decodes ahead

    std::vector<float> block(512 * 2);
    double energy = 0.0;

    // From the very first block: the stretcher's start-up is on the render thread too.
    test::startCountingAllocations();
    for (int i = 0; i < 4 * kRate / 512; ++i) {
        graph.render(block.data(), 512);
        for (const float sample : block)
            energy += sample * sample;
        if (i == 100) { // level glides, a sweep and a slower rate on the way
            graph.setLevel(VoiceId::bed, StemVoice::kBeatLevel, 0.2f);
            graph.ambientEffects(VoiceId::bed).setCutoff(3000.0f);
            graph.setRate(VoiceId::bed, 0.5f); // slower than ever before while stretching
        }
        if (i == 200) // a change of path
            graph.setRate(VoiceId::bed, 1.0f);
    }
    EXPECT_EQ(test::stopCountingAllocations(), 0);
    EXPECT_GT(energy, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StemVoiceRenderTest,
    testing::Values(StretcherEngine::finer, StretcherEngine::shortWindow, StretcherEngine::faster),
    [](const testing::TestParamInfo<StretcherEngine>& info) {
        return std::string(stretcherEngineName(info.param));
    });
