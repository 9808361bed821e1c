#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AllocationCounter.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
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

namespace {

// What the separation writes: one MP3 per stem, 44.1 kHz, 320 kbit/s.
constexpr int kStemFileRate = 44100;

// The pitch tells the place: second s of the track is a tone of stepHertz(s).
double stepHertz(double seconds)
{
    return 300.0 + 15.0 * std::floor(seconds);
}

std::vector<float> pitchStaircase(double seconds, int rate, float amplitude)
{
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames * 2);
    double phase = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        phase += 2.0 * std::numbers::pi * stepHertz(static_cast<double>(i) / rate) / rate;
        out[2 * i] = out[2 * i + 1] = static_cast<float>(amplitude * std::sin(phase));
    }
    return out;
}

bool encodeMp3(const QString& wav, const QString& mp3)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-nostdin"),
            QStringLiteral("-y"), QStringLiteral("-i"), QStringLiteral("file:") + wav,
            QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
            QStringLiteral("320k"), QStringLiteral("file:") + mp3});
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
}

// A device's render thread, on the test's thread: one period of frames when its time has come,
// all of it recorded, so that a recorded index is a device frame.
class PacedDevice {
public:
    static constexpr int kPeriod = 1024;

    explicit PacedDevice(AudioGraph& graph)
        : graph_(graph)
        , block_(kPeriod * 2)
    {
    }

    // A period at once, as when the device's call was already under way.
    void renderNow()
    {
        graph_.render(block_.data(), kPeriod);
        for (int i = 0; i < kPeriod; ++i)
            left_.push_back(block_[2 * static_cast<std::size_t>(i)]);
        due_ += period();
    }
    // Periods in real time until `done` holds, at most `seconds` of them.
    bool renderUntil(const std::function<bool()>& done, double seconds)
    {
        due_ = std::chrono::steady_clock::now();
        for (int periods = 0; !done() && periods < seconds * kRate / kPeriod; ++periods) {
            std::this_thread::sleep_until(due_);
            renderNow();
        }
        return done();
    }
    [[nodiscard]] const std::vector<float>& recorded() const noexcept { return left_; }

private:
    static std::chrono::steady_clock::duration period()
    {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(kPeriod) / kRate));
    }

    AudioGraph& graph_;
    std::vector<float> block_;
    std::vector<float> left_;
    std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

} // namespace

// Four MP3 stems at a target tempo, decoded by the pool as in the program. Each seek (far forward,
// a while of playing there, then back to a tenth of the track) lands while the render thread is
// inside a block: that block still plays the old place and tells the caches so after the seek has
// told them its target. The seek's audio is decoded all the same before the render thread takes
// the schedule, so the stems sound at the seek's start frame, from the right place, and play on.
TEST(StemVoiceJumpTest, AFarJumpBackAtATargetTempoSoundsAtItsStartFromTheRightPlace)
{
    constexpr double kSeconds = 70.0;
    constexpr float kTempoRate = 1.12f;
    // Later than the block under way and the one that takes the schedule, so that the old
    // place's fade-out and the new start lie apart.
    constexpr int64_t kLead = kRate / 20;
    QTemporaryDir dir;
    const QString wav = dir.filePath("stem.wav");
    ASSERT_TRUE(test::writeWav(wav, pitchStaircase(kSeconds, kStemFileRate, 0.15f), kStemFileRate));
    ASSERT_TRUE(encodeMp3(wav, dir.filePath("drums.mp3")));
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    std::array<std::shared_ptr<DecodeCache>, AudioGraph::kStemCount> stems;
    AudioGraph::StemSources sources{};
    AudioGraph::StemFrameCounts counts{};
    const char* names[] = {"drums.mp3", "bass.mp3", "vocals.mp3", "other.mp3"};
    for (std::size_t stem = 0; stem < stems.size(); ++stem) {
        const QString path = dir.filePath(names[stem]);
        if (stem > 0) {
            ASSERT_TRUE(QFile::copy(dir.filePath(names[0]), path));
        }
        stems[stem] = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
        sources[stem] = stems[stem].get();
        counts[stem] = std::numeric_limits<int64_t>::max();
    }
    graph.setRate(VoiceId::stemA, kTempoRate);
    PacedDevice device(graph);
    int64_t generation = 1;
    graph.scheduleStems(VoiceId::stemA, sources, counts, generation, 0);
    ASSERT_TRUE(device.renderUntil(
        [&] { return graph.snapshot(VoiceId::stemA).heardFrame > kRate; }, 10.0));

    for (const double target : {45.0, 7.0}) {
        const auto targetFrame = static_cast<int64_t>(target * kRate);
        const int64_t request = graph.deviceFrame();
        const int64_t start = request + kLead;
        {
            AudioGraph::Batch batch(graph);
            graph.stop(VoiceId::stemA);
            graph.scheduleStems(VoiceId::stemA, sources, counts, ++generation, targetFrame, start);
            device.renderNow();
        }
        ASSERT_TRUE(test::runUntil([&] {
            return std::all_of(stems.begin(), stems.end(), [&](const auto& cache) {
                return cache->isResident(targetFrame, DecodeCache::kChunkFrames);
            });
        })) << "the audio of the seek to "
            << target << " s was not decoded while the old place played";
        ASSERT_TRUE(device.renderUntil([&] { return graph.deviceFrame() > start + kRate; }, 10.0));

        // The old place plays on until the seek's start frame, where it fades out as the new
        // place fades in: no silence between them.
        const auto& out = device.recorded();
        const std::vector<float> around(out.begin() + static_cast<std::ptrdiff_t>(request),
            out.begin() + static_cast<std::ptrdiff_t>(start + kRate / 10));
        EXPECT_LT(test::longestQuiet(around, 0.01f, kRate / 1000), kRate / 200)
            << "a hole in the seek to " << target << " s";
        for (const double heard : {0.02, 0.5}) {
            const auto from = static_cast<std::size_t>(start + std::llround(heard * kRate));
            const std::vector<float> piece(out.begin() + static_cast<std::ptrdiff_t>(from),
                out.begin() + static_cast<std::ptrdiff_t>(from + kRate / 10));
            EXPECT_NEAR(
                test::peakFrequency(piece, kRate), stepHertz(target + heard * kTempoRate), 3.0)
                << heard << " s after the seek to " << target << " s";
        }
    }
}
