#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/OfflineOutput.h"
#include "support/AudioFixtures.h"
#include "support/RecordedTakes.h"

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;

class GraphFixture : public testing::Test {
protected:
    explicit GraphFixture(StretcherEngine engine = StretcherEngine::shortWindow)
        : graph_(AudioGraph::Config{kRate, 512, engine, false})
        , output_(graph_)
    {
        graph_.setEndHandler(
            Voice::single, [this](int64_t generation) { ends_.push_back(generation); });
    }

    std::shared_ptr<DecodeCache> load(const std::vector<float>& audio, const char* name = "in.wav")
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    }

    std::vector<float> renderLeft(double seconds)
    {
        const auto out = output_.render(static_cast<int64_t>(seconds * kRate));
        graph_.dispatchEvents();
        return test::leftChannel(out);
    }

    double heardSeconds(Voice voice = Voice::single) const
    {
        return graph_.snapshot(voice).heardFrame / kRate;
    }

    QTemporaryDir dir_;
    AudioGraph graph_;
    OfflineOutput output_;
    std::vector<int64_t> ends_;
};

// Last sample that still carries signal, in seconds.
double soundingLength(const std::vector<float>& mono)
{
    for (std::size_t i = mono.size(); i-- > 0;)
        if (std::abs(mono[i]) > 0.05f)
            return static_cast<double>(i + 1) / kRate;
    return 0.0;
}

} // namespace

// Every engine that the setting offers, at rates below, at and above 1.
class StretchRateTest : public GraphFixture,
                        public testing::WithParamInterface<std::tuple<StretcherEngine, float>> {
protected:
    StretchRateTest()
        : GraphFixture(std::get<0>(GetParam()))
    {
    }
};

TEST_P(StretchRateTest, KeepsPitchScalesLengthKeepsClicksInPlaceAndEndsOnce)
{
    const float rate = std::get<1>(GetParam());
    auto tone = load(test::sineStereo(440.0, 4.0, kRate), "tone.wav");
    graph_.setRate(Voice::single, rate);
    graph_.schedule(Voice::single, tone.get(), 7, 0, tone->lengthFrames());
    const auto out = renderLeft(6.0);
    EXPECT_NEAR(test::peakFrequency(test::slice(out, 1.0, 1.5, kRate), kRate), 440.0, 2.2);
    EXPECT_NEAR(soundingLength(out), 4.0 / rate, 0.02);
    EXPECT_EQ(ends_, std::vector<int64_t>{7});
    EXPECT_NEAR(heardSeconds(), 4.0, 1e-6);

    auto clicks = load(test::clickTrainStereo(0.5, 5.0, kRate), "clicks.wav");
    graph_.schedule(Voice::single, clicks.get(), 8, 0, clicks->lengthFrames());
    const auto onsets = test::onsetTimes(renderLeft(4.0), kRate, 0.2f, 0.1);
    ASSERT_GE(onsets.size(), 6u);
    for (std::size_t k = 0; k < onsets.size(); ++k)
        EXPECT_NEAR(onsets[k], k * 0.5 / rate, 0.002) << "click " << k;
}

INSTANTIATE_TEST_SUITE_P(EnginesAndRates, StretchRateTest,
    testing::Combine(testing::Values(StretcherEngine::finer, StretcherEngine::shortWindow,
                         StretcherEngine::faster),
        testing::Values(0.85f, 1.0f, 1.15f)));

// The stretchers are made beside the program's start, not in its way; a rate set right after the
// graph was made still stretches from the first block on, on the voice whose stretcher comes last.
TEST(GraphStartTest, ARateSetRightAfterTheStartStretchesTheFirstBlock)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tone.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440.0, 1.0, kRate), kRate));
    // Made first, so that nothing but the graph's own making comes before its first block.
    DecodeCache tone(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);

    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::finer, false});
    OfflineOutput output(graph);
    graph.setRate(Voice::bed, 1.25f);
    graph.scheduleStems(
        Voice::bed, {&tone, nullptr, nullptr, nullptr}, {tone.lengthFrames(), 0, 0, 0}, 1, 0);
    const auto left = test::leftChannel(output.render(512));
    EXPECT_GT(test::rms(left, 0, left.size()), 0.1);
}

TEST_F(GraphFixture, RateChangesMidStreamKeepPitchWithoutClicks)
{
    auto source = load(test::sineStereo(440.0, 8.0, kRate));
    graph_.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
    struct Segment {
        float rate;
        double seconds;
    };
    for (const Segment segment : {Segment{1.0f, 1.5}, {1.15f, 1.5}, {0.85f, 1.5}, {1.0f, 1.5}}) {
        graph_.setRate(Voice::single, segment.rate);
        const double before = heardSeconds();
        const auto out = renderLeft(segment.seconds);
        EXPECT_NEAR(test::peakFrequency(test::slice(out, 0.3, 1.0, kRate), kRate), 440.0, 2.2)
            << segment.rate;
        EXPECT_NEAR(heardSeconds() - before, segment.seconds * segment.rate, 0.02) << segment.rate;
        // A 440 Hz sine at 0.5 moves at most 0.029 per sample; a seam between paths would jump.
        double steepest = 0.0;
        for (std::size_t i = 1; i < 4800; ++i)
            steepest = std::max(steepest, static_cast<double>(std::abs(out[i] - out[i - 1])));
        EXPECT_LT(steepest, 0.045) << "switch to " << segment.rate;
    }
}

TEST_F(GraphFixture, PositionFollowsRateSeekAndPause)
{
    auto source = load(test::sineStereo(220.0, 40.0, kRate));
    graph_.setRate(Voice::single, 1.15f);
    graph_.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
    renderLeft(3.0);
    EXPECT_NEAR(heardSeconds(), 3.0 * 1.15, 0.02);

    graph_.pause(Voice::single);
    const auto silent = renderLeft(1.0);
    EXPECT_NEAR(heardSeconds(), 3.0 * 1.15, 0.02);
    // Silent once the pause has faded out.
    constexpr std::size_t kFade = GraphVoice::kDeclickFrames;
    EXPECT_EQ(test::rms(silent, kFade, silent.size() - kFade), 0.0);
    graph_.resume(Voice::single);
    renderLeft(2.0);
    EXPECT_NEAR(heardSeconds(), 5.0 * 1.15, 0.02);

    graph_.schedule(Voice::single, source.get(), 2, 30 * kRate, 10 * kRate); // a seek to 30 s
    renderLeft(2.0);
    EXPECT_NEAR(heardSeconds(), 30.0 + 2.0 * 1.15, 0.02);
}

// Where nothing goes back (PipeWire, whose queue is short), a pause fades out as the graph renders
// on, and holds where its fade-out began, as a pause written into a queue does: the resume goes on
// from the frame that was heard when the pause came, fading in what the fade-out faded away, and
// skips nothing.
TEST_F(GraphFixture, AResumeGoesOnFromTheFrameWhereThePauseBegan)
{
    auto source = load(test::sineStereo(440.0, 10.0, kRate));
    int64_t generation = 0;
    for (const float rate : {1.0f, 1.15f}) {
        SCOPED_TRACE(rate);
        graph_.setRate(Voice::single, rate);
        graph_.schedule(Voice::single, source.get(), ++generation, 0, source->lengthFrames());
        renderLeft(1.0);
        const double pausedAt = graph_.snapshot(Voice::single).heardFrame;
        graph_.pause(Voice::single);
        renderLeft(0.5);
        EXPECT_EQ(graph_.snapshot(Voice::single).state, VoiceState::paused);
        EXPECT_NEAR(graph_.snapshot(Voice::single).heardFrame, pausedAt, 1.0) << "frames skipped";
        graph_.resume(Voice::single);
        const auto resumed = renderLeft(0.5);
        if (rate == 1.0f) {
            for (std::size_t i = GraphVoice::kDeclickFrames; i < 3000; ++i)
                ASSERT_NEAR(resumed[i],
                    0.5
                        * std::sin(
                            2.0 * M_PI * 440.0 * (pausedAt + static_cast<double>(i)) / kRate),
                    1e-4)
                    << i;
        }
        graph_.stop(Voice::single);
        renderLeft(0.1);
    }
}

TEST_F(GraphFixture, StopDropsThePendingEnd)
{
    auto source = load(test::sineStereo(440.0, 1.0, kRate));
    graph_.schedule(Voice::single, source.get(), 3, 0, source->lengthFrames());
    renderLeft(0.5);
    graph_.stop(Voice::single);
    const auto out = renderLeft(1.0);
    EXPECT_TRUE(ends_.empty());
    // Silent once the stop has faded out.
    constexpr std::size_t kFade = GraphVoice::kDeclickFrames;
    EXPECT_EQ(test::rms(out, kFade, out.size() - kFade), 0.0);
}

TEST_F(GraphFixture, VoicesStartOnTheirDeviceFrameAndStayAligned)
{
    auto sine = test::sineStereo(330.0, 2.0, kRate);
    auto source = load(sine, "a.wav");
    for (auto& sample : sine)
        sample = -sample;
    auto inverted = load(sine, "b.wav");
    const int64_t start = graph_.deviceFrame() + 1000;
    {
        AudioGraph::Batch batch(graph_);
        graph_.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames(), start);
        graph_.schedule(
            Voice::secondary, inverted.get(), 1, 0, inverted->lengthFrames(), start + 1);
    }
    const auto out = renderLeft(1.0);
    // One frame apart the two leave a small difference signal: the first frame belongs to one
    // alone.
    EXPECT_EQ(test::firstAbove(out, 0.0f), 1001u);
    EXPECT_LT(test::rms(out, 2000, 40000), 0.05);

    graph_.schedule(Voice::secondary, inverted.get(), 2, 0, inverted->lengthFrames(),
        graph_.deviceFrame() + 10);
    graph_.schedule(
        Voice::single, source.get(), 2, 0, source->lengthFrames(), graph_.deviceFrame() + 10);
    // What the two were playing goes on until the new start and fades out from there (one frame
    // apart); then the new pair cancels exactly.
    const auto out2 = renderLeft(1.0);
    const std::vector<float> cancelled(out2.begin() + 10 + GraphVoice::kDeclickFrames, out2.end());
    EXPECT_EQ(test::firstAbove(cancelled, 1e-7f), cancelled.size());
}

TEST_F(GraphFixture, LoopRepeatsWithoutGapWhilePositionGrows)
{
    auto source = load(test::clickTrainStereo(0.1, 4.0, kRate));
    graph_.schedule(Voice::single, source.get(), 1, kRate, std::numeric_limits<int64_t>::max());
    graph_.setLoop(Voice::single, kRate, kRate / 4 + 300); // 1.0 s .. 1.256 s
    const auto out = renderLeft(3.0);
    const std::size_t period = kRate / 4 + 300;
    for (std::size_t i = period; i < 2 * period; ++i) // the first pass fades in
        ASSERT_EQ(out[i], out[i + 4 * period]) << i;
    EXPECT_NEAR(heardSeconds(), 1.0 + 3.0, 1e-6);
    EXPECT_TRUE(ends_.empty());
}

TEST(GraphDecodingTest, AFileVoiceWaitsForItsAudioInsteadOfSkippingIt)
{
    // Every sample tells its own frame, so the first one heard shows where playing began.
    constexpr int64_t kFrames = 20 * kRate;
    const auto valueAt = [](int64_t frame) {
        return 0.1f + 0.8f * static_cast<float>(frame) / static_cast<float>(kFrames);
    };
    std::vector<float> ramp(static_cast<std::size_t>(kFrames) * 2);
    for (int64_t frame = 0; frame < kFrames; ++frame)
        ramp[2 * frame] = ramp[2 * frame + 1] = valueAt(frame);
    QTemporaryDir dir;
    const QString path = dir.filePath("ramp.wav");
    ASSERT_TRUE(test::writeWav(path, ramp, kRate));

    // Real-time rendering with the decoding threads: right after a jump the render thread usually
    // comes before the audio it needs has been decoded.
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    auto source = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
    std::vector<float> block(512 * 2);
    int64_t generation = 0;
    for (const int64_t start : {int64_t{0}, 12 * int64_t{kRate}, 5 * int64_t{kRate}}) {
        graph.schedule(Voice::single, source.get(), ++generation, start, kFrames - start);
        const auto heard = [&] {
            const VoiceSnapshot snapshot = graph.snapshot(Voice::single);
            return snapshot.generation == generation && snapshot.heardFrame > start;
        };
        int silentBlocks = 0;
        for (graph.render(block.data(), 512); !heard() && silentBlocks < 5000;
             graph.render(block.data(), 512)) {
            ++silentBlocks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Later starts fade in (over the fade-out of what played before), so the end of the
        // block shows where playing began.
        if (start == 0) {
            EXPECT_NEAR(block[0], valueAt(start), 1e-5);
        }
        EXPECT_NEAR(block[2 * 511], valueAt(start + 511), 1e-5) << "from frame " << start;
        EXPECT_NEAR(graph.snapshot(Voice::single).heardFrame, start + 512.0, 1e-6)
            << "from frame " << start;
    }
}

// The output stalls (a device that stopped calling back) while the main thread keeps ramping and
// rescheduling: the render thread only ever takes whole batches, the backlog stays small, and once
// rendering goes on the voice ends up where the last commands put it.
TEST_F(GraphFixture, AStalledOutputTakesWholeBatchesFromABoundedBacklog)
{
    auto tone = load(test::sineStereo(440.0, 4.0, kRate, 0.5f));
    std::vector<float> block(512 * 2);
    int64_t generation = 0;
    for (int step = 1; step <= 3000; ++step) {
        graph_.setGain(Voice::single, step % 2 == 0 ? 0.9f : 0.7f);
        graph_.setRate(Voice::single, step % 2 == 0 ? 1.1f : 0.9f);
        {
            AudioGraph::Batch batch(graph_);
            graph_.schedule(Voice::single, tone.get(), ++generation, 0, tone->lengthFrames());
            graph_.pause(Voice::single);
        }
        ASSERT_LE(graph_.waitingCommands(), 64u) << "step " << step;
        if (step % 301 == 0) { // the output takes one block now and then
            graph_.render(block.data(), 512);
            const VoiceSnapshot snapshot = graph_.snapshot(Voice::single);
            ASSERT_GT(snapshot.generation, 0);
            EXPECT_EQ(snapshot.state, VoiceState::paused)
                << "schedule " << snapshot.generation << " arrived without its pause";
        }
    }
    {
        AudioGraph::Batch batch(graph_);
        graph_.setGain(Voice::single, 0.5f);
        graph_.setRate(Voice::single, 1.0f);
        graph_.resume(Voice::single);
    }
    graph_.render(block.data(), 512); // the output comes back
    graph_.dispatchEvents();
    const auto out = renderLeft(1.0);
    EXPECT_EQ(graph_.snapshot(Voice::single).generation, generation);
    EXPECT_EQ(graph_.snapshot(Voice::single).state, VoiceState::playing);
    EXPECT_EQ(graph_.waitingCommands(), 0u);
    const auto settled = test::slice(out, 0.5, 1.0, kRate);
    const float peak = std::abs(*std::max_element(settled.begin(), settled.end(),
        [](float x, float y) { return std::abs(x) < std::abs(y); }));
    EXPECT_NEAR(peak, 0.25f, 0.02f) << "the last gain was not applied";
    EXPECT_NEAR(graph_.snapshot(Voice::single).heardFrame / kRate, 1.0, 0.05)
        << "the last rate was not applied";
}

// Track after track retired while the output stalls: only the sources that the render thread may
// still read stay alive, not every one ever retired.
TEST_F(GraphFixture, AStalledOutputKeepsOnlyTheRetiredSourcesItMayStillRead)
{
    const QString path = dir_.filePath("short.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440.0, 0.1, kRate), kRate));
    std::vector<std::weak_ptr<DecodeCache>> all;
    std::shared_ptr<DecodeCache> playing;
    const auto next = [&](int64_t generation) {
        auto source = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
        all.push_back(source);
        AudioGraph::Batch batch(graph_);
        graph_.schedule(Voice::single, source.get(), generation, 0, source->lengthFrames());
        graph_.retire(std::exchange(playing, source));
    };
    const auto alive = [&all] {
        return std::count_if(all.begin(), all.end(), [](const auto& p) { return !p.expired(); });
    };
    next(1); // in the ring, so the render thread will read it
    for (int i = 0; i < 600; ++i) // fills the ring
        graph_.setGain(Voice::single, i % 2 == 0 ? 0.5f : 1.0f);
    for (int generation = 2; generation <= 40; ++generation)
        next(generation);
    EXPECT_EQ(alive(), 2) << "the first source and the one now scheduled";
    std::vector<float> block(512 * 2);
    graph_.render(block.data(), 512);
    graph_.dispatchEvents();
    graph_.render(block.data(), 512);
    graph_.dispatchEvents();
    EXPECT_EQ(graph_.snapshot(Voice::single).generation, 40);
    EXPECT_EQ(alive(), 1) << "only the source now playing";
}

// A seek pressed while the stems that replaced a track still wait for their start frame (a stem
// start and a stem seek both begin a lead past what is heard): the seek takes the place of the
// waiting start, and the track that plays goes on until the seek's own start. Its stems, which the
// player lets go of with the start, stay until then.
TEST_F(GraphFixture, AScheduleThatReplacesOneStillWaitingKeepsTheSoundUntilItStarts)
{
    auto first = load(test::sineStereo(440, 5.0, kRate, 0.5f), "first.wav");
    const auto second = load(test::sineStereo(660, 5.0, kRate, 0.5f), "second.wav");
    const std::weak_ptr<DecodeCache> firstKept = first;
    const auto only = [](DecodeCache* source) {
        return AudioGraph::StemSources{source, nullptr, nullptr, nullptr};
    };
    const int64_t length = second->lengthFrames();
    graph_.scheduleStems(Voice::stemA, only(first.get()), {length, 0, 0, 0}, 1, 0);
    (void)renderLeft(0.5);
    const auto lead = [](double now) { return std::llround((now + 0.1) * kRate); };
    {
        AudioGraph::Batch batch(graph_);
        graph_.stop(Voice::stemA);
        graph_.scheduleStems(Voice::stemA, only(second.get()), {length, 0, 0, 0}, 2, 0, lead(0.5));
        graph_.retire(std::move(first));
    }
    std::vector<float> heard = renderLeft(0.03);
    {
        AudioGraph::Batch batch(graph_);
        graph_.stop(Voice::stemA);
        graph_.scheduleStems(
            Voice::stemA, only(second.get()), {length - kRate, 0, 0, 0}, 3, kRate, lead(0.53));
    }
    for (const double seconds : {0.04, 0.36}) {
        EXPECT_FALSE(firstKept.expired()) << "let go of while it sounds, at " << seconds;
        const std::vector<float> more = renderLeft(seconds);
        heard.insert(heard.end(), more.begin(), more.end());
    }
    for (const test::FrameSpan& silence : test::quietRuns(heard, 0.1f, kRate / 200))
        ADD_FAILURE() << "silence from " << silence.from << " to " << silence.to;
    EXPECT_EQ(graph_.snapshot(Voice::stemA).generation, 3);
    EXPECT_TRUE(firstKept.expired()) << "kept after the seek took its place";
}
