// A voice whose audio is not decoded in time fades out before the hole and in after it, and the
// underrun is counted and handed to the main thread once. The decoding is held back by hand: the
// graph renders as the device does (nothing is decoded on the way) while the test decodes the
// first chunks only, then the rest.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AudioFixtures.h"
#include "support/VirtualClock.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;
constexpr double kHertz = 431.0;
constexpr float kAmplitude = 0.5f;
constexpr int64_t kStart = 24028; // a crest: a cut there jumps by the whole amplitude
constexpr int kQuiet = 256; // this many zero samples in a row are the hole

struct Case {
    const char* name;
    bool stems; // two stems of half the level, one of them held back
    float rate;
};

class UnderrunTest : public testing::TestWithParam<Case> { };

double largestStep(const std::vector<float>& mono)
{
    double largest = 0.0;
    for (std::size_t i = 1; i < mono.size(); ++i)
        largest = std::max(largest, static_cast<double>(std::abs(mono[i] - mono[i - 1])));
    return largest;
}

// The first run of kQuiet zero samples at or after `from`.
std::size_t holeAfter(const std::vector<float>& mono, std::size_t from)
{
    std::size_t run = 0;
    for (std::size_t i = from; i < mono.size(); ++i) {
        run = mono[i] == 0.0f ? run + 1 : 0;
        if (run == kQuiet)
            return i + 1 - kQuiet;
    }
    return mono.size();
}

} // namespace

TEST_P(UnderrunTest, AVoiceThatRunsDryFadesOutAndInAndIsReportedOnce)
{
    const Case& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath("sine.wav");
    const float level = c.stems ? kAmplitude / 2 : kAmplitude;
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, 3.0, kRate, level), kRate));
    const auto open = [&] {
        return std::make_unique<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    };
    auto starved = open();
    auto fed = open();
    const int64_t rest = starved->lengthFrames() - kStart;
    fed->ensureResident(0, fed->lengthFrames());
    starved->ensureResident(kStart, 2 * DecodeCache::kChunkFrames);

    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    test::VirtualClock clock;
    std::vector<float> recorded;
    clock.setRenderHook([&](double from, double to) {
        std::vector<float> out(
            static_cast<std::size_t>(std::llround(to * kRate) - std::llround(from * kRate)) * 2);
        graph.render(out.data(), static_cast<int>(out.size() / 2));
        const auto left = test::leftChannel(out);
        recorded.insert(recorded.end(), left.begin(), left.end());
    });
    std::vector<int64_t> reports;
    graph.setUnderrunHandler([&](int64_t total) { reports.push_back(total); });
    const Voice voice = c.stems ? Voice::stemA : Voice::single;
    graph.setEndHandler(voice, clock, [](int64_t) {});
    graph.setRate(voice, c.rate);
    if (c.stems)
        graph.scheduleStems(
            voice, {starved.get(), fed.get(), nullptr, nullptr}, {rest, rest, 0, 0}, 1, kStart);
    else
        graph.schedule(voice, starved.get(), 1, kStart, rest);

    clock.advance(1.0); // runs dry a fifth to a third of a second in
    EXPECT_EQ(graph.underruns(), 1);
    starved->ensureResident(0, starved->lengthFrames());
    clock.advance(0.5);

    const double natural = 2.0 * std::numbers::pi * kHertz / kRate * kAmplitude;
    const std::size_t sounding = test::firstAbove(recorded, 0.05f);
    const std::size_t hole = holeAfter(recorded, sounding);
    ASSERT_LT(hole, recorded.size()) << "the voice never ran dry";
    std::size_t back = hole + kQuiet;
    while (back < recorded.size() && recorded[back] == 0.0f)
        ++back;
    ASSERT_LT(back, recorded.size()) << "the voice never came back";
    ASSERT_GT(hole - sounding, static_cast<std::size_t>(kRate / 10));

    // A fade over GraphVoice::kDeclickFrames leaves at most a quarter of the level in its last
    // (and first) quarter; a cut leaves all of it.
    const double full = test::rms(recorded, hole - kRate / 10, kRate / 20);
    const int quarter = GraphVoice::kDeclickFrames / 4;
    const double before = test::rms(recorded, hole - quarter, quarter);
    const double after = test::rms(recorded, back, quarter);
    EXPECT_GT(full, 0.3);
    EXPECT_LT(before, 0.3 * full) << c.name << ": cut off, not faded out";
    EXPECT_LT(after, 0.3 * full) << c.name << ": cut in, not faded in";
    EXPECT_LE(largestStep(recorded), 1.25 * natural) << c.name;
    EXPECT_GT(test::rms(recorded, back + kRate / 20, kRate / 20), 0.9 * full);

    EXPECT_EQ(graph.underruns(), 1) << c.name << ": one hole, one underrun";
    EXPECT_EQ(reports, std::vector<int64_t>{1}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Voices, UnderrunTest,
    testing::Values(Case{"file", false, 1.0f}, Case{"file_stretched", false, 1.12f},
        Case{"stems", true, 1.0f}, Case{"stems_stretched", true, 1.12f}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
