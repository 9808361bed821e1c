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
#include <QStringList>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>

namespace velvora {

class PlaybackCoordinatorTest : public test::LibraryDatabaseFixture {
protected:
    static constexpr int kRate = 48000;

    void SetUp() override
    {
        LibraryDatabaseFixture::SetUp();
        clock.setRenderHook([this](double from, double to) {
            const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
            if (frames > 0)
                (void)output.render(frames);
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
            const QString name = title + u'-' + QString::fromLatin1(names[i]) + QStringLiteral(".wav");
            *files[i] = Location::fromLocalFile(writeTone(name, seconds, 220.0 * (i + 1)));
            if (missing == QLatin1String(names[i]))
                QFile::remove(files[i]->localPath());
        }
        repository->saveStems(stems);
        return track;
    }

    // Runs the waveform scans handed out so far, in the given order, and delivers their results.
    void runBackgroundJob(std::size_t index)
    {
        backgroundJobs.at(index)();
        clock.runPending();
    }

    // Until the first tick at or after the given time.
    void advanceTo(double seconds) { clock.advanceTo(seconds); }

    // Private state that the transitions of later steps own.
    void setHoldingAmbient(bool value) { coordinator->holdingAmbient_ = value; }
    void setTransitioning(bool value) { coordinator->transitioning_ = value; }
    void setBridgeMainEnded(bool value) { coordinator->bridgeMainEnded_ = value; }
    [[nodiscard]] std::optional<double> requestedCrossfade() const
    {
        return coordinator->requestedCrossfadeLength_;
    }
    [[nodiscard]] bool endHandled() const { return coordinator->endHandled_; }
    void reportFileEnd() { coordinator->handleSingleEngineFinished(); }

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
    QStringList wantedStems;
    int runsFinished = 0;
    int approachingEnds = 0;

private:
    static void capture(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        capturedLog() << message;
    }

    QtMessageHandler previousHandler_ = nullptr;
};

} // namespace velvora
