// Nothing a voice is told to do makes the waveform jump: every start, pause, stop, seek, loop seam
// and loop change is faded or crossed over in a few milliseconds. Measured on a rendered sine as
// the largest step from one sample to the next around the event, against the sine's own largest
// step.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/OfflineOutput.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;
constexpr double kHertz = 431.0; // not a divisor of the block length, so events land mid-wave
constexpr float kAmplitude = 0.5f;
// Where the sine stands at its crest or trough: a cut there jumps by the whole amplitude.
constexpr int64_t kCrest = 24028;

// One graph with the sine on a file voice and as the "other" stem of a stem voice, recording
// the left channel of everything it renders.
struct Rig {
    explicit Rig(const QString& path)
    {
        file = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
        other = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    }

    void play(double seconds)
    {
        const auto out = test::leftChannel(output.render(std::llround(seconds * kRate)));
        recorded.insert(recorded.end(), out.begin(), out.end());
    }
    void schedule(int64_t generation, int64_t sourceStart, int64_t startDeviceFrame = -1)
    {
        graph.schedule(Voice::single, file.get(), generation, sourceStart,
            file->lengthFrames() - sourceStart, startDeviceFrame);
    }
    void scheduleStems(int64_t sourceStart)
    {
        const int64_t rest = other->lengthFrames() - sourceStart;
        graph.scheduleStems(
            Voice::bed, {nullptr, nullptr, nullptr, other.get()}, {0, 0, 0, rest}, 1, sourceStart);
    }

    AudioGraph graph{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output{graph};
    std::shared_ptr<DecodeCache> file, other;
    std::vector<float> recorded;
};

double largestStep(const std::vector<float>& mono, std::size_t from, std::size_t to)
{
    double largest = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, mono.size()); ++i)
        largest = std::max(largest, static_cast<double>(std::abs(mono[i] - mono[i - 1])));
    return largest;
}

struct Event {
    const char* name;
    float rate;
    std::function<void(Rig&)> before; // plays up to the event
    std::function<void(Rig&)> event; // happens at the first frame rendered after it
    double seconds; // heard after the event
};

} // namespace

TEST(ClickFreeTest, EveryEventStaysWithinTheSinesOwnStep)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sine.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, 4.0, kRate, kAmplitude), kRate));
    const double natural = 2.0 * std::numbers::pi * kHertz / kRate * kAmplitude;
    // A crossfade between two sines out of phase adds at most their difference spread over the
    // fade; a cut would add up to twice the amplitude.
    const double limit = 1.25 * natural;

    const auto playing = [](double seconds) {
        return [seconds](Rig& rig) {
            rig.schedule(1, kCrest);
            rig.play(seconds);
        };
    };
    const auto paused = [](Rig& rig) {
        rig.schedule(1, kCrest);
        rig.play(0.31);
        rig.graph.pause(Voice::single);
        rig.play(0.2);
    };
    const Event events[] = {
        {"start from silence", 1.0f, [](Rig& rig) { rig.play(0.05); },
            [](Rig& rig) { rig.schedule(1, kCrest); }, 0.1},
        {"pause", 1.0f, playing(0.31), [](Rig& rig) { rig.graph.pause(Voice::single); }, 0.1},
        {"resume", 1.0f, paused, [](Rig& rig) { rig.graph.resume(Voice::single); }, 0.1},
        {"stop", 1.0f, playing(0.31), [](Rig& rig) { rig.graph.stop(Voice::single); }, 0.1},
        {"seek", 1.0f, playing(0.31), [](Rig& rig) { rig.schedule(2, 2 * kRate + 7); }, 0.1},
        {"seek with a lead", 1.0f, playing(0.31),
            [](Rig& rig) { rig.schedule(2, 2 * kRate + 7, rig.graph.deviceFrame() + kRate / 10); },
            0.3},
        {"seek while stretching", 1.12f, playing(0.31),
            [](Rig& rig) { rig.schedule(2, 2 * kRate + 7); }, 0.2},
        {"loop seam", 1.0f, playing(0.05),
            [](Rig& rig) { rig.graph.setLoop(Voice::single, kCrest, kRate / 4 + 61); }, 1.5},
        {"loop seam of a stem voice", 1.0f, [](Rig& rig) { rig.scheduleStems(kCrest); },
            [](Rig& rig) { rig.graph.setLoop(Voice::bed, kCrest, kRate / 4 + 61); }, 1.5},
        // After two passes the loop ends where it stands: the unwrapped position lies two loop
        // lengths further on, and reading there would jump.
        {"loop ended in place", 1.0f,
            [](Rig& rig) {
                rig.schedule(1, kCrest);
                rig.graph.setLoop(Voice::single, kCrest, kRate / 4 + 61);
                rig.play(0.6);
            },
            [](Rig& rig) { rig.graph.setLoop(Voice::single, 0, 0); }, 0.3},
        {"loop set behind the position", 1.0f, playing(0.31),
            [](Rig& rig) { rig.graph.setLoop(Voice::single, kRate / 8, kRate / 4 + 61); }, 0.6},
        {"loop set behind while stretching", 1.12f, playing(0.31),
            [](Rig& rig) { rig.graph.setLoop(Voice::single, kRate / 8, kRate / 4 + 61); }, 0.6},
    };
    std::printf("%-28s %10s %10s\n", "event", "max step", "natural");
    for (const Event& e : events) {
        Rig rig(path);
        rig.graph.setRate(Voice::single, e.rate);
        e.before(rig);
        const std::size_t at = rig.recorded.size();
        e.event(rig);
        rig.play(e.seconds);
        const double step = largestStep(rig.recorded, at, rig.recorded.size());
        std::printf("%-28s %10.4f %10.4f\n", e.name, step, natural);
        EXPECT_LE(step, limit) << e.name;
        EXPECT_GT(step, 0.5 * natural) << e.name << ": nothing was heard";
    }
}
