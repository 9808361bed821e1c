// A stem track through a real sound server, recorded from its sink's monitor: while the main
// thread is held up, as a long step of the window holds it (the sound is rendered and decoded on
// threads of its own, so nothing is heard of the hold), and across seeks out of a loop (the new
// place is decoded before it is heard). Every stem sounds all along, so any silence is a hole.
#include "platform/audio/AudioGraph.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/sched/QtScheduler.h"
#include "playback/ParameterAutomation.h"
#include "playback/StemPlayer.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"
#include "support/RecordedTakes.h"
#include "support/TestSoundServer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

using namespace velvora;

namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 20.0;

struct Case {
    const char* server;
    float rate;
};

void PrintTo(const Case& each, std::ostream* out)
{
    *out << each.server << " at " << each.rate;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(std::string(info.param.server) == "pulseaudio" ? "PulseAudio" : "PipeWire")
        + "At" + (info.param.rate > 1.0f ? "112" : "090");
}

// The silences of more than 5 ms between the first and the last sound: the four tones together
// rise above 0.02 every few milliseconds.
std::vector<test::FrameSpan> silences(const std::vector<float>& heard)
{
    return test::quietRuns(heard, 0.02f, kRate / 200);
}

class StemPlayerServerTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        test::startTestSoundServer(server_, QString::fromLatin1(GetParam().server), dir_.path(),
            test::PrivateSoundServer::Cycles::atLeast2048);
    }

    // Four tones `seconds` long; as the separation writes them (LAME's bare MP3 frames at
    // 44.1 kHz) where `asSeparated`, else WAV files at the graph's rate.
    Stems writeStems(double seconds, bool asSeparated)
    {
        Stems stems;
        stems.trackId = QUuid::createUuid();
        stems.modelVersion = QStringLiteral("test");
        const std::array<std::pair<Location*, double>, 4> parts{{{&stems.drumsURL, 220.0},
            {&stems.bassURL, 110.0}, {&stems.vocalsURL, 440.0}, {&stems.otherURL, 330.0}}};
        const int rate = asSeparated ? 44100 : kRate;
        for (const auto& [location, hertz] : parts) {
            const QString path = dir_.filePath(QStringLiteral("stem-%1.wav").arg(hertz));
            EXPECT_TRUE(test::writeWav(path, test::sineStereo(hertz, seconds, rate, 0.15f), rate));
            *location = Location::fromLocalFile(path);
            if (!asSeparated)
                continue;
            const QString mp3 = path.chopped(4) + QStringLiteral(".mp3");
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                {"-loglevel", "error", "-nostdin", "-y", "-i", path, "-ac", "2", "-c:a",
                    "libmp3lame", "-b:a", "320k", "-write_xing", "0", "-id3v2_version", "0", mp3});
            EXPECT_TRUE(ffmpeg.waitForFinished(60000));
            EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
            *location = Location::fromLocalFile(mp3);
        }
        return stems;
    }

    // Plays `stems` through the case's server and output at its rate; `press` presses on the
    // player once the first second is heard. Returns the silences the graph and the output
    // counted.
    template <typename Press> int64_t play(const Stems& stems, Press press)
    {
        QtScheduler scheduler;
        ParameterAutomation automation(scheduler);
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        std::unique_ptr<AudioOutput> output;
        if (std::string(GetParam().server) == "pulseaudio")
            output = std::make_unique<PulseAudioOutput>(graph);
        else
            output = std::make_unique<PipeWireOutput>(graph);
        [&] { ASSERT_TRUE(output->start()) << output->lastError(); }();
        if (::testing::Test::HasFatalFailure())
            return -1;
        StemPlayer player(graph, AudioGraph::VoiceId::stemA, scheduler, automation);
        player.load(stems);
        player.setTimePitchRate(GetParam().rate);
        player.play();
        for (int i = 0; i < 300 && player.currentTime() < 1.0; ++i)
            test::waitWithEvents(10);
        press(player);
        player.stop();
        test::waitWithEvents(300);
        output->stop();
        return graph.underruns() + output->dropouts();
    }

    // Records takes of `play` until one has no silence (test::recordTakes) and fails for each
    // silence of the last.
    template <typename Play> void expectNoSilence(Play play)
    {
        const auto findSilence
            = [](const std::vector<float>& heard) -> std::optional<test::FrameSpan> {
            const auto found = silences(heard);
            if (!found.empty())
                return found.front();
            return std::nullopt;
        };
        std::string takes;
        int64_t counted = 0;
        const std::vector<float> heard = test::recordTakes(*server_,
            std::string(GetParam().server) != "pulseaudio", dir_.path(),
            [&](const QString&) { counted = play(); }, findSilence, takes);
        SCOPED_TRACE(takes);
        ASSERT_GE(counted, 0) << "the output did not start";
        ASSERT_LT(test::firstAbove(heard, 1e-3f), heard.size()) << "nothing was heard";
        for (const test::FrameSpan& silence : silences(heard))
            ADD_FAILURE() << "silence at frames " << silence.from << "-" << silence.to << " ("
                          << counted << " counted)";
    }

    test::ServerVariables keep_;
    QTemporaryDir dir_;
    std::optional<test::PrivateSoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, StemPlayerServerTest,
    ::testing::Values(Case{"pulseaudio", 1.12f}, Case{"pipewire", 1.12f}), caseName);

TEST_P(StemPlayerServerTest, AMainThreadHeldHalfASecondIsNotHeard)
{
    const Stems stems = writeStems(kSeconds, false);
    expectNoSilence([&] {
        return play(stems, [](StemPlayer&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            test::waitWithEvents(1500);
        });
    });
}

// A teacher practising a passage in a loop jumps on to a later one: each seek out of the loop goes
// on without a hole, stretched faster or slower.
class StemLoopSeekServerTest : public StemPlayerServerTest { };

INSTANTIATE_TEST_SUITE_P(Servers, StemLoopSeekServerTest,
    ::testing::Values(Case{"pulseaudio", 1.12f}, Case{"pulseaudio", 0.9f},
        Case{"pipewire", 1.12f}, Case{"pipewire", 0.9f}),
    caseName);

TEST_P(StemLoopSeekServerTest, SeeksOutOfALoopLeaveNoHole)
{
#if defined(__SANITIZE_ADDRESS__)
    // There the four MP3 stems decode slower than they play, so the voice runs dry (and counts
    // it) whatever the program does; the plain build judges the timing.
    GTEST_SKIP() << "the address sanitizer's build decodes slower than real time";
#endif
    constexpr double kTrack = 120.0;
    const Stems stems = writeStems(kTrack, true);
    expectNoSilence([&] {
        return play(stems, [](StemPlayer& player) {
            // Far enough that the new place is not decoded yet, and the loops in turn near the
            // start and past the middle.
            for (int seek = 0; seek < 6; ++seek) {
                const double at = (seek % 2 == 0 ? 3.0 : 60.0) + seek * 4.1;
                player.startLoop(at, 1.0);
                test::waitWithEvents(1300);
                player.seek(at + 25.3);
                test::waitWithEvents(700);
            }
        });
    });
}

} // namespace
