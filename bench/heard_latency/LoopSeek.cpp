#include "heard_latency/LoopSeek.h"

#include "heard_latency/HeardChanges.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "playback/StemPlayer.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QProcess>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

namespace velvora::bench {

namespace {

constexpr int kRate = MonitorRecording::kRate;
constexpr double kSeconds = 24.0;
constexpr double kLevel = 0.1; // four stems of it sum to 0.4
constexpr double kToneHertz = 440.0;
constexpr double kLoopHertz = 1000.0; // a whole number of periods in the loop: it wraps smoothly
constexpr double kMarkFrom = 4.0; // the loop's tone, seconds of the track
constexpr double kMarkTo = 7.0;
constexpr int64_t kLoopFrames = kRate; // 1 s
constexpr double kLoopInto = 0.85; // where the seek lands, seconds into the loop
constexpr double kBehind = 8.0; // how far the voice plays past the loop's start before the seek
constexpr double kSettle = 0.5; // heard after the voice starts there, before the press
constexpr double kWatch = 1.0; // a hole is looked for this long after the press

void writeLoopTrack(const QString& path)
{
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double hertz = t >= kMarkFrom && t < kMarkTo ? kLoopHertz : kToneHertz;
        samples[2 * i] = samples[2 * i + 1]
            = static_cast<float>(kLevel * std::sin(2 * M_PI * hertz * t));
    }
    test::writeWav(path, samples, kRate);
}

// As the separation writes a stem: 44.1 kHz, bare MP3 frames without a tag or an Info header.
bool encodeStem(const QString& wav, const QString& mp3)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-nostdin"),
            QStringLiteral("-y"), QStringLiteral("-i"), QStringLiteral("file:") + wav,
            QStringLiteral("-ar"), QStringLiteral("44100"), QStringLiteral("-c:a"),
            QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("320k"),
            QStringLiteral("-compression_level"), QStringLiteral("2"),
            QStringLiteral("-write_xing"), QStringLiteral("0"), QStringLiteral("-id3v2_version"),
            QStringLiteral("0"), QStringLiteral("file:") + mp3});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
}

// The caches one seek plays from, made afresh: one for a file voice, four for a stem voice.
struct Sources {
    std::vector<std::shared_ptr<DecodeCache>> caches;

    Sources(AudioGraph& graph, const std::string& path, bool stems)
    {
        const int count = stems ? AudioGraph::kStemCount : 1;
        const auto registration
            = stems ? DecodeCache::Registration::withItsSet : DecodeCache::Registration::now;
        for (int i = 0; i < count; ++i)
            caches.push_back(std::make_shared<DecodeCache>(
                std::make_unique<AudioDecoder>(path, graph.sampleRate()), graph.decodePool(),
                DecodeCache::kDefaultSlots, std::function<void()>{}, registration));
        if (stems && graph.decodePool())
            graph.decodePool()->add(stemSources());
    }

    [[nodiscard]] AudioGraph::StemSources stemSources() const
    {
        AudioGraph::StemSources set{};
        for (std::size_t i = 0; i < set.size() && i < caches.size(); ++i)
            set[i] = caches[i].get();
        return set;
    }

    // Plays from `from` on `voice` at `startAt` (below 0: at once), in place of what it played.
    void schedule(AudioGraph& graph, AudioGraph::VoiceId voice, int64_t generation, int64_t from,
        int64_t startAt) const
    {
        const int64_t count = caches.front()->lengthFrames() - from;
        graph.stop(voice);
        if (AudioGraph::isStemVoice(voice))
            graph.scheduleStems(
                voice, stemSources(), {count, count, count, count}, generation, from, startAt);
        else
            graph.schedule(voice, caches.front().get(), generation, from, count, startAt);
    }

    void retire(AudioGraph& graph)
    {
        for (auto& cache : caches)
            graph.retire(std::move(cache));
        caches.clear();
    }
};

struct Troubles {
    int64_t underruns = 0;
    int64_t dropouts = 0;
};
Troubles troubles(const Player& player)
{
    return {player.graph.underruns(), player.device ? player.device->dropouts() : 0};
}

// Where the voice plays before the seek: on from kBehind past the loop's start, or in a loop of
// the same length there, entered at its start (as a loop is started) or kLoopInto into it (as a
// seek into a loop enters it).
enum class Before { playing, loopFromItsStart, loopEnteredPartWay };

// One seek into the loop from where `playedBefore` says; false when a condition did not come.
bool seekOnce(Session& session, Player& player, const std::string& path, bool stems,
    Before playedBefore, int64_t loopStart, int64_t& generation, bool verbose, LoopSeeks& into)
{
    const bool fromLoop = playedBefore != Before::playing;
    AudioGraph& graph = player.graph;
    const AudioGraph::VoiceId voice
        = stems ? AudioGraph::VoiceId::stemA : AudioGraph::VoiceId::single;
    MonitorRecording& recording = session.recording();
    Sources sources(graph, path, stems);
    const auto done = [&](bool measured) {
        {
            AudioGraph::Batch batch(graph);
            graph.stop(voice);
        }
        sources.retire(graph);
        return session.waitForSilence(0.2) && measured;
    };
    if (!session.waitForSilence(0.2))
        return done(false);
    {
        AudioGraph::Batch batch(graph);
        const int64_t from = loopStart + std::lround(kBehind * kRate);
        const int64_t partWay
            = playedBefore == Before::loopEnteredPartWay ? std::lround(kLoopInto * kRate) : 0;
        sources.schedule(graph, voice, ++generation, from + partWay, -1);
        if (fromLoop)
            graph.setLoop(voice, from, kLoopFrames);
    }
    SoundWatch sound(recording.frames(), MonitorRecording::kSilence);
    const std::optional<int64_t> first = session.waitFor(sound, kWaitLimit);
    if (!first || !session.waitForFrame(*first + std::lround(kSettle * kRate)))
        return done(false);

    const Troubles before = troubles(player);
    const auto press = session.request([&] {
        AudioGraph::Batch batch(graph);
        // As the players seek: a file at once, stems a lead past what is heard.
        const int64_t startAt = stems
            ? graph.heardDeviceFrame() + std::llround(StemPlayer::kSeekLead * graph.sampleRate())
            : -1;
        sources.schedule(
            graph, voice, ++generation, loopStart + std::lround(kLoopInto * kRate), startAt);
        graph.setLoop(voice, loopStart, kLoopFrames);
    });
    const double level = toneLevel(recording, press.frame - kToneWindow / 2, kToneHertz, false);
    ToneWatch watch(press.frame, kLoopHertz, level / 2, true, false);
    const std::optional<double> heard = session.waitFor(watch, kWaitLimit);
    const int64_t end = press.frame + std::lround(kWatch * kRate);
    if (!heard || level < kLevel / 4 || !session.waitForFrame(end))
        return done(false);
    into.heard.push_back(session.heardAfter(*heard, press));
    into.silence.push_back(longestSilence(recording, press.frame, end));
    if (verbose) {
        const Troubles after = troubles(player);
        std::fprintf(stderr,
            "  loop seek (%s%s): heard %.3f s, silence %.4f s (underruns +%lld, "
            "dropouts +%lld)\n",
            stems ? "stems" : "file",
            playedBefore == Before::loopFromItsStart         ? ", from a loop"
                : playedBefore == Before::loopEnteredPartWay ? ", from a loop entered part way"
                                                             : "",
            into.heard.back(), into.silence.back(),
            static_cast<long long>(after.underruns - before.underruns),
            static_cast<long long>(after.dropouts - before.dropouts));
    }
    return done(true);
}

} // namespace

bool measureLoopSeeks(
    Session& session, const QString& folder, int seeks, bool verbose, LoopSeeks& into)
{
    const QString wav = QDir(folder).filePath(QStringLiteral("loop.wav"));
    const QString mp3 = QDir(folder).filePath(QStringLiteral("loop.mp3"));
    writeLoopTrack(wav);
    if (!encodeStem(wav, mp3)) {
        std::printf("  loop seeks: the ffmpeg command could not encode the stem\n");
        return false;
    }
    Player player;
    if (!session.waitUntil([&] { return player.deviceRuns; }, kWaitLimit))
        return false;
    int64_t generation = 1000;
    for (const bool stems : {false, true}) {
        const std::string path = (stems ? mp3 : wav).toStdString();
        for (int seek = 0; seek < seeks; ++seek) {
            // The chunks fall differently each time; the loop stays inside the region's tone,
            // clear of where an MP3 encoder's delay moves its edges.
            const int64_t loopStart = std::lround((kMarkFrom + 0.2) * kRate) + seek * 4001 % kRate;
            const Before playedBefore = seek % 2 == 0 ? Before::playing
                : seek % 4 == 1                       ? Before::loopFromItsStart
                                                      : Before::loopEnteredPartWay;
            if (!seekOnce(session, player, path, stems, playedBefore, loopStart, generation,
                    verbose, into)) {
                ++into.failures;
                std::printf("  loop seek %d (%s): a condition did not come within %.0f s\n",
                    seek + 1, stems ? "stems" : "file", kWaitLimit);
            }
        }
    }
    return true;
}

} // namespace velvora::bench
