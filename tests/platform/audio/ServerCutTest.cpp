// Seeks and tempo changes of a stretched stem voice through a real sound server, recorded from its
// sink's monitor: every new sound enters through the fade, however late the server or the machine
// is, and every silence the program leaves is counted as an underrun or a dropout; a seek out of a
// loop leaves no silence at all. What differs from the offline output is timing: a server that
// asks late, a queue written anew after the sink has taken part of it, a loop that wraps while a
// seek waits for its start.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/audio/GraphVoice.h"
#include "platform/audio/OfflineOutput.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/sched/ThreadPriority.h"
#include "support/AudioFixtures.h"
#include "support/RecordedTakes.h"
#include "support/TestSoundServer.h"

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;
constexpr double kHertz = 440.0;
constexpr float kLevel = 0.5f;
constexpr double kSeconds = 30.0;
constexpr int kPresses = 8;
constexpr int kPressSpacingMs = 600;

// A loop seek goes from inside a 1 s loop where the voice plays into another 1 s loop, 0.85 s into
// it, as a teacher jumps between two practised figures. A second of the sine is a whole number of
// its periods, so each wrap continues the wave.
enum class Press { seek, tempo, loopSeek };

struct Case {
    const char* server;
    Press press;
    float rate;
};

// What a case does: for its test's name, and in words for a failure.
struct What {
    const char* name;
    const char* words;
};

What whatOf(const Case& each)
{
    switch (each.press) {
    case Press::seek:
        return {"Seeks", "seeks"};
    case Press::loopSeek:
        return {"LoopSeeks", "loop seeks"};
    case Press::tempo:
        break;
    }
    return {"TempoChanges", "tempo changes"};
}

// A case's name: its server, what it does, and its rate.
template <typename Param> std::string caseName(const ::testing::TestParamInfo<Param>& info)
{
    const Param& each = info.param;
    char rate[8];
    std::snprintf(rate, sizeof rate, "%03ld", std::lround(each.rate * 100.0f));
    return std::string(each.server == std::string("pulseaudio") ? "PulseAudio" : "PipeWire")
        + whatOf(each).name + "At" + rate;
}

template <typename Param> void printCase(const Param& each, std::ostream* out)
{
    *out << each.server << " " << whatOf(each).words << " at " << each.rate;
}

void PrintTo(const Case& each, std::ostream* out)
{
    printCase(each, out);
}

// `count` stems of one file, each read through a cache of its own, as a stem track's are.
struct StemSet {
    StemSet(const QString& path, int count, DecodePool* pool)
    {
        for (int i = 0; i < count; ++i)
            caches.push_back(std::make_shared<DecodeCache>(
                std::make_unique<AudioDecoder>(path.toStdString(), kRate), pool));
    }

    AudioGraph::StemSources sources() const
    {
        AudioGraph::StemSources each{};
        for (std::size_t i = 0; i < caches.size(); ++i)
            each[i] = caches[i].get();
        return each;
    }

    AudioGraph::StemFrameCounts from(int64_t start) const
    {
        AudioGraph::StemFrameCounts each{};
        for (std::size_t i = 0; i < caches.size(); ++i)
            each[i] = caches[i]->lengthFrames() - start;
        return each;
    }

    std::vector<std::shared_ptr<DecodeCache>> caches;
};

// The material's own largest step: `stems` stems of the stretched sine played steadily at 1.0 and
// `rate`, offline.
float naturalStep(const QString& path, float rate, int stems = 1)
{
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    OfflineOutput output(graph);
    const StemSet sine(path, stems, nullptr);
    graph.scheduleStems(Voice::stemA, sine.sources(), sine.from(0), 1, 0);
    float natural = 0.0f;
    for (const float each : {1.0f, rate}) {
        graph.setRate(Voice::stemA, each);
        (void)output.render(kRate / 2);
        const std::vector<float> steady = test::leftChannel(output.render(kRate));
        for (std::size_t i = 1; i < steady.size(); ++i)
            natural = std::max(natural, std::abs(steady[i] - steady[i - 1]));
    }
    return natural;
}

// What a recording holds between the first and the last sound.
struct Heard {
    float steepest = 0.0f;
    int64_t steepestAt = -1;
    std::vector<test::FrameSpan> steps; // every step above the bound
    std::vector<test::FrameSpan> holes; // silences of more than 5 ms
};

Heard measure(const std::vector<float>& heard, float bound)
{
    Heard found;
    const auto frames = static_cast<int64_t>(heard.size());
    const auto first = static_cast<int64_t>(test::firstAbove(heard, 1e-3f));
    int64_t last = frames - 1;
    while (last > first && std::abs(heard[static_cast<std::size_t>(last)]) < 1e-3f)
        --last;
    for (int64_t i = first + 1; i <= last; ++i) {
        const float step
            = std::abs(heard[static_cast<std::size_t>(i)] - heard[static_cast<std::size_t>(i - 1)]);
        if (step > found.steepest) {
            found.steepest = step;
            found.steepestAt = i;
        }
        if (step > bound && (found.steps.empty() || found.steps.back().to < i - 1))
            found.steps.push_back({i - 1, i + 1});
    }
    // Runs of 5 ms in which nothing rises above 0.05: the sine at 0.5 does so every 2.3 ms.
    found.holes = test::quietRuns(heard, 0.05f, kRate / 200);
    return found;
}

// A test of a graph playing into a private server of the case's kind (`Param::server`).
template <typename Param> class RecordedServerTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        test::startTestSoundServer(server_, QString::fromLatin1(this->GetParam().server),
            dir_.path(), test::PrivateSoundServer::Cycles::atLeast2048);
    }

    std::unique_ptr<AudioOutput> outputFor(AudioGraph& graph) const
    {
        if (std::string(this->GetParam().server) == "pulseaudio")
            return std::make_unique<PulseAudioOutput>(graph);
        return std::make_unique<PipeWireOutput>(graph);
    }

    // Stops the voice, lets its fade be heard and the output go; the silences the graph and the
    // output counted.
    static int64_t finish(AudioGraph& graph, AudioOutput& output)
    {
        graph.stop(Voice::stemA);
        graph.publish();
        test::waitWithEvents(500);
        output.stop();
        return graph.underruns() + output.dropouts();
    }

    test::ServerVariables keep_;
    QTemporaryDir dir_;
    std::optional<test::PrivateSoundServer> server_;
};

class ServerCutTest : public RecordedServerTest<Case> {
protected:
    // Plays the presses of the case into the server; returns the silences the graph and the output
    // counted.
    int64_t play(const QString& path, std::vector<int64_t>& pressedAt, const QString& recording)
    {
        const Case& each = GetParam();
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        auto sine = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
        const std::unique_ptr<AudioOutput> output = outputFor(graph);
        const auto from = [&sine](int64_t start) {
            return AudioGraph::StemFrameCounts{sine->lengthFrames() - start, 0, 0, 0};
        };
        const AudioGraph::StemSources sources{sine.get(), nullptr, nullptr, nullptr};
        {
            AudioGraph::Batch batch(graph);
            graph.setRate(Voice::stemA, each.rate);
            graph.scheduleStems(Voice::stemA, sources, from(kRate), 1, kRate);
            if (each.press == Press::loopSeek)
                graph.setLoop(Voice::stemA, kRate, kRate);
        }
        if (!output->start())
            return -1;
        for (int i = 0; i < 500 && graph.heardSnapshot(Voice::stemA).heardFrame < 1.5 * kRate; ++i)
            test::waitWithEvents(10);
        test::waitWithEvents(200);
        pressedAt.clear();
        for (int press = 0; press < kPresses; ++press) {
            pressedAt.push_back(static_cast<int64_t>(test::recordedLeft(recording).size()));
            if (each.press == Press::seek) {
                // Forward and back by several seconds, landing mid-wave.
                const int64_t to = (press % 2 == 0 ? 18 : 4) * kRate + press * 1234 + 17;
                graph.scheduleStems(Voice::stemA, sources, from(to), press + 2, to);
            } else if (each.press == Press::loopSeek) {
                const int64_t loop = (press % 2 == 0 ? 18 : 4) * kRate + press * 1234 + 17;
                const int64_t to = loop + kRate * 85 / 100;
                AudioGraph::Batch batch(graph);
                graph.scheduleStems(Voice::stemA, sources, from(to), press + 2, to);
                graph.setLoop(Voice::stemA, loop, kRate);
            } else {
                graph.setRate(Voice::stemA, press % 2 == 0 ? 1.0f : each.rate);
            }
            graph.publish();
            test::waitWithEvents(kPressSpacingMs);
        }
        return finish(graph, *output);
    }
};

INSTANTIATE_TEST_SUITE_P(Presses, ServerCutTest,
    ::testing::Values(Case{"pulseaudio", Press::seek, 1.12f}, Case{"pulseaudio", Press::seek, 0.9f},
        Case{"pulseaudio", Press::tempo, 1.12f}, Case{"pulseaudio", Press::tempo, 0.9f},
        Case{"pulseaudio", Press::loopSeek, 1.12f}, Case{"pulseaudio", Press::loopSeek, 0.9f},
        Case{"pipewire", Press::seek, 1.12f}, Case{"pipewire", Press::seek, 0.9f},
        Case{"pipewire", Press::loopSeek, 1.12f}, Case{"pipewire", Press::loopSeek, 0.9f}),
    caseName<Case>);

TEST_P(ServerCutTest, EveryCutIsFadedAndEverySilenceCounted)
{
    const QString path = dir_.filePath(QStringLiteral("sine.wav"));
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, kSeconds, kRate, kLevel), kRate));
    const float natural = naturalStep(path, GetParam().rate);
    const float bound = 2.0f * natural;
    int64_t counted = 0;
    std::vector<int64_t> pressedAt;
    const auto findFault
        = [&](const std::vector<float>& recorded) -> std::optional<test::FrameSpan> {
        const Heard found = measure(recorded, bound);
        if (found.steepestAt < 0 || counted < 0)
            return test::FrameSpan{0, static_cast<int64_t>(recorded.size())};
        if (!found.steps.empty())
            return found.steps.front();
        if (static_cast<int64_t>(found.holes.size()) > counted)
            return found.holes.front();
        return std::nullopt;
    };
    std::string takes;
    const std::vector<float> heard = test::recordTakes(
        *server_, std::string(GetParam().server) != "pulseaudio", dir_.path(),
        [&](const QString& recording) { counted = play(path, pressedAt, recording); }, findFault,
        takes);
    SCOPED_TRACE(takes);
    ASSERT_GE(counted, 0) << "the output did not start";

    const Heard found = measure(heard, bound);
    ASSERT_GE(found.steepestAt, 0) << "nothing was heard";
    std::string presses;
    for (const int64_t at : pressedAt)
        presses += " " + std::to_string(at);
    std::printf("largest step %.4f (%.2f times the material's %.4f) at frame %lld; %zu silences, "
                "%lld counted; presses recorded at about%s\n",
        found.steepest, found.steepest / natural, natural, static_cast<long long>(found.steepestAt),
        found.holes.size(), static_cast<long long>(counted), presses.c_str());
    for (const test::FrameSpan& step : found.steps)
        std::printf("  step above the bound at frame %lld\n", static_cast<long long>(step.from));
    for (const test::FrameSpan& hole : found.holes)
        std::printf("  silence at frames %lld-%lld\n", static_cast<long long>(hole.from),
            static_cast<long long>(hole.to));
    EXPECT_LE(found.steepest, bound) << "an unfaded cut at frame " << found.steepestAt;
    EXPECT_LE(static_cast<int64_t>(found.holes.size()), counted) << "a silence counted nowhere";
}

// A teacher practising a figure in a loop jumps on to another place. A stem seek starts a lead past
// what is heard, and until then the loop plays on: where it wraps meanwhile, its start must still
// be decoded. Each seek lands where its first chunks take the ring slots of the loop's start, and
// is pressed just before the loop wraps. The loop is entered at its start (as a loop is started)
// or part way in (as a seek into a loop enters it).
enum class Entry { atStart, partWay };

struct ExitCase {
    const char* server;
    Entry entry;
    float rate;
};

What whatOf(const ExitCase& each)
{
    if (each.entry == Entry::atStart)
        return {"EnteredAtItsStart", "entered at its start"};
    return {"EnteredPartWay", "part way"};
}

void PrintTo(const ExitCase& each, std::ostream* out)
{
    printCase(each, out);
}

class LoopExitServerTest : public RecordedServerTest<ExitCase> {
protected:
    static constexpr int kExits = 6;
    static constexpr double kSeekLead = 0.25; // seconds past what is heard

    // Enters and leaves a loop kExits times; returns the silences the graph and the output
    // counted.
    int64_t play(const QString& path)
    {
        const ExitCase& each = GetParam();
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        auto sine = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
        const std::unique_ptr<AudioOutput> output = outputFor(graph);
        const AudioGraph::StemSources sources{sine.get(), nullptr, nullptr, nullptr};
        const auto scheduleFrom = [&](int64_t from, int64_t generation, double lead) {
            graph.scheduleStems(Voice::stemA, sources, {sine->lengthFrames() - from, 0, 0, 0},
                generation, from, graph.heardDeviceFrame() + std::llround(lead * kRate));
        };
        graph.setRate(Voice::stemA, each.rate);
        scheduleFrom(kRate / 2, 1, 0.0);
        graph.publish();
        if (!output->start())
            return -1;
        test::waitWithEvents(500);
        constexpr int64_t kChunk = DecodeCache::kChunkFrames;
        const auto ring = static_cast<int64_t>(DecodeCache::kDefaultSlots);
        for (int exit = 0; exit < kExits; ++exit) {
            const int64_t loopStart = (2 + exit) * kRate + exit * 1234 + 17;
            {
                AudioGraph::Batch batch(graph);
                const int64_t from
                    = each.entry == Entry::atStart ? loopStart : loopStart + kRate * 85 / 100;
                scheduleFrom(from, 2 * exit + 2, 0.05);
                graph.setLoop(Voice::stemA, loopStart, kRate);
            }
            // Heard a while in the loop, then up to the last tenth of a second before its wrap.
            test::waitWithEvents(400);
            const double wrapIn = 0.1 * each.rate * kRate;
            for (int wait = 0; wait < 1000; ++wait) {
                const double heard = graph.heardSnapshot(Voice::stemA).heardFrame;
                const double intoLoop = std::fmod(heard - static_cast<double>(loopStart), kRate);
                if (heard >= loopStart && intoLoop >= kRate - wrapIn
                    && intoLoop < kRate - wrapIn / 3)
                    break;
                test::waitWithEvents(2);
            }
            // Where the loop's reader wraps to; the seek's stretcher is primed from just before it.
            const int64_t wrapChunk = GraphVoice::loopReadRegion(loopStart, kRate).start / kChunk;
            const int64_t to = (wrapChunk - 1 + ring) * kChunk + kChunk / 2;
            scheduleFrom(to, 2 * exit + 3, kSeekLead);
            graph.publish();
            test::waitWithEvents(700);
        }
        return finish(graph, *output);
    }
};

INSTANTIATE_TEST_SUITE_P(Exits, LoopExitServerTest,
    ::testing::Values(ExitCase{"pipewire", Entry::atStart, 1.12f},
        ExitCase{"pipewire", Entry::atStart, 0.9f}, ExitCase{"pipewire", Entry::partWay, 1.12f},
        ExitCase{"pipewire", Entry::partWay, 0.9f}, ExitCase{"pulseaudio", Entry::partWay, 0.9f}),
    caseName<ExitCase>);

TEST_P(LoopExitServerTest, ASeekOutOfALoopLeavesNoSilence)
{
    const QString path = dir_.filePath(QStringLiteral("sine.wav"));
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, kSeconds, kRate, kLevel), kRate));
    int64_t counted = 0;
    const auto findHole
        = [&](const std::vector<float>& recorded) -> std::optional<test::FrameSpan> {
        const Heard found = measure(recorded, 1.0f);
        if (found.steepestAt < 0 || counted < 0)
            return test::FrameSpan{0, static_cast<int64_t>(recorded.size())};
        if (!found.holes.empty())
            return found.holes.front();
        return std::nullopt;
    };
    std::string takes;
    const std::vector<float> heard = test::recordTakes(
        *server_, std::string(GetParam().server) != "pulseaudio", dir_.path(),
        [&](const QString&) { counted = play(path); }, findHole, takes);
    SCOPED_TRACE(takes);
    ASSERT_GE(counted, 0) << "the output did not start";
    const Heard found = measure(heard, 1.0f);
    ASSERT_GE(found.steepestAt, 0) << "nothing was heard";
    for (const test::FrameSpan& hole : found.holes)
        ADD_FAILURE() << "silence at frames " << hole.from << "-" << hole.to << " (" << counted
                      << " counted)";
}

// Without the desktop's real-time service PulseAudio keeps a second queued, and a change writes
// that second anew at once: what it renders again must still be decoded, however cold the
// sources, and must reach the server before the sink plays where it begins, although rendering it
// takes longer than that. No hole and no cut is heard, and the output counts no dropout that is not
// heard. Three MP3 stems of a sine, as a teacher's stem tracks are: a bridge's loop comes in over
// the track and hands over to the next one, a tempo preset changes the rate back and forth, a file
// track changes to a stem track.
enum class Change { bridge, tempo, fileToStems };

struct ChangeCase {
    const char* server;
    Change change;
    float rate;
};

What whatOf(const ChangeCase& each)
{
    switch (each.change) {
    case Change::bridge:
        return {"HandsOverThroughABridge", "bridge"};
    case Change::tempo:
        return {"ChangesTempo", "tempo changes"};
    case Change::fileToStems:
        break;
    }
    return {"ChangesFromAFileToStems", "file to stems"};
}

void PrintTo(const ChangeCase& each, std::ostream* out)
{
    printCase(each, out);
}

class WithoutRealtimeServerTest : public RecordedServerTest<ChangeCase> {
protected:
    static constexpr int kStems = 3;
    static constexpr double kMp3Seconds = 24.0;

    void SetUp() override
    {
        // Every raise goes to a RealtimeKit that is not there, as for a user without it.
        setPriorityAsking({.kernel = false,
            .busAddress = "unix:path=" + dir_.filePath(QStringLiteral("no-bus")).toStdString(),
            .timeout = std::chrono::milliseconds(1000)});
        RecordedServerTest::SetUp();
    }

    void TearDown() override { setPriorityAsking({}); }

    // Waits until the queue holds more than 0.8 s ahead of what is heard; false if it never does.
    static bool waitForTheLongQueue(AudioGraph& graph)
    {
        for (int i = 0; i < 400; ++i) {
            if (graph.nextRenderFrame() - graph.heardDeviceFrame() > kRate * 8 / 10)
                return true;
            test::waitWithEvents(10);
        }
        return false;
    }

    // Glides two voices' gains over `seconds` in steps of 50 ms, as the crossfades do.
    static void crossfade(AudioGraph& graph, Voice out, Voice in, double seconds)
    {
        const int steps = static_cast<int>(seconds * 20);
        for (int step = 1; step <= steps; ++step) {
            const float into = static_cast<float>(step) / static_cast<float>(steps);
            AudioGraph::Batch batch(graph);
            graph.setGain(in, into);
            graph.setGain(out, 1.0f - into);
            test::waitWithEvents(50);
        }
    }

    // Stops and lets go as finish() does; the dropouts the output counted, the graph's underruns
    // in undecoded_.
    int64_t end(AudioGraph& graph, AudioOutput& output)
    {
        const int64_t counted = finish(graph, output);
        undecoded_ = graph.underruns();
        return counted - undecoded_;
    }

    // Plays the case's change into the server; returns the dropouts the output counted, or -1
    // where the output did not start or its queue did not grow.
    int64_t play(const QString& first, const QString& second)
    {
        const ChangeCase& each = GetParam();
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        DecodePool* pool = graph.decodePool();
        const std::unique_ptr<AudioOutput> output = outputFor(graph);
        const auto heardIn = [&graph](double seconds) {
            return graph.heardDeviceFrame() + std::llround(seconds * kRate);
        };
        std::shared_ptr<DecodeCache> file;
        std::optional<StemSet> track;
        if (each.change == Change::fileToStems) {
            file = std::make_shared<DecodeCache>(
                std::make_unique<AudioDecoder>(first.toStdString(), kRate), pool);
            graph.schedule(
                Voice::single, file.get(), 1, 2 * kRate, file->lengthFrames() - 2 * kRate);
        } else {
            track.emplace(first, kStems, pool);
            graph.setRate(Voice::stemA, each.rate);
            graph.scheduleStems(
                Voice::stemA, track->sources(), track->from(2 * kRate), 1, 2 * kRate);
        }
        graph.publish();
        if (!output->start() || !waitForTheLongQueue(graph))
            return -1;
        test::waitWithEvents(1500);
        if (each.change == Change::fileToStems) {
            // The stem track's sources are opened cold as the change is pressed.
            const StemSet stems(second, kStems, pool);
            {
                AudioGraph::Batch batch(graph);
                graph.stop(Voice::single);
                graph.setRate(Voice::stemA, each.rate);
                graph.scheduleStems(
                    Voice::stemA, stems.sources(), stems.from(5 * kRate), 2, 5 * kRate, heardIn(0));
            }
            test::waitWithEvents(3000);
            return end(graph, *output);
        }
        if (each.change == Change::tempo) {
            for (int press = 0; press < 6; ++press) {
                graph.setRate(Voice::stemA, press % 2 == 0 ? 1.07f : 0.93f);
                graph.publish();
                test::waitWithEvents(kPressSpacingMs);
            }
            return end(graph, *output);
        }
        // The bridge's loop, a second copy of the stems opened cold, comes in over the track ...
        const StemSet bed(second, kStems, pool);
        {
            AudioGraph::Batch batch(graph);
            graph.setRate(Voice::stemB, each.rate);
            graph.setGain(Voice::stemB, 0.0f);
            graph.scheduleStems(
                Voice::stemB, bed.sources(), bed.from(10 * kRate), 2, 10 * kRate, heardIn(0.05));
            graph.setLoop(Voice::stemB, 10 * kRate, 4 * kRate);
        }
        crossfade(graph, Voice::stemA, Voice::stemB, 2.0);
        graph.stop(Voice::stemA);
        graph.publish();
        test::waitWithEvents(1000);
        // ... and hands over to the next track, opened cold in its turn.
        for (const std::shared_ptr<DecodeCache>& cache : track->caches)
            graph.retire(cache);
        track.reset();
        const StemSet next(first, kStems, pool);
        {
            AudioGraph::Batch batch(graph);
            graph.setGain(Voice::stemA, 0.0f);
            graph.scheduleStems(
                Voice::stemA, next.sources(), next.from(3 * kRate), 3, 3 * kRate, heardIn(0));
        }
        crossfade(graph, Voice::stemB, Voice::stemA, 2.0);
        graph.stop(Voice::stemB);
        graph.publish();
        test::waitWithEvents(1500);
        return end(graph, *output);
    }

    int64_t undecoded_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Changes, WithoutRealtimeServerTest,
    ::testing::Values(ChangeCase{"pulseaudio", Change::bridge, 0.85f},
        ChangeCase{"pulseaudio", Change::tempo, 1.07f},
        ChangeCase{"pulseaudio", Change::fileToStems, 0.9f}),
    caseName<ChangeCase>);

TEST_P(WithoutRealtimeServerTest, EveryChangeIsWholeAndOnlyWhatIsHeardIsCounted)
{
    const QString first = dir_.filePath(QStringLiteral("first.mp3"));
    const QString second = dir_.filePath(QStringLiteral("second.mp3"));
    ASSERT_TRUE(test::writeJoinedMp3(first, {{kHertz, kMp3Seconds, kRate, 2, 320}}));
    ASSERT_TRUE(test::writeJoinedMp3(second, {{kHertz * 1.5, kMp3Seconds, kRate, 2, 320}}));
    const float rate = GetParam().change == Change::tempo ? 0.93f : GetParam().rate;
    const float natural
        = std::max(naturalStep(first, rate, kStems), naturalStep(second, rate, kStems));
    const float bound = 2.0f * natural;
    // A track started from sources opened as it is pressed may wait for their first audio on a
    // busy machine, as a start does: a silence counted as such, not rendered undecoded. What a
    // queue written anew renders again never waits.
    const bool coldStart = GetParam().change == Change::fileToStems;
    int64_t dropouts = 0;
    const auto allowedHoles = [&] { return coldStart ? undecoded_ : 0; };
    const auto findFault
        = [&](const std::vector<float>& recorded) -> std::optional<test::FrameSpan> {
        const Heard found = measure(recorded, bound);
        if (found.steepestAt < 0 || dropouts < 0 || (undecoded_ > 0 && !coldStart))
            return test::FrameSpan{0, static_cast<int64_t>(recorded.size())};
        if (!found.steps.empty())
            return found.steps.front();
        if (static_cast<int64_t>(found.holes.size()) > allowedHoles())
            return found.holes.front();
        return std::nullopt;
    };
    std::string takes;
    const std::vector<float> heard = test::recordTakes(
        *server_, false, dir_.path(), [&](const QString&) { dropouts = play(first, second); },
        findFault, takes);
    SCOPED_TRACE(takes);
    ASSERT_GE(dropouts, 0) << "the output did not start or its queue did not grow";
    const Heard found = measure(heard, bound);
    ASSERT_GE(found.steepestAt, 0) << "nothing was heard";
    std::printf("largest step %.4f (%.2f times the material's %.4f) at frame %lld; %zu steps above "
                "the bound, %zu silences, %lld dropouts and %lld underruns counted\n",
        found.steepest, found.steepest / natural, natural, static_cast<long long>(found.steepestAt),
        found.steps.size(), found.holes.size(), static_cast<long long>(dropouts),
        static_cast<long long>(undecoded_));
    if (!coldStart) {
        EXPECT_EQ(undecoded_, 0) << "a queue written anew rendered audio before it was decoded";
    }
    EXPECT_TRUE(found.steps.empty()) << "an unfaded cut at frame " << found.steps.front().from;
    EXPECT_LE(static_cast<int64_t>(found.holes.size()), allowedHoles())
        << "a silence at frame " << found.holes.front().from;
    EXPECT_LE(dropouts, static_cast<int64_t>(found.steps.size() + found.holes.size()))
        << "the output counted a dropout that was not heard";
}

} // namespace
