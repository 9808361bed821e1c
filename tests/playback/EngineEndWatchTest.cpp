// The five engines of the program share one graph; between them they cost the main thread nothing
// while nothing plays.
#include "platform/audio/OfflineOutput.h"
#include "playback/AudioEngine.h"
#include "playback/ParameterAutomation.h"
#include "playback/StemPlayer.h"
#include "support/AudioFixtures.h"
#include "support/VirtualClock.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;

// Five engines sit on one graph and one virtual clock, each on its own voice; only the file engine
// on the single voice and the first stem player count their reported ends.
class EngineEndWatchTest : public testing::Test {
protected:
    EngineEndWatchTest()
    {
        // Each clock step renders exactly the frames between the two rounded positions, so what
        // the engines schedule plays out as time moves on: 0.3 to 0.4 s gives 19200 − 14400 = 4800
        // frames. The audio itself is discarded.
        clock_.setRenderHook([this](double from, double to) {
            (void)output_.render(std::llround(to * kRate) - std::llround(from * kRate));
        });
        single_.onPlaybackFinished = [this] { ++fileEnds_; };
        stemA_.onPlaybackFinished = [this] { ++stemEnds_; };
    }

    QString tone(const char* name, double seconds)
    {
        const QString path = dir_.filePath(QLatin1String(name));
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(440, seconds, kRate), kRate));
        return path;
    }

    // Four stems of the same 440 Hz tone, written as stem0.wav to stem3.wav.
    Stems stems(double seconds)
    {
        Stems stems;
        stems.trackId = QUuid::createUuid();
        int index = 0;
        for (Location* location :
            {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL}) {
            const std::string name = "stem" + std::to_string(index++) + ".wav";
            *location = Location::fromLocalFile(tone(name.c_str(), seconds));
        }
        stems.modelVersion = QStringLiteral("test");
        return stems;
    }

    QTemporaryDir dir_;
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output_{graph_};
    ParameterAutomation automation_{clock_};
    AudioEngine single_{graph_, Voice::single, clock_, automation_};
    AudioEngine secondary_{graph_, Voice::secondary, clock_, automation_};
    StemPlayer stemA_{graph_, Voice::stemA, clock_, automation_};
    StemPlayer stemB_{graph_, Voice::stemB, clock_, automation_};
    StemPlayer bed_{graph_, Voice::bed, clock_, automation_};
    int fileEnds_ = 0;
    int stemEnds_ = 0;
};

TEST_F(EngineEndWatchTest, NothingRunsWhileNothingCanEndAndEveryEndIsStillHandled)
{
    // With nothing loaded, the clock holds no pending work.
    EXPECT_EQ(clock_.pendingCount(), 0u);

    single_.load(tone("file.wav", 0.5));
    single_.play();
    // Playing puts work on the clock; once the 0.5 s file ends within the second, its end is
    // reported once and that work is gone.
    EXPECT_GT(clock_.pendingCount(), 0u);
    clock_.advance(1.0);
    EXPECT_EQ(fileEnds_, 1);
    EXPECT_EQ(clock_.pendingCount(), 0u);

    // Paused, and the bed looping for as long as a bridge lasts: nothing can end.
    stemA_.load(stems(0.5));
    stemA_.play();
    clock_.advance(0.3);
    stemA_.pause();
    bed_.load(stems(2.0));
    bed_.startLoop(0.5, 1.0);
    clock_.advance(0.1);
    // A paused stem player and a looping bed leave nothing pending.
    EXPECT_EQ(clock_.pendingCount(), 0u);
    clock_.advance(5.0);
    EXPECT_EQ(stemEnds_, 0);

    // Of 0.5 s, 0.3 s was played before the pause, so the remaining 0.2 s ends within this second.
    stemA_.resume();
    clock_.advance(1.0);
    EXPECT_EQ(stemEnds_, 1);
    bed_.stop();
    EXPECT_EQ(clock_.pendingCount(), 0u);
}

} // namespace
