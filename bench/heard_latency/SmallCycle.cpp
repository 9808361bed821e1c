#include "heard_latency/SmallCycle.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/SteadyClock.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace velvora::bench {

namespace {

constexpr int kRate = 48000;
constexpr float kSilence = 1e-3f; // the tone's samples near its zero crossings stay above
constexpr double kGapSeconds = 0.005;
constexpr double kWaitLimit = 20.0; // seconds beyond the tone's own length
constexpr double kRecorderLoss = 1.0; // seconds of the tone the recorder may miss

struct Heard {
    double soundSeconds = 0.0; // from the first to the last sound
    int gaps = 0;
    double longestGap = 0.0; // seconds
};

// Silences of kGapSeconds or more between the first and the last sound. A 440 Hz tone at 0.5 is
// below kSilence for less than a sample at each crossing.
Heard measureGaps(const std::vector<float>& left)
{
    Heard heard;
    std::size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < kSilence)
        ++first;
    std::size_t last = left.size();
    while (last > first && std::abs(left[last - 1]) < kSilence)
        --last;
    heard.soundSeconds = static_cast<double>(last - first) / kRate;
    const auto needed = static_cast<std::size_t>(kGapSeconds * kRate);
    std::size_t quiet = 0;
    for (std::size_t i = first; i < last; ++i) {
        if (std::abs(left[i]) < kSilence) {
            ++quiet;
            continue;
        }
        if (quiet >= needed)
            ++heard.gaps;
        heard.longestGap = std::max(heard.longestGap, static_cast<double>(quiet) / kRate);
        quiet = 0;
    }
    return heard;
}

// Waits with the events handled until the recording has held about `seconds` of sound and then a
// fifth of a second of silence, or the limit has passed. The recorder itself misses cycles on a
// busy machine (they are left out of the recording, not recorded as silence), so the tone may
// come out a little shorter than it is.
bool waitForWholeTone(const QString& recording, double seconds)
{
    const double until = steadySeconds() + seconds + kWaitLimit;
    while (steadySeconds() < until) {
        test::waitWithEvents(200);
        const std::vector<float> left = test::recordedLeft(recording);
        std::size_t last = left.size();
        while (last > 0 && std::abs(left[last - 1]) < kSilence)
            --last;
        const std::size_t first = test::firstAbove(left, kSilence);
        if (last > first && static_cast<double>(last - first) / kRate >= seconds - kRecorderLoss
            && left.size() - last > kRate / 5)
            return true;
    }
    return false;
}

struct Played {
    bool measured = false; // the tone was heard from its start to its end in time
    Heard heard;
    long long counted = -1; // the output's own dropout count; -1 for the reference
};

Played playProgram(const test::PrivateSoundServer& server, const QString& folder,
    const QString& tone, const SmallCycle& conditions)
{
    Played played;
    const QString recording = folder + QStringLiteral("/program.raw");
    const auto recorder = server.recordMonitor(recording);
    if (!recorder->started())
        return played;
    test::waitWithEvents(500);
    AudioGraph graph(AudioGraph::Config{});
    auto source = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(tone.toStdString(), kRate), graph.decodePool());
    PipeWireOutput output(graph);
    if (!output.start()) {
        std::printf(
            "pipewire small cycle: the output does not start: %s\n", output.lastError().c_str());
        return played;
    }
    // As the program does, the track is scheduled once its start is decoded: a busy machine may
    // take a while, and a start not decoded in time would be heard as silence, not as a gap.
    for (int i = 0; i < 100 && !source->isResident(0, kRate); ++i)
        test::waitWithEvents(50);
    using Voice = AudioGraph::VoiceId;
    graph.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
    graph.publish();
    if (conditions.pauseSeconds > 0) {
        test::waitWithEvents(static_cast<int>(conditions.seconds * 500));
        graph.pause(Voice::single);
        graph.publish();
        test::waitWithEvents(static_cast<int>(conditions.pauseSeconds * 1000));
        graph.resume(Voice::single);
        graph.publish();
    }
    played.measured = waitForWholeTone(recording, conditions.seconds);
    output.stop();
    recorder->end(SIGINT);
    played.counted = output.dropouts();
    std::vector<float> left = test::recordedLeft(recording);
    if (conditions.pauseSeconds > 0) {
        // The pause itself is no gap: what comes before it and what after it are measured apart.
        const std::size_t first = test::firstAbove(left, kSilence);
        std::size_t pause = first;
        std::size_t quiet = 0;
        for (std::size_t i = first; i < left.size() && pause == first; ++i) {
            quiet = std::abs(left[i]) < kSilence ? quiet + 1 : 0;
            if (static_cast<double>(quiet) / kRate > conditions.pauseSeconds / 2)
                pause = i;
        }
        const Heard before
            = measureGaps(std::vector<float>(left.begin(), left.begin() + std::ptrdiff_t(pause)));
        const Heard after
            = measureGaps(std::vector<float>(left.begin() + std::ptrdiff_t(pause), left.end()));
        played.heard.gaps = before.gaps + after.gaps;
        played.heard.longestGap = std::max(before.longestGap, after.longestGap);
        played.heard.soundSeconds = before.soundSeconds + after.soundSeconds;
        return played;
    }
    played.heard = measureGaps(left);
    return played;
}

Played playReference(const test::PrivateSoundServer& server, const QString& folder,
    const QString& tone, const SmallCycle& conditions)
{
    Played played;
    const QString recording = folder + QStringLiteral("/reference.raw");
    const auto recorder = server.recordMonitor(recording);
    if (!recorder->started())
        return played;
    test::waitWithEvents(500);
    test::ChildProcess player(
        QStringLiteral("pw-play"), {tone}, server.environment(), QString(), false);
    if (!player.started())
        return played;
    played.measured = waitForWholeTone(recording, conditions.seconds);
    player.end(SIGTERM);
    recorder->end(SIGINT);
    played.heard = measureGaps(test::recordedLeft(recording));
    return played;
}

void print(const char* who, const Played& played, const SmallCycle& conditions)
{
    std::printf("pipewire %s: %d silences of %.0f ms or more in %.1f s of tone at a %d-frame "
                "cycle, the longest %.1f ms",
        who, played.heard.gaps, 1000 * kGapSeconds, played.heard.soundSeconds, conditions.quantum,
        1000 * played.heard.longestGap);
    if (played.counted >= 0)
        std::printf(", %lld counted by the output", played.counted);
    std::printf("%s\n", played.measured ? "" : " (the tone was not heard whole in time)");
}

} // namespace

bool measureSmallCycle(const SmallCycle& conditions)
{
    QTemporaryDir folder;
    test::ServerVariables keep;
    test::PrivateSoundServer server(QStringLiteral("pipewire"), folder.path());
    if (!server.error().isEmpty()) {
        std::printf("pipewire small cycle: %s: %s\n", server.missing() ? "skipped" : "not measured",
            qPrintable(server.error()));
        return server.missing();
    }
    server.adoptInCurrentProcess();
    const QString tone = folder.filePath(QStringLiteral("tone.wav"));
    test::writeWav(tone, test::sineStereo(440, conditions.seconds, kRate), kRate);
    // The other program: a recorder that asks for the short cycle, as a call does, and holds the
    // server at it for as long as it runs.
    test::ChildProcess other(QStringLiteral("pw-record"),
        {QStringLiteral("--latency"), QString::number(conditions.quantum), QStringLiteral("--rate"),
            QString::number(kRate), QStringLiteral("-")},
        server.environment(), QString(), false);
    if (!other.started()) {
        std::printf("pipewire small cycle: not measured: pw-record is missing\n");
        return false;
    }
    test::waitWithEvents(500);
    if (conditions.verbose)
        std::fprintf(stderr, "small cycle: reference\n");
    const Played reference = playReference(server, folder.path(), tone, conditions);
    if (conditions.verbose)
        std::fprintf(stderr, "small cycle: program\n");
    const Played program = playProgram(server, folder.path(), tone, conditions);

    print("reference (pw-play)", reference, conditions);
    print("program", program, conditions);
    // A tone heard shorter than it is still shows its gaps; the line above says so.
    if (program.heard.soundSeconds > 0)
        std::printf("ratio pipewire_small_cycle_gaps = %d\n", program.heard.gaps);
    if (reference.heard.soundSeconds > 0)
        std::printf("reference pipewire_small_cycle_gaps = %d\n", reference.heard.gaps);
    const bool inGoal = program.measured && program.heard.gaps == 0;
    std::printf("pipewire small_cycle_gaps = %d (goal 0: %s)\n", program.heard.gaps,
        inGoal ? "met" : "missed");
    return inGoal;
}

} // namespace velvora::bench
