#pragma once

// A playback coordinator on an offline audio graph that renders as the virtual clock moves, over a
// library database in a private data folder, with a fake system volume and waveform scans that
// wait until the test runs them. Header-only: velvora_test_support does not link playback.

#include "platform/audio/OfflineOutput.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystemVolume.h"
#include "support/LibraryDatabaseFixture.h"
#include "support/VirtualClock.h"

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

namespace velvora {

class PlaybackCoordinatorTest : public test::LibraryDatabaseFixture {
protected:
    static constexpr int kRate = 48000;

    void SetUp() override
    {
        LibraryDatabaseFixture::SetUp();
        clock.setRenderHook([this](double from, double to) {
            const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
            if (frames <= 0)
                return;
            std::vector<float> block = output.render(frames);
            if (recording) {
                for (std::size_t i = 0; i < block.size(); i += 2)
                    recorded.push_back(block[i]);
            }
        });
        capturedLog().clear();
        previousHandler_ = qInstallMessageHandler(&capture);
    }

    void TearDown() override
    {
        coordinator.reset();
        qInstallMessageHandler(previousHandler_);
    }

    // Builds the coordinator (with or without the repository) and lets the volume reading land.
    PlaybackCoordinator& start(bool withRepository = true)
    {
        coordinator = std::make_unique<PlaybackCoordinator>(
            graph, clock, automation, volume, withRepository ? repository.get() : nullptr);
        coordinator->setBackgroundRunner(
            [this](std::function<void()> job) { backgroundJobs.push_back(std::move(job)); });
        // Audio files (a track's file, its stems) open at once, on the test's thread; what they
        // were opened for goes on at the clock's next step, as it would once a worker's result
        // reached the main thread. So a track asked to play sounds from the next step on:
        // clock.runPending() waits for it.
        coordinator->setFileOpenRunner([](std::function<void()> job) { job(); });
        coordinator->onWantStems = [this](const Track& track) { wantedStems << track.title; };
        coordinator->onRunFinished = [this] { ++runsFinished; };
        coordinator->onApproachingEnd = [this] { ++approachingEnds; };
        clock.runPending();
        return *coordinator;
    }

    QString writeTone(const QString& name, double seconds, double hertz = 440)
    {
        const QString path = home.filePath(name);
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(hertz, seconds, kRate), kRate));
        return path;
    }

    Track fileTrack(const QString& title, double seconds, std::optional<double> bpm = std::nullopt)
    {
        Track track = makeTrack(title, QString());
        track.sourcePath = Location::fromLocalFile(writeTone(title + ".wav", seconds));
        track.duration = seconds;
        track.bpm = bpm;
        return track;
    }

    // Stores the track with four stem files; `missing` names a stem whose file is then deleted.
    Track stemTrack(const QString& title, double seconds, const QString& missing = QString())
    {
        Track track = fileTrack(title, seconds);
        track.fileHash = title;
        track = repository->save(track);
        Stems stems;
        stems.trackId = track.id;
        stems.modelVersion = QStringLiteral("htdemucs");
        Location* files[] = {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
        const char* names[] = {"drums", "bass", "vocals", "other"};
        for (int i = 0; i < 4; ++i) {
            const QString name
                = title + u'-' + QString::fromLatin1(names[i]) + QStringLiteral(".wav");
            *files[i] = Location::fromLocalFile(writeTone(name, seconds, 220.0 * (i + 1)));
            if (missing == QLatin1String(names[i]))
                QFile::remove(files[i]->localPath());
        }
        repository->saveStems(stems);
        return track;
    }

    // A file track of one tone; at another rate than the graph's it is written as a mono file, so
    // that long tracks stay small on disk.
    Track toneFileTrack(const QString& title, double seconds, double hertz, int fileRate = kRate)
    {
        Track track = makeTrack(title, QString());
        if (fileRate == kRate) {
            track.sourcePath = Location::fromLocalFile(writeTone(title + ".wav", seconds, hertz));
        } else {
            const QString path = home.filePath(title + QStringLiteral(".wav"));
            EXPECT_TRUE(test::writeWav(
                path, test::leftChannel(test::sineStereo(hertz, seconds, fileRate)), fileRate, 1));
            track.sourcePath = Location::fromLocalFile(path);
        }
        track.duration = seconds;
        return track;
    }

    // A stem track whose four stems are tones of the given frequencies (drums, bass, vocals,
    // other), written as mono files at `fileRate` so that long tracks stay small on disk.
    Track toneStemTrack(const QString& title, double seconds, const std::array<double, 4>& hertz,
        int fileRate = 8000)
    {
        Track track = makeTrack(title, QString());
        track.sourcePath = Location::fromLocalFile(home.filePath(title + QStringLiteral(".wav")));
        EXPECT_TRUE(test::writeWav(track.sourcePath.localPath(),
            test::leftChannel(test::sineStereo(hertz[3], seconds, fileRate)), fileRate, 1));
        track.duration = seconds;
        track.fileHash = title;
        track = repository->save(track);
        repository->saveStems(toneStems(track, seconds, hertz, fileRate));
        return track;
    }

    // Writes the four stem files of a stored track (see toneStemTrack) without storing them.
    Stems toneStems(
        const Track& track, double seconds, const std::array<double, 4>& hertz, int fileRate = 8000)
    {
        Stems stems;
        stems.trackId = track.id;
        stems.modelVersion = QStringLiteral("htdemucs");
        Location* files[] = {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
        for (int i = 0; i < 4; ++i) {
            const QString path
                = home.filePath(track.title + u'-' + QString::number(i) + QStringLiteral(".wav"));
            EXPECT_TRUE(test::writeWav(path,
                test::leftChannel(test::sineStereo(
                    hertz[static_cast<std::size_t>(i)], seconds, fileRate, i == 3 ? 0.5f : 0.25f)),
                fileRate, 1));
            *files[i] = Location::fromLocalFile(path);
        }
        return stems;
    }

    // A stored track (see toneStemTrack) whose stems are as the separation writes them: LAME's
    // bare MP3 frames at 44.1 kHz, whose decode holds LAME's delay before the song and its padding
    // after it.
    Track separatedStemTrack(
        const QString& title, double seconds, const std::array<double, 4>& hertz)
    {
        Track track = toneStemTrack(title, seconds, hertz, 44100);
        Stems stems = toneStems(track, seconds, hertz, 44100);
        for (Location* file :
            {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL}) {
            const QString wav = file->localPath();
            const QString mp3 = wav.chopped(4) + QStringLiteral(".mp3");
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                {"-loglevel", "error", "-nostdin", "-y", "-i", wav, "-ac", "2", "-c:a",
                    "libmp3lame", "-b:a", "320k", "-compression_level", "2", "-write_xing", "0",
                    "-id3v2_version", "0", mp3});
            EXPECT_TRUE(ffmpeg.waitForFinished(60000));
            EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
            *file = Location::fromLocalFile(mp3);
        }
        repository->saveStems(stems);
        return track;
    }

    void changeProfile(const std::function<void(CrossfadeProfile&)>& change)
    {
        CrossfadeProfile profile = coordinator->profile();
        change(profile);
        coordinator->setProfile(profile);
    }

    // The recorded left channel between two clock times (recording started at recordedFrom).
    [[nodiscard]] std::vector<float> recordedBetween(double from, double to) const
    {
        const auto at = [&](double t) {
            return static_cast<std::size_t>(std::clamp(std::llround((t - recordedFrom) * kRate),
                0LL, static_cast<long long>(recorded.size())));
        };
        return {recorded.begin() + static_cast<std::ptrdiff_t>(at(from)),
            recorded.begin() + static_cast<std::ptrdiff_t>(at(to))};
    }
    [[nodiscard]] double recordedRms(double from, double to) const
    {
        const std::vector<float> part = recordedBetween(from, to);
        return test::rms(part, 0, part.size());
    }
    void startRecording()
    {
        recorded.clear();
        recordedFrom = clock.now();
        recording = true;
    }

    // Amplitude of one frequency in a stretch of mono audio (Goertzel); a full-scale sine gives 1.
    static double toneLevel(const std::vector<float>& mono, double hertz, int rate = kRate)
    {
        if (mono.empty())
            return 0.0;
        const double w = 2.0 * M_PI * hertz / rate;
        const double coefficient = 2.0 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (float x : mono) {
            const double s0 = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(mono.size());
    }
    [[nodiscard]] double recordedTone(double from, double to, double hertz) const
    {
        return toneLevel(recordedBetween(from, to), hertz);
    }

    // Runs the waveform scans handed out so far, in the given order, and delivers their results.
    void runBackgroundJob(std::size_t index)
    {
        backgroundJobs.at(index)();
        clock.runPending();
    }

    // Audio files are opened only when the test runs the jobs (runOpenJobs), as a busy worker
    // would leave them.
    void holdBackOpening()
    {
        coordinator->setFileOpenRunner(
            [this](std::function<void()> job) { openJobs.push_back(std::move(job)); });
    }
    // Opens what was asked for so far and delivers it to the coordinator (with the closing of
    // what it did not take).
    void runOpenJobs()
    {
        do {
            while (!openJobs.empty()) {
                const std::function<void()> job = std::move(openJobs.front());
                openJobs.pop_front();
                job();
                ++openJobsRun;
            }
            clock.runPending();
        } while (!openJobs.empty());
    }

    // Until the first tick at or after the given time.
    void advanceTo(double seconds) { clock.advanceTo(seconds); }

    // Private state that the transitions of later steps own.
    void setHoldingAmbient(bool value)
    {
        setPhase(value ? TransitionPhase(phase::Holding{}) : TransitionPhase(phase::None{}));
    }
    void setTransitioning(bool value)
    {
        setPhase(value ? TransitionPhase(phase::LoopCrossfade{}) : TransitionPhase(phase::None{}));
    }
    void setBridgeMainEnded(bool value)
    {
        setPhase(value ? TransitionPhase(phase::BridgeAlone{}) : TransitionPhase(phase::None{}));
    }
    void setPhase(TransitionPhase next) { coordinator->enterPhase(std::move(next)); }
    [[nodiscard]] std::optional<double> requestedCrossfade() const
    {
        return coordinator->crossfadeArming_.requestedLength;
    }
    [[nodiscard]] bool endHandled() const { return coordinator->trackEnd_.handled; }
    [[nodiscard]] bool volumeCrossfading() const { return coordinator->volumeCrossfading(); }
    [[nodiscard]] bool transitioning() const { return coordinator->transitioning(); }
    // Waiting for stem files that a worker opens.
    [[nodiscard]] bool openingStems() const
    {
        const TransitionPhase& now = coordinator->transition_;
        return std::holds_alternative<phase::OpeningVolumeIncoming>(now)
            || std::holds_alternative<phase::OpeningBridgeBed>(now)
            || std::holds_alternative<phase::OpeningHoldBed>(now)
            || std::holds_alternative<phase::OpeningIncoming>(now);
    }
    // Which of the transition phases the coordinator is in (its index in TransitionPhase).
    [[nodiscard]] std::size_t phaseIndex() const { return coordinator->transition_.index(); }
    // A track asked to play waits for its files.
    [[nodiscard]] bool openingTrack() const
    {
        return std::holds_alternative<phase::OpeningTrack>(coordinator->transition_);
    }
    [[nodiscard]] bool bridgeMainEnded() const
    {
        return std::holds_alternative<phase::BridgeAlone>(coordinator->transition_);
    }
    [[nodiscard]] bool holdAtEnd() const
    {
        const auto* holding = std::get_if<phase::Holding>(&coordinator->transition_);
        return holding && holding->hold.atEnd;
    }
    [[nodiscard]] std::optional<TransitionKind> nextTransitionKind() const
    {
        return coordinator->nextTransitionKind();
    }
    [[nodiscard]] PlaybackCoordinator::Region ambientRegion() const
    {
        return coordinator->ambientRegion();
    }
    // Starts the bridge and lets its bed's files open.
    bool startBridge()
    {
        const bool started = coordinator->startAmbientBridge();
        clock.runPending();
        return started;
    }
    [[nodiscard]] bool hasBedToken() const { return coordinator->bed_.token.has_value(); }
    void setLastAmbient(const Stems& stems, PlaybackCoordinator::Region region)
    {
        coordinator->lastAmbientStems_ = stems;
        coordinator->lastAmbientRegion_ = region;
    }
    void reportFileEnd() { coordinator->handleSingleEngineFinished(); }
    void reportStemEnd() { coordinator->handleStemPlayerFinished(); }

    static QStringList& capturedLog()
    {
        static QStringList lines;
        return lines;
    }

    test::VirtualClock clock;
    AudioGraph graph{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output{graph};
    ParameterAutomation automation{clock};
    test::FakeSystemVolume volume;
    std::unique_ptr<PlaybackCoordinator> coordinator;
    std::deque<std::function<void()>> backgroundJobs;
    std::deque<std::function<void()>> openJobs;
    int openJobsRun = 0;
    QStringList wantedStems;
    int runsFinished = 0;
    int approachingEnds = 0;
    bool recording = false;
    double recordedFrom = 0;
    std::vector<float> recorded; // left channel

private:
    static void capture(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        capturedLog() << message;
    }

    QtMessageHandler previousHandler_ = nullptr;
};

} // namespace velvora
