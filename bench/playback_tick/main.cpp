// The playback coordinator's costs while a stem track plays, measured in one run:
//   (a) the main-thread cost of one position tick (the 0.1 s of scheduler steps that include it),
//       against the same 0.1 s with nothing loaded, where the tick returns at once;
//   (b) blocks of 512 frames from play(track:) to the first audible sample, for a file and for a
//       four-stem set, against the start lead of each engine plus one block.
#include "core/Database.h"
#include "core/TrackRepository.h"
#include "platform/audio/OfflineOutput.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystemVolume.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace velvora;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

struct Rig {
    test::VirtualClock clock;
    AudioGraph graph{AudioGraph::Config{kRate, kBlock, StretcherEngine::shortWindow, false}};
    OfflineOutput output{graph};
    ParameterAutomation automation{clock};
    test::FakeSystemVolume volume{0.5f};
    Database database;
    TrackRepository repository{database};
    PlaybackCoordinator coordinator{graph, clock, automation, volume, &repository};

    Rig()
    {
        coordinator.setBackgroundRunner([](const std::function<void()>&) {});
        // Files open at once; the blocks count from the step at which the opened track starts.
        coordinator.setFileOpenRunner([](const std::function<void()>& job) { job(); });
        clock.runPending();
    }
};

Track makeTrack(const QTemporaryDir& dir, const QString& title, double seconds)
{
    Track track;
    track.id = QUuid::createUuid();
    track.fileHash = title;
    track.title = title;
    track.duration = seconds;
    track.bpm = 120;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTimeUtc();
    const QString path = dir.filePath(title + QStringLiteral(".wav"));
    test::writeWav(path, test::sineStereo(440, seconds, kRate), kRate);
    track.sourcePath = Location::fromLocalFile(path);
    return track;
}

Stems writeStems(const QTemporaryDir& dir, const Track& track, double seconds)
{
    Stems stems;
    stems.trackId = track.id;
    stems.modelVersion = QStringLiteral("htdemucs");
    Location* files[] = {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
    for (int i = 0; i < 4; ++i) {
        const QString path
            = dir.filePath(track.title + QString::number(i) + QStringLiteral(".wav"));
        test::writeWav(path, test::sineStereo(110.0 * (i + 1), seconds, kRate, 0.2f), kRate);
        *files[i] = Location::fromLocalFile(path);
    }
    return stems;
}

// Blocks rendered until a sample above the noise floor comes out.
int blocksToFirstSound(Rig& rig, const Track& track)
{
    rig.coordinator.play(track);
    rig.clock.runPending();
    std::vector<float> block(static_cast<std::size_t>(kBlock) * 2);
    for (int blocks = 1; blocks <= 400; ++blocks) {
        rig.output.render(block.data(), kBlock);
        if (std::any_of(block.begin(), block.end(), [](float s) { return std::fabs(s) > 1e-4f; }))
            return blocks;
    }
    return -1;
}

// Mean main-thread milliseconds of one 0.1 s step of the clock (the tick and whatever else falls
// due), over `ticks` steps, rendering the audio between steps outside the measurement.
double tickMilliseconds(Rig& rig, int ticks)
{
    double total = 0;
    for (int i = 0; i < ticks; ++i) {
        (void)rig.output.render(std::llround(PlaybackCoordinator::tickInterval * kRate));
        const auto start = std::chrono::steady_clock::now();
        rig.clock.advance(PlaybackCoordinator::tickInterval);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
    }
    return total / ticks;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    constexpr double kSeconds = 60;
    constexpr int kTicks = 300;

    double idle = 0;
    {
        Rig rig;
        idle = tickMilliseconds(rig, kTicks);
    }

    Rig rig;
    Track stemTrack = rig.repository.save(makeTrack(dir, QStringLiteral("stems"), kSeconds));
    rig.repository.saveStems(writeStems(dir, stemTrack, kSeconds));
    const Track fileTrack = makeTrack(dir, QStringLiteral("file"), kSeconds);

    const int fileBlocks = blocksToFirstSound(rig, fileTrack);
    const int stemBlocks = blocksToFirstSound(rig, stemTrack);
    if (!rig.coordinator.usingStems())
        std::printf("warning: the stem track did not play as stems\n");
    const double tick = tickMilliseconds(rig, kTicks);

    const int fileGoal = 1;
    const int stemGoal = static_cast<int>(std::ceil(StemPlayer::kPlayLead * kRate / kBlock)) + 1;
    std::printf("tick stems = %.4f ms, tick idle = %.4f ms (goal < 0.2 ms)\n", tick, idle);
    std::printf("first sound file = %d blocks (goal <= %d), stems = %d blocks (goal <= %d)\n",
        fileBlocks, fileGoal, stemBlocks, stemGoal);
    std::printf("ratio tick_vs_idle = %.3f\n", tick / std::max(idle, 1e-6));
    std::printf("ratio tick_vs_goal = %.3f\n", tick / 0.2);
    std::printf("ratio first_sound_file_vs_goal = %.3f\n",
        fileBlocks < 0 ? -1.0 : static_cast<double>(fileBlocks) / fileGoal);
    std::printf("ratio first_sound_stems_vs_goal = %.3f\n",
        stemBlocks < 0 ? -1.0 : static_cast<double>(stemBlocks) / stemGoal);
    return 0;
}
