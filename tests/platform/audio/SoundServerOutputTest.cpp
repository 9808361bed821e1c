// The sound servers' own protocols, against servers of our own with a null sink whose monitor
// the test records: each output alone, and the sound device choosing among them.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"
#include "support/RecordedTakes.h"
#include "support/SilentBus.h"
#include "support/TestSoundServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <pulse/stream.h>
#include <thread>

using namespace velvora;

namespace {

constexpr int kRate = 48000;

struct ServerOutput {
    const char* name;
    const char* server; // the private server it plays through
    std::string errorPrefix;
    std::function<std::unique_ptr<AudioOutput>(AudioGraph&)> make;
};

using test::FrameSpan;

// Silence this long within a tone is a gap: the sine crosses zero every 54.5 frames.
constexpr int64_t kShortestGap = 8;

// These tests are about what an output delivers, so the tones are decoded before they are asked
// for: on a busy machine the decoding threads may not yet have the first tenths of a second when
// a server asks for its whole queue at once (what the decoding threads keep ready is
// DecodePoolTest's). The tones fit the cache's window.
void decodeWhole(DecodeCache& source)
{
    source.ensureResident(0, source.lengthFrames());
}

void PrintTo(const ServerOutput& output, std::ostream* out)
{
    *out << output.name;
}

const std::vector<ServerOutput> kOutputs{
    ServerOutput{"PulseAudio", "pulseaudio", "PulseAudio: ",
        [](AudioGraph& graph) { return std::make_unique<PulseAudioOutput>(graph); }},
    ServerOutput{"PulseAudioOnPipeWire", "pipewire", "PulseAudio: ",
        [](AudioGraph& graph) { return std::make_unique<PulseAudioOutput>(graph); }},
    ServerOutput{"PipeWire", "pipewire",
        "PipeWire: ", [](AudioGraph& graph) { return std::make_unique<PipeWireOutput>(graph); }}};

std::string outputName(const ::testing::TestParamInfo<ServerOutput>& info)
{
    return info.param.name;
}

class NoSoundServerTest : public ::testing::TestWithParam<ServerOutput> { };

INSTANTIATE_TEST_SUITE_P(Outputs, NoSoundServerTest, ::testing::ValuesIn(kOutputs), outputName);

// Each test plays through a private server of the output's kind, which this process is pointed
// at; a machine without that server skips the test.
class SoundServerOutputTest : public ::testing::TestWithParam<ServerOutput> {
protected:
    void SetUp() override { startServer(); }

    // A server started anew in the same folder, as after the old one ended.
    void startServer()
    {
        test::startTestSoundServer(server_, QString::fromLatin1(GetParam().server), dir_.path(),
            test::PrivateSoundServer::Cycles::atLeast2048);
    }

    // Records the server's monitor while `play` plays a take into it: test::recordTakes(), with
    // the server's clock watched on PipeWire.
    template <typename Play, typename FindGap>
    std::vector<float> recordTakes(Play play, FindGap findGap)
    {
        return test::recordTakes(*server_, std::string(GetParam().server) != "pulseaudio",
            dir_.path(), play, findGap, takes_);
    }

    test::ServerVariables keep_;
    QTemporaryDir dir_;
    std::optional<test::PrivateSoundServer> server_;
    std::string takes_; // what each take of the last recordTakes() met
};

INSTANTIATE_TEST_SUITE_P(Outputs, SoundServerOutputTest, ::testing::ValuesIn(kOutputs), outputName);

TEST_P(NoSoundServerTest, TheStartFailsAndSaysWhy)
{
    test::ServerVariables keep;
    QTemporaryDir dir;
    qputenv("PULSE_SERVER", ("unix:" + dir.filePath("nobody-listens")).toUtf8());
    qputenv("PIPEWIRE_RUNTIME_DIR", dir.path().toUtf8());
    qunsetenv("PIPEWIRE_REMOTE");
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    const auto output = GetParam().make(graph);
    EXPECT_FALSE(output->start());
    EXPECT_FALSE(output->isRunning());
    const std::string& prefix = GetParam().errorPrefix;
    EXPECT_EQ(output->lastError().rfind(prefix, 0), 0u) << output->lastError();
    EXPECT_GT(output->lastError().size(), prefix.size());
}

// A tone in a recording: from its first to its last loud sample, and the longest run of silence
// between them. `first` is the recording's length where nothing was heard.
struct ToneRun {
    int64_t first = 0;
    int64_t last = 0;
    int64_t quietFrom = 0;
    int64_t quietLength = 0;
};

ToneRun toneRun(const std::vector<float>& heard)
{
    const auto silent
        = [&heard](int64_t i) { return std::abs(heard[static_cast<std::size_t>(i)]) < 1e-4f; };
    ToneRun run;
    run.first = static_cast<int64_t>(test::firstAbove(heard, 1e-4f));
    run.last = static_cast<int64_t>(heard.size()) - 1;
    while (run.last > run.first && silent(run.last))
        --run.last;
    for (int64_t i = run.first, quiet = 0; i <= run.last; ++i) {
        quiet = silent(i) ? quiet + 1 : 0;
        if (quiet > run.quietLength) {
            run.quietLength = quiet;
            run.quietFrom = i + 1 - quiet;
        }
    }
    return run;
}

TEST_P(SoundServerOutputTest, EveryFrameOfAToneReachesTheServer)
{
    const QString tone = dir_.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::writeWav(tone, test::sineStereo(440, 1.0, kRate), kRate));
    std::vector<float> heard;
    int64_t dropouts = 0;
    const auto gapIn = [&dropouts](const std::vector<float>& recorded) -> std::optional<FrameSpan> {
        const auto frames = static_cast<int64_t>(recorded.size());
        const ToneRun run = toneRun(recorded);
        if (run.first >= frames)
            return FrameSpan{0, frames};
        if (run.quietLength >= kShortestGap)
            return FrameSpan{run.quietFrom, run.quietFrom + run.quietLength};
        if (std::abs(static_cast<double>(run.last - run.first) / kRate - 1.0) > 0.01
            || dropouts != 0)
            return FrameSpan{run.first, run.last + 1};
        return std::nullopt;
    };
    const auto play = [&](const QString& recording) {
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        auto source = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(tone.toStdString(), kRate), graph.decodePool());
        decodeWhole(*source);
        const auto output = GetParam().make(graph);
        graph.schedule(
            AudioGraph::VoiceId::single, source.get(), 1, 0, source->lengthFrames(), kRate / 10);
        graph.publish();
        ASSERT_TRUE(output->start()) << output->lastError();
        // Until the recording holds the tone and a fifth of a second of silence after it: a busy
        // machine may hold up the server, the recorder or both for a while.
        const auto recordedWhole = [&recording] {
            const std::vector<float> left = test::recordedLeft(recording);
            std::size_t last = left.size();
            while (last > 0 && std::abs(left[last - 1]) < 1e-4f)
                --last;
            return last > 0 && left.size() - last > kRate / 5;
        };
        for (int i = 0; i < 300 && !recordedWhole(); ++i)
            test::waitWithEvents(50);
        output->stop();
        dropouts = output->dropouts();
    };
    ASSERT_NO_FATAL_FAILURE(heard = recordTakes(play, gapIn));
    SCOPED_TRACE(takes_);

    const ToneRun run = toneRun(heard);
    ASSERT_LT(run.first, static_cast<int64_t>(heard.size())) << "nothing was heard";
    // The sine crosses zero every 54.5 frames: sound from the first to the last loud sample is
    // the whole second, and no run of silence lies inside it.
    EXPECT_NEAR(static_cast<double>(run.last - run.first) / kRate, 1.0, 0.01);
    EXPECT_LT(run.quietLength, kShortestGap) << "from frame " << run.quietFrom;
    EXPECT_EQ(dropouts, 0);
}

// Where a recording of a low tone that gives way to a high one goes wrong. Zero crossings per 5 ms
// piece tell the tones apart: 4 for the low one, 10 for the high. `switched` is the first piece
// of the high tone; -1 marks what was not found.
struct ToneSwitch {
    static constexpr int64_t kPiece = kRate / 200;
    int64_t onset = -1;
    int64_t switched = -1;
    int64_t lowAgain = -1; // a piece of the low tone after the switch
    int64_t quietFrom = 0; // the longest run of silence around the switch
    int64_t quietLength = 0;
    int64_t steepestAt = 0; // and the steepest step there
    float steepest = 0.0f;
};

ToneSwitch toneSwitch(const std::vector<float>& heard)
{
    constexpr int64_t kPiece = ToneSwitch::kPiece;
    const auto frames = static_cast<int64_t>(heard.size());
    const float* samples = heard.data();
    ToneSwitch found;
    const auto onset = static_cast<int64_t>(test::firstAbove(heard, 1e-4f));
    if (onset >= frames)
        return found;
    found.onset = onset;
    const auto crossingsFrom = [samples](int64_t start) {
        int crossings = 0;
        for (int64_t i = start + 1; i < start + kPiece; ++i)
            crossings += (samples[i] < 0.0f) != (samples[i - 1] < 0.0f) ? 1 : 0;
        return crossings;
    };
    int64_t switched = onset;
    while (switched + kPiece <= frames && crossingsFrom(switched) < 8)
        switched += kPiece;
    if (switched + kPiece > frames)
        return found;
    found.switched = switched;
    // Half a second of the new tone is heard before the output stops.
    const int64_t end = std::min(frames, switched + kRate / 2);
    for (int64_t start = switched + kPiece; start + kPiece <= end && found.lowAgain < 0;
         start += kPiece) {
        const int crossings = crossingsFrom(start);
        if (crossings >= 3 && crossings <= 5)
            found.lowAgain = start;
    }
    // Around the switch, where the queue was written anew.
    for (int64_t i = std::max(onset + 1, switched - kRate / 10), quiet = 0;
         i < std::min(end, switched + kRate / 10); ++i) {
        quiet = std::abs(samples[i]) < 1e-4f ? quiet + 1 : 0;
        if (quiet > found.quietLength) {
            found.quietLength = quiet;
            found.quietFrom = i + 1 - quiet;
        }
        const float step = std::abs(samples[i] - samples[i - 1]);
        if (step > found.steepest) {
            found.steepest = step;
            found.steepestAt = i;
        }
    }
    return found;
}

// The high tone moves at most 0.066 per sample, the crossing of both a little more.
constexpr float kSteepestSwitch = 0.1f;

// On a PulseAudio server the old tone is written over from the sink's own short buffer on, not
// after the 0.3 s queue: heard at most a little longer than it was when the render thread took the
// press (at `heardAtTake`).
bool playsOutTheQueue(const ServerOutput& output, const ToneSwitch& found, double heardAtTake)
{
    if (output.errorPrefix != "PulseAudio: " || std::string(output.server) != "pulseaudio")
        return false;
    return static_cast<double>(found.switched - found.onset) >= heardAtTake + 0.15 * kRate;
}

// Another track asked for while one plays: the old tone gives way to the new one without a gap,
// an edge or a return of the old. On a PulseAudio server the queued old tone is written over, so
// it stops soon after the render thread takes the press rather than a whole queue later.
TEST_P(SoundServerOutputTest, ANewTrackReplacesTheQueuedOneCleanly)
{
    const QString low = dir_.filePath(QStringLiteral("low.wav"));
    const QString high = dir_.filePath(QStringLiteral("high.wav"));
    ASSERT_TRUE(test::writeWav(low, test::sineStereo(400, 6.0, kRate), kRate));
    ASSERT_TRUE(test::writeWav(high, test::sineStereo(1000, 6.0, kRate), kRate));
    using Voice = AudioGraph::VoiceId;
    std::vector<float> heard;
    double heardAtTake = 0.0;
    const auto gapIn
        = [this, &heardAtTake](const std::vector<float>& recorded) -> std::optional<FrameSpan> {
        const auto frames = static_cast<int64_t>(recorded.size());
        const ToneSwitch found = toneSwitch(recorded);
        if (found.switched < 0)
            return FrameSpan{std::max<int64_t>(found.onset, 0), frames};
        if (found.lowAgain >= 0)
            return FrameSpan{found.lowAgain, found.lowAgain + ToneSwitch::kPiece};
        if (found.quietLength >= kRate / 100)
            return FrameSpan{found.quietFrom, found.quietFrom + found.quietLength};
        if (found.steepest >= kSteepestSwitch)
            return FrameSpan{found.steepestAt - 1, found.steepestAt + 1};
        if (playsOutTheQueue(GetParam(), found, heardAtTake))
            return FrameSpan{found.onset, found.switched};
        return std::nullopt;
    };
    const auto play = [&](const QString& recording) {
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        auto first = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(low.toStdString(), kRate), graph.decodePool());
        auto second = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(high.toStdString(), kRate), graph.decodePool());
        decodeWhole(*first);
        decodeWhole(*second);
        const auto output = GetParam().make(graph);
        ASSERT_TRUE(output->start()) << output->lastError();
        graph.schedule(Voice::single, first.get(), 1, 0, first->lengthFrames());
        graph.publish();
        for (int i = 0; i < 500 && graph.heardSnapshot(Voice::single).heardFrame < kRate; ++i)
            test::waitWithEvents(10);
        const std::size_t recordedAtPress = test::recordedLeft(recording).size();
        {
            AudioGraph::Batch batch(graph);
            graph.stop(Voice::single);
            graph.schedule(Voice::secondary, second.get(), 2, 0, second->lengthFrames());
        }
        // Where the old tone is heard when the render thread takes the press: on a busy machine the
        // server may ask for audio late, and the old tone plays on until it does.
        for (int i = 0; i < 500 && graph.snapshot(Voice::secondary).generation != 2; ++i)
            test::waitWithEvents(1);
        heardAtTake = graph.heardSnapshot(Voice::single).heardFrame;
        // Until the recording reaches a second past the press, however long a busy machine takes.
        for (int i = 0; i < 300 && test::recordedLeft(recording).size() < recordedAtPress + kRate;
             ++i)
            test::waitWithEvents(50);
        output->stop();
    };
    ASSERT_NO_FATAL_FAILURE(heard = recordTakes(play, gapIn));
    SCOPED_TRACE(takes_);

    const ToneSwitch found = toneSwitch(heard);
    ASSERT_GE(found.onset, 0) << "nothing was heard";
    ASSERT_GE(found.switched, 0) << "the new track was not heard";
    EXPECT_LT(found.lowAgain, 0) << "the low tone came back";
    EXPECT_LT(found.quietLength, kRate / 100) << "a gap between the tracks";
    EXPECT_LT(found.steepest, kSteepestSwitch);
    EXPECT_FALSE(playsOutTheQueue(GetParam(), found, heardAtTake))
        << "the queued old tone was played out";
}

TEST_P(SoundServerOutputTest, AServerThatEndsWhileItPlaysIsNoticedAndOneThatComesBackIsTaken)
{
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    const auto output = GetParam().make(graph);
    ASSERT_TRUE(output->start()) << output->lastError();
    test::waitWithEvents(300);
    ASSERT_TRUE(output->isRunning());

    server_.reset();
    for (int i = 0; i < 200 && output->isRunning(); ++i)
        test::waitWithEvents(10);
    EXPECT_FALSE(output->isRunning());
    EXPECT_EQ(output->lastError(), GetParam().errorPrefix + "Verbindung zum Server verloren");

    startServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(output->start()) << output->lastError();
    EXPECT_TRUE(output->isRunning());
    // The server asks for more as it plays what it holds; a busy machine gets a few seconds.
    const int64_t before = graph.deviceFrame();
    for (int i = 0; i < 300 && graph.deviceFrame() <= before + kRate / 10; ++i)
        test::waitWithEvents(10);
    EXPECT_GT(graph.deviceFrame(), before + kRate / 10) << "the server renders again";
    output->stop();
    EXPECT_FALSE(output->isRunning());
}

// The program quits while the sound server hangs, and the server answers afterwards: the output,
// held back since its start began (as a guarded output's worker leaves it), reaches nothing of
// the graph that is gone by then, neither in the rest of its start nor in its callbacks. Without
// the address sanitizer this test sees nothing.
TEST_P(SoundServerOutputTest, AServerThatAnswersAfterTheGraphIsGoneReachesNothingOfIt)
{
    auto graph = std::make_unique<AudioGraph>(
        AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    const auto output = GetParam().make(*graph);
    output->holdBack(true);

    server_->freeze(true);
    bool started = false;
    std::thread worker([&output, &started] { started = output->start(); });
    graph.reset();
    server_->freeze(false);
    worker.join();
    ASSERT_TRUE(started) << output->lastError();
    // The server asks for more every few tens of milliseconds.
    test::waitWithEvents(300);
    EXPECT_TRUE(output->isRunning());
    output->stop();
}

// An ordinary user's output thread is raised by the desktop's real-time service, over a system
// bus that may never answer: the start goes on beside the request (PipeWire's own module raises
// its thread, which this test holds it to as well).
TEST_P(SoundServerOutputTest, AStartWaitsForNoBusThatNeverAnswers)
{
    const test::SilentBus bus;
    ASSERT_TRUE(bus.listening());
    bus.takeEveryRaise(std::chrono::minutes(1));
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    const auto output = GetParam().make(graph);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(output->start()) << output->lastError();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_TRUE(output->isRunning());
    output->stop();
}

// A server that refuses one write once armed: the first piece of audio of the kind asked for.
// Pieces are kept small, so that what the refused one would have held is well below the shifts
// the test looks for.
enum class Refusal : int { none, appended, writtenBack };
std::atomic<Refusal> refusal{Refusal::none};
std::atomic<int> refusals{0};

int beginSmallWrite(pa_stream* stream, void** data, std::size_t* bytes)
{
    *bytes = std::min<std::size_t>(*bytes, 1024 * 2 * sizeof(float));
    return pa_stream_begin_write(stream, data, bytes);
}

int refusingWrite(pa_stream* stream, const void* data, std::size_t bytes, int64_t offset)
{
    Refusal armed = refusal.load();
    const bool refuse = (armed == Refusal::appended && offset == 0)
        || (armed == Refusal::writtenBack && offset < 0);
    if (refuse && refusal.compare_exchange_strong(armed, Refusal::none)) {
        ++refusals;
        return -1;
    }
    return pa_stream_write(stream, data, bytes, nullptr, offset, PA_SEEK_RELATIVE);
}

void PrintTo(Refusal refused, std::ostream* out)
{
    *out << (refused == Refusal::appended ? "appended" : "written back");
}

class PulseAudioWriteFailureTest : public ::testing::TestWithParam<Refusal> { };

INSTANTIATE_TEST_SUITE_P(Refusals, PulseAudioWriteFailureTest,
    ::testing::Values(Refusal::appended, Refusal::writtenBack), [](const auto& info) {
        return std::string(info.param == Refusal::appended ? "Appended" : "WrittenBack");
    });

// A write that the server refuses, of audio added to its queue or written back into it over a
// press, costs the sound it held and nothing more: what the graph renders afterwards is heard at
// the frame the graph rendered it for. Two tones start at device frames 1.5 s apart; the refusal
// comes between them, and they are heard 1.5 s apart.
TEST_P(PulseAudioWriteFailureTest, TheServerStaysInStepWithTheGraph)
{
    test::ServerVariables keep;
    QTemporaryDir dir;
    std::optional<test::PrivateSoundServer> server;
    START_TEST_SOUND_SERVER(server, QStringLiteral("pulseaudio"), dir.path());
    const QString lowPath = dir.filePath(QStringLiteral("low.wav"));
    const QString highPath = dir.filePath(QStringLiteral("high.wav"));
    ASSERT_TRUE(test::writeWav(lowPath, test::sineStereo(400, 3.0, kRate), kRate));
    ASSERT_TRUE(test::writeWav(highPath, test::sineStereo(1000, 1.0, kRate), kRate));
    const QString recording = dir.filePath(QStringLiteral("monitor.raw"));
    const auto recorder = server->recordMonitor(recording);
    ASSERT_TRUE(recorder->started());
    test::waitWithEvents(300);

    using Voice = AudioGraph::VoiceId;
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    auto first = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(lowPath.toStdString(), kRate), graph.decodePool());
    auto second = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(highPath.toStdString(), kRate), graph.decodePool());
    decodeWhole(*first);
    decodeWhole(*second);
    refusal = Refusal::none;
    refusals = 0;
    PulseAudioOutput output(graph, {&beginSmallWrite, &refusingWrite});
    ASSERT_TRUE(output.start()) << output.lastError();
    test::waitWithEvents(300);
    constexpr int64_t kApart = 3 * kRate / 2;
    const int64_t start = graph.deviceFrame() + kRate / 2;
    {
        AudioGraph::Batch batch(graph);
        graph.schedule(Voice::single, first.get(), 1, 0, first->lengthFrames(), start);
        graph.schedule(
            Voice::secondary, second.get(), 2, 0, second->lengthFrames(), start + kApart);
    }
    const auto heardUntil = [&graph](Voice voice, int64_t frame) {
        for (int i = 0; i < 1000 && graph.heardSnapshot(voice).heardFrame < frame; ++i)
            test::waitWithEvents(10);
    };
    heardUntil(Voice::single, kRate / 5);
    refusal = GetParam();
    heardUntil(Voice::single, kRate * 3 / 5);
    // A press: the low tone stops, and the server's queue is written anew from close to the frame
    // it plays.
    graph.stop(Voice::single);
    graph.publish();
    heardUntil(Voice::secondary, kRate / 2);
    test::waitWithEvents(300);
    output.stop();
    recorder->end(SIGINT);

    EXPECT_EQ(refusals.load(), 1);
    std::vector<float> heard;
    ASSERT_TRUE(test::readRecordedLeft(recording, heard));
    const auto frames = static_cast<int64_t>(heard.size());
    const auto low = static_cast<int64_t>(test::firstAbove(heard, 1e-3f));
    // The high tone: the first sound after a fifth of a second of silence.
    int64_t high = low, quiet = 0;
    const auto silent
        = [&heard](int64_t i) { return std::abs(heard[static_cast<std::size_t>(i)]) < 1e-3f; };
    for (; high < frames && (quiet < kRate / 5 || silent(high)); ++high)
        quiet = silent(high) ? quiet + 1 : 0;
    ASSERT_LT(high, frames) << "the high tone was not heard";
    EXPECT_NEAR(static_cast<double>(high - low), static_cast<double>(kApart), 100.0)
        << "dropouts: " << output.dropouts();
}

// A server that refuses one piece of sound and holds the library's thread in that refusal until the
// test has pressed: the next request then finds the refused frames unsent and the press waiting.
// Positions are stream frames, which are the graph's device frames.
struct UnsentPress {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool refused = false;
    bool pressed = false;
    int64_t refusedFrames = 0;
    int64_t written = 0; // the stream's write index as the writes moved it, in frames
    int64_t firstRewritable = -1; // past what the sink has taken, when the press is taken
    int64_t rewrittenFrom = -1; // where the first sound written after the press landed
    const PulseAudioOutput* output
        = nullptr; // for the margin it leaves, which a busy server widens
};
UnsentPress unsentPress;

bool holdsSound(const void* data, std::size_t bytes)
{
    const auto* samples = static_cast<const float*>(data);
    return std::any_of(samples, samples + bytes / sizeof(float), [](float x) { return x != 0.0f; });
}

int refuseOnceUntilPressed(pa_stream* stream, const void* data, std::size_t bytes, int64_t offset)
{
    constexpr auto kFrameBytes = static_cast<int64_t>(2 * sizeof(float));
    const auto frames = static_cast<int64_t>(bytes) / kFrameBytes;
    const bool sound = holdsSound(data, bytes);
    UnsentPress& press = unsentPress;
    std::unique_lock lock(press.mutex);
    if (press.armed && !press.refused && sound && offset == 0 && frames >= 600) {
        press.refused = true;
        press.refusedFrames = frames;
        press.changed.notify_all();
        press.changed.wait_for(lock, std::chrono::seconds(5), [&press] { return press.pressed; });
        return -1;
    }
    if (press.refused && press.firstRewritable < 0) {
        // The first write of the request that takes the press: where the sink stands now.
        pa_usec_t latency = 0;
        int negative = 0;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (timing && pa_stream_get_latency(stream, &latency, &negative) >= 0) {
            const auto framesFor
                = [](pa_usec_t usec) { return static_cast<int64_t>(usec) * kRate / 1000000; };
            const int64_t queued = negative ? -framesFor(latency) : framesFor(latency);
            const pa_usec_t inSink = timing->sink_usec > 0 ? timing->sink_usec : 50000;
            const int64_t sinkTakes = framesFor(inSink) + press.output->rewriteMargin();
            press.firstRewritable
                = press.written - queued + (queued > 0 ? std::min(queued, sinkTakes) : sinkTakes);
        }
    }
    if (press.refused && sound && press.rewrittenFrom < 0)
        press.rewrittenFrom = press.written + offset / kFrameBytes;
    const int result = pa_stream_write(stream, data, bytes, nullptr, offset, PA_SEEK_RELATIVE);
    if (result >= 0)
        press.written += offset / kFrameBytes + frames;
    return result;
}

// What six presses through a server that takes each rewrite late came to: the cuts counted, and
// the widest margin the output left.
struct LatePresses {
    int64_t cuts = 0;
    int64_t widestMargin = 0;
    int piecesWrittenBack = 0; // writes back into the queue
    int piecesShort = 0; // of them, those after which the server held less than 0.1 s past them
};

// A private PulseAudio server this process plays to, and a graph with a tone decoded whole.
class PulseAudioPressTest : public ::testing::Test {
protected:
    // Six presses, a pause and a resume in turn, through a server that takes each rewrite
    // `lateMs` late.
    LatePresses pressThroughLateServer(int lateMs);

    void SetUp() override
    {
        test::startTestSoundServer(server_, QStringLiteral("pulseaudio"), dir_.path());
        if (IsSkipped() || HasFatalFailure())
            return;
        const QString tonePath = dir_.filePath(QStringLiteral("tone.wav"));
        ASSERT_TRUE(test::writeWav(tonePath, test::sineStereo(400, 8.0, kRate), kRate));
        tone = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(tonePath.toStdString(), kRate), graph.decodePool());
        decodeWhole(*tone);
    }

    // Plays the tone until half a second of it has been heard.
    void playTone()
    {
        using Voice = AudioGraph::VoiceId;
        graph.schedule(Voice::single, tone.get(), 1, 0, tone->lengthFrames());
        graph.publish();
        for (int i = 0; i < 500 && graph.heardSnapshot(Voice::single).heardFrame < kRate / 2; ++i)
            test::waitWithEvents(10);
    }

    // Arms `press`'s hold on the library's thread, waits until `held` says it holds, pauses the
    // tone then and lets the thread go; then gives the output up to `polls` times 10 ms to write
    // the pause back into its queue.
    template <typename Press> void pauseWhileHeld(Press& press, bool Press::*held, int polls)
    {
        {
            std::unique_lock lock(press.mutex);
            press.armed = true;
            ASSERT_TRUE(press.changed.wait_for(
                lock, std::chrono::seconds(10), [&press, held] { return press.*held; }));
        }
        graph.pause(AudioGraph::VoiceId::single);
        graph.publish();
        {
            std::lock_guard lock(press.mutex);
            press.pressed = true;
            press.changed.notify_all();
        }
        for (int i = 0; i < polls; ++i) {
            test::waitWithEvents(10);
            std::lock_guard lock(press.mutex);
            if (press.rewrittenFrom >= 0)
                break;
        }
    }

    test::ServerVariables keep_;
    QTemporaryDir dir_;
    std::optional<test::PrivateSoundServer> server_;
    AudioGraph graph{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true}};
    std::shared_ptr<DecodeCache> tone;
};

// Where the library's thread gets no real time, the server holds a longer queue, and a press is
// still heard after the sink's own buffer: the queue is written anew past it. Where the kernel
// grants real time (the test runs as root), the queue stays short.
TEST_F(PulseAudioPressTest, WithoutRealTimeTheQueueGrowsAndAPressIsHeardAsPromptly)
{
    using Voice = AudioGraph::VoiceId;
    for (const bool realtime : {true, false}) {
        SCOPED_TRACE(realtime ? "real time granted" : "real time refused");
        if (!realtime) {
            setPriorityAsking({.kernel = false,
                .busAddress = "unix:path=" + dir_.filePath(QStringLiteral("no-bus")).toStdString(),
                .timeout = std::chrono::milliseconds(1000)});
        }
        PulseAudioOutput output(graph);
        ASSERT_TRUE(output.start()) << output.lastError();
        graph.schedule(Voice::single, tone.get(), realtime ? 1 : 2, 0, tone->lengthFrames());
        graph.publish();
        // The queue fills to its length while the tone plays.
        int64_t ahead = 0;
        for (int i = 0; i < 300; ++i) {
            test::waitWithEvents(10);
            ahead = std::max(ahead, graph.nextRenderFrame() - graph.heardDeviceFrame());
            if (graph.heardSnapshot(Voice::single).heardFrame > 2 * kRate)
                break;
        }
        // The burst decoders keep what a queue written anew renders at once beyond their own.
        const double keptAhead = graph.decodePool()->renderedAhead();
        if (realtime) {
            EXPECT_LT(ahead, std::lround(0.5 * kRate));
            EXPECT_EQ(keptAhead, 0.0);
        } else {
            EXPECT_GT(ahead, std::lround(0.8 * kRate));
            EXPECT_GT(keptAhead, 0.8);
        }
        graph.pause(Voice::single);
        graph.publish();
        const auto pressed = std::chrono::steady_clock::now();
        while (graph.heardSnapshot(Voice::single).state != VoiceState::paused
            && std::chrono::steady_clock::now() - pressed < std::chrono::seconds(2))
            test::waitWithEvents(5);
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::milliseconds(250));
        output.stop();
    }
}

// A press that comes while a refused write has left sound unsent is heard from the first frame past
// what the sink has taken, counted from the server's write index: counted from what the graph has
// rendered, it would come as late as the unsent sound is long, and the old sound's fade-out with
// it.
TEST_F(PulseAudioPressTest, APressWithSoundUnsentIsWrittenFromPastTheSink)
{
    UnsentPress& press = unsentPress;
    PulseAudioOutput output(graph, {&beginSmallWrite, &refuseOnceUntilPressed});
    press.output = &output;
    ASSERT_TRUE(output.start()) << output.lastError();
    playTone();
    ASSERT_NO_FATAL_FAILURE(pauseWhileHeld(press, &UnsentPress::refused, 300));
    output.stop();

    std::lock_guard lock(press.mutex);
    ASSERT_GE(press.firstRewritable, 0) << "the press was never taken";
    ASSERT_GE(press.rewrittenFrom, 0);
    // From the first block boundary past the sink: after it, not a refused write's length later.
    EXPECT_GE(press.rewrittenFrom, press.firstRewritable - 16);
    EXPECT_LT(press.rewrittenFrom, press.firstRewritable + 512 + 48)
        << press.refusedFrames << " frames were unsent";
}

// A server that takes every rewrite of its queue late, as a busy machine's does: the library's
// thread is held that many milliseconds before the first write back into the queue after a press,
// while the sink goes on taking. (The rewrite's later pieces follow at once: a server that is late
// is late for each write alike, not for their sum.) Each write notes the widest margin the output
// leaves, asked on the library's thread it belongs to.
std::atomic<int> rewritesLateMs{0};
std::atomic<bool> pressed{false};
std::atomic<const PulseAudioOutput*> lateOutput{nullptr};
std::atomic<int64_t> widestMargin{0};

// Each write also follows the stream's write index, in bytes from its start, as the library
// counts it, and the furthest any write reached. The server plays no further than its write
// index, and a write back into the queue leaves the index at the write's end: each such write is
// counted, and so is each that reached less than 0.1 s past its start (or, nearer the end of what
// was sent, up to that end), which a server that takes the next write late would play past.
constexpr int64_t kHeldPastPiece = kRate / 10 * 2 * sizeof(float);
int64_t writeIndex = 0;
int64_t sentEnd = 0;
std::atomic<int> piecesWrittenBack{0};
std::atomic<int> piecesShort{0};

int lateRewrite(pa_stream* stream, const void* data, std::size_t bytes, int64_t offset)
{
    if (const PulseAudioOutput* output = lateOutput.load())
        widestMargin = std::max(widestMargin.load(), output->rewriteMargin());
    if (const int late = rewritesLateMs.load(); offset < 0 && late > 0 && pressed.exchange(false))
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
    const int result = pa_stream_write(stream, data, bytes, nullptr, offset, PA_SEEK_RELATIVE);
    if (result < 0)
        return result;
    const int64_t start = writeIndex + offset;
    writeIndex = start + static_cast<int64_t>(bytes);
    if (offset < 0) {
        ++piecesWrittenBack;
        if (static_cast<int64_t>(bytes) < std::min(kHeldPastPiece, sentEnd - start))
            ++piecesShort;
    }
    sentEnd = std::max(sentEnd, writeIndex);
    return result;
}

LatePresses PulseAudioPressTest::pressThroughLateServer(int lateMs)
{
    using Voice = AudioGraph::VoiceId;
    rewritesLateMs = 0;
    writeIndex = 0;
    sentEnd = 0;
    piecesWrittenBack = 0;
    piecesShort = 0;
    PulseAudioOutput output(graph, {&pa_stream_begin_write, &lateRewrite});
    EXPECT_TRUE(output.start()) << output.lastError();
    playTone();
    const int64_t before = output.dropouts();
    widestMargin = 0;
    lateOutput = &output;
    rewritesLateMs = lateMs;
    for (int press = 0; press < 6; ++press) {
        if (press % 2 == 0)
            graph.pause(Voice::single);
        else
            graph.resume(Voice::single);
        pressed = true;
        graph.publish();
        test::waitWithEvents(400);
    }
    rewritesLateMs = 0;
    output.stop();
    lateOutput = nullptr;
    return {output.dropouts() - before, widestMargin.load(), piecesWrittenBack.load(),
        piecesShort.load()};
}

// The first press that a late server takes after the sink has read into it is cut unfaded, and is
// counted as a dropout; the output learns how late the server is, and the presses after it are
// written far enough past the sink to be taken whole. (On a busy machine the refills may teach it
// the server's own lateness before the first press, which is then taken whole too.)
TEST_F(PulseAudioPressTest, TheMarginGrowsWithTheServersLatenessAndACutIsCounted)
{
    const LatePresses late = pressThroughLateServer(80);
    EXPECT_LE(late.cuts, 1) << "presses cut after the margin had grown";
    EXPECT_GT(late.widestMargin, std::lround(0.08 * kRate)) << "the margin never grew";
}

// A server later than the most margin the output leaves holds the presses back no further than
// that, so that each is still heard promptly; each cut it makes is counted.
TEST_F(PulseAudioPressTest, AServerLaterThanTheMostMarginHoldsPressesBackNoFurther)
{
    const LatePresses late = pressThroughLateServer(200);
    EXPECT_GE(late.cuts, 3) << "of 6 presses taken too late";
    EXPECT_LE(late.widestMargin, std::lround(PulseAudioOutput::kMostMargin * kRate))
        << "a press held back past the most margin";
    EXPECT_GT(late.widestMargin, std::lround(0.1 * kRate)) << "the margin never grew";
}

// Each piece of a rewrite reaches the server in a block that holds the old sound past it, so that
// the server, which plays no further than the end of its last write, is never left holding only
// a short piece past the sink while it takes the next.
TEST_F(PulseAudioPressTest, EachPieceOfARewriteLeavesTheServerHoldingABlockPastIt)
{
    const LatePresses presses = pressThroughLateServer(0);
    EXPECT_GE(presses.piecesWrittenBack, 6) << "the presses were not written back into the queue";
    EXPECT_EQ(presses.piecesShort, 0) << "of " << presses.piecesWrittenBack << " pieces";
}

// A server whose library thread is held, once armed, at the start of a refill's next piece until
// the test has pressed: the press is published after the refill asked the graph to go back and
// before the graph renders the piece, as a press from the main thread may come at any moment.
struct PressInRefill {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool pressed = false;
    int64_t written = 0; // the stream's write index as the writes moved it, in frames
    int64_t queueEnd = -1; // the write index when the press came
    int64_t rewrittenFrom = -1; // where the first write back into the queue after it landed
};
PressInRefill pressInRefill;

int beginWriteHeldForPress(pa_stream* stream, void** data, std::size_t* bytes)
{
    PressInRefill& press = pressInRefill;
    std::unique_lock lock(press.mutex);
    if (press.armed && !press.holding) {
        press.holding = true;
        press.queueEnd = press.written;
        press.changed.notify_all();
        press.changed.wait_for(lock, std::chrono::seconds(5), [&press] { return press.pressed; });
    }
    return pa_stream_begin_write(stream, data, bytes);
}

int writeNoted(pa_stream* stream, const void* data, std::size_t bytes, int64_t offset)
{
    constexpr auto kFrameBytes = static_cast<int64_t>(2 * sizeof(float));
    const int result = pa_stream_write(stream, data, bytes, nullptr, offset, PA_SEEK_RELATIVE);
    PressInRefill& press = pressInRefill;
    std::lock_guard lock(press.mutex);
    if (result >= 0) {
        if (press.pressed && offset < 0 && press.rewrittenFrom < 0)
            press.rewrittenFrom = press.written + offset / kFrameBytes;
        press.written += (offset + static_cast<int64_t>(bytes)) / kFrameBytes;
    }
    return result;
}

// A press published while a refill renders is written back into the queue by the next refill: left
// to the graph's render, it would be applied at the queue's end and heard only once the whole queue
// had played.
TEST_F(PulseAudioPressTest, APressPublishedWhileARefillRendersIsWrittenBack)
{
    PressInRefill& press = pressInRefill;
    PulseAudioOutput output(graph, {&beginWriteHeldForPress, &writeNoted});
    ASSERT_TRUE(output.start()) << output.lastError();
    playTone();
    ASSERT_NO_FATAL_FAILURE(pauseWhileHeld(press, &PressInRefill::holding, 100));
    output.stop();

    std::lock_guard lock(press.mutex);
    ASSERT_GE(press.rewrittenFrom, 0) << "the pause was left to the end of the queue";
    // Heard from past the sink, well before the queue the server held at the press had played.
    EXPECT_LT(press.rewrittenFrom, press.queueEnd - kRate / 10);
}

// A pause and a resume on PipeWire, where nothing goes back: the resume goes on from the source
// frame at which the pause's fade-out began, as on a PulseAudio server, and skips nothing. The tone
// tells its own position: the left channel rises evenly, the right stays level, so that their
// ratio is the source frame whatever fade or volume lies on both.
TEST(PipeWireOutputTest, AResumeGoesOnFromTheFrameWhereThePauseBegan)
{
    test::ServerVariables keep;
    QTemporaryDir dir;
    std::optional<test::PrivateSoundServer> server;
    START_TEST_SOUND_SERVER(server, QStringLiteral("pipewire"), dir.path(),
        test::PrivateSoundServer::Cycles::atLeast2048);
    constexpr int64_t kFrames = 4 * kRate;
    std::vector<float> ramp(2 * kFrames);
    for (int64_t i = 0; i < kFrames; ++i) {
        ramp[static_cast<std::size_t>(2 * i)]
            = 0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(kFrames);
        ramp[static_cast<std::size_t>(2 * i + 1)] = 0.5f;
    }
    const auto positionOf = [](float left, float right) {
        return (static_cast<double>(left) / right * 0.5 - 0.1) / 0.8 * kFrames;
    };
    const QString rampPath = dir.filePath(QStringLiteral("ramp.wav"));
    ASSERT_TRUE(test::writeWav(rampPath, ramp, kRate));
    const QString recording = dir.filePath(QStringLiteral("monitor.raw"));
    const auto recorder = server->recordMonitor(recording);
    ASSERT_TRUE(recorder->started());
    test::waitWithEvents(300);

    using Voice = AudioGraph::VoiceId;
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    auto source = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(rampPath.toStdString(), kRate), graph.decodePool());
    decodeWhole(*source);
    PipeWireOutput output(graph);
    ASSERT_TRUE(output.start()) << output.lastError();
    graph.schedule(Voice::single, source.get(), 1, 0, kFrames);
    graph.publish();
    const auto heardPast = [&graph](double frame) {
        for (int i = 0; i < 500 && graph.heardSnapshot(Voice::single).heardFrame < frame; ++i)
            test::waitWithEvents(10);
    };
    heardPast(kRate / 2.0);
    // Three pauses: on a busy machine the server may lose the cycle of a fade now and then.
    for (int i = 0; i < 3; ++i) {
        graph.pause(Voice::single);
        graph.publish();
        test::waitWithEvents(300);
        graph.resume(Voice::single);
        graph.publish();
        test::waitWithEvents(400);
    }
    output.stop();
    recorder->end(SIGINT);

    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    std::vector<float> heard(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(heard.data(), bytes.constData(), heard.size() * sizeof(float));
    const auto left = [&heard](std::size_t i) { return heard[2 * i]; };
    const auto right = [&heard](std::size_t i) { return heard[2 * i + 1]; };
    const std::size_t frames = heard.size() / 2;
    float level = 0.0f;
    for (std::size_t i = 0; i < frames; ++i)
        level = std::max(level, right(i));
    // Each frame of a fade tells how far into the fade it lies, so that a cycle the server lost
    // cannot move what is measured: the fade-out's j-th frame sounds at (191 - j) / 192, the
    // fade-in's at (j + 1) / 192. A fade whose frames next to the pause were lost is left out.
    const auto faded
        = [&right, level](std::size_t i) { return right(i) > 0.0f && right(i) < 0.9999f * level; };
    const auto positionInFade = [&](std::size_t i, bool in) {
        const double gain = right(i) / level * GraphVoice::kDeclickFrames;
        const auto into = std::llround(in ? gain - 1.0 : GraphVoice::kDeclickFrames - 1 - gain);
        return positionOf(left(i), right(i)) - static_cast<double>(into);
    };
    std::size_t at = 0;
    while (at < frames && right(at) == 0.0f)
        ++at;
    int pauses = 0, measured = 0;
    for (std::size_t run = 0; at < frames; ++at) {
        if (right(at) == 0.0f) {
            ++run;
            continue;
        }
        if (run > static_cast<std::size_t>(kRate / 10)) {
            ++pauses;
            const std::size_t before = at - run - 1;
            if (faded(before) && faded(at)) {
                ++measured;
                EXPECT_NEAR(positionInFade(at, true) - positionInFade(before, false), 0.0, 2.0)
                    << "frames skipped at resume " << pauses;
            }
        }
        run = 0;
    }
    EXPECT_EQ(pauses, 3);
    if (measured == 0)
        GTEST_SKIP() << "the server lost a cycle of every fade";
}

TEST(PipeWireOutputTest, ADaemonWithoutASinkLeavesTheSoundToAnotherWay)
{
    test::ServerVariables keep;
    QTemporaryDir dir;
    std::optional<test::PrivateSoundServer> video;
    START_TEST_SOUND_SERVER(video, QStringLiteral("pipewire-video"), dir.path());
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    PipeWireOutput output(graph);
    EXPECT_FALSE(output.start());
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.lastError(), "PipeWire: kein Ausgabegerät");
}

// The sound device the program opens takes PipeWire's own protocol where its daemon plays sound
// and the PulseAudio server where only that one does, also beside a PipeWire for screen sharing.
class SoundDeviceChoiceTest : public ::testing::TestWithParam<const char*> { };

INSTANTIATE_TEST_SUITE_P(Servers, SoundDeviceChoiceTest,
    ::testing::Values("pipewire", "pulseaudio", "pulseaudio-beside-pipewire-video"),
    [](const auto& info) {
        std::string name = info.param;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_P(SoundDeviceChoiceTest, TakesTheServersOwnProtocol)
{
    const std::string param = GetParam();
    const std::string server = param.substr(0, param.find('-'));
    test::ServerVariables keep;
    QTemporaryDir dir, videoDir;
    std::optional<test::PrivateSoundServer> sound;
    START_TEST_SOUND_SERVER(sound, QString::fromStdString(server), dir.path());
    std::optional<test::PrivateSoundServer> video;
    if (param != server) {
        video.emplace(QStringLiteral("pipewire-video"), videoDir.path());
        if (video->missing())
            GTEST_SKIP() << video->error().toStdString();
        ASSERT_TRUE(video->error().isEmpty()) << video->error().toStdString();
        qputenv("PIPEWIRE_RUNTIME_DIR", video->pipeWireFolder().toUtf8());
    }
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    const auto device = createDeviceOutput(graph);
    ASSERT_TRUE(device->start()) << device->lastError();
    EXPECT_EQ(device->name(), server);
    device->stop();
}

} // namespace
