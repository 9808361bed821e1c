#include "app/RootModel.h"

#include "applemusic/AppleMusicController.h"
#include "core/Database.h"
#include "core/DebugLog.h"
#include "core/MainThreadWatchdog.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "library/LibraryManager.h"
#include "library/MusicApp.h"
#include "library/StandardLibraryBackend.h"
#include "library/iTunesLibraryAdapter.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/audio/NullOutput.h"
#include "platform/musicservice/SimulatedMusicService.h"
#include "platform/musicservice/UnavailableMusicService.h"
#include "platform/sched/QtScheduler.h"
#include "platform/system/PactlSystemVolume.h"
#include "platform/system/UnavailableScriptRunner.h"
#include "platform/system/Updater.h"
#include "playback/MixSequencer.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "processing/StandardProcessingServices.h"
#include "ui/shell/UICommands.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QtGlobal>

namespace velvora {

const QString RootModel::databaseFatalMessage
    = QStringLiteral("Datenbank konnte nicht initialisiert werden.");

namespace {

Scheduler& chooseScheduler(Scheduler* given)
{
    return given ? *given : QtScheduler::shared();
}

std::unique_ptr<MusicService> makeMusicService(Platform::AppleMusic kind, Scheduler& scheduler)
{
    if (kind == Platform::AppleMusic::simulated) {
        try {
            return std::make_unique<SimulatedMusicService>(
                scheduler, QStringLiteral(":/velvora/simulated-catalogue.json"));
        } catch (const SimulatedMusicService::CatalogueError& error) {
            DebugLog::shared().log(QString::fromStdString(error.what()));
        }
    }
    return std::make_unique<UnavailableMusicService>(scheduler);
}

// The sound device's way as the debug log names it.
QString wayName(const std::string& device)
{
    if (device == "pipewire")
        return QStringLiteral("PipeWire");
    if (device == "pulseaudio")
        return QStringLiteral("PulseAudio");
    if (device == "portaudio")
        return QStringLiteral("PortAudio");
    return QString::fromStdString(device);
}

// Runs `work` once the future has finished, on the main thread, unless `context` is gone.
template <typename T, typename Work>
void whenFinished(const QFuture<T>& future, QObject* context, Work work)
{
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcher<T>::finished, context, [watcher, work] {
        watcher->deleteLater();
        work();
    });
    watcher->setFuture(future);
}

} // namespace

RootModel::RootModel(Platform platform, QObject* parent)
    : QObject(parent)
    , scheduler_(chooseScheduler(platform.scheduler))
    , steps_(scheduler_)
{
    graph_ = std::make_unique<AudioGraph>(AudioGraph::Config{});
    openOutput(platform);
    // FFmpeg's first use would hold up the first track that opens, four times over for stems;
    // a worker pays it now, while nobody waits (the destructor waits for the pool).
    QThreadPool::globalInstance()->start(
        [rate = graph_->sampleRate()] { AudioDecoder::prepareFirstUse(rate); });
    automation_ = std::make_unique<ParameterAutomation>(scheduler_);
    systemVolume_ = platform.systemVolume ? std::move(platform.systemVolume)
                                          : PactlSystemVolume::createDefault();
    musicService_ = platform.musicService ? std::move(platform.musicService)
                                          : makeMusicService(platform.appleMusic, scheduler_);
    scriptRunner_ = platform.scriptRunner ? std::move(platform.scriptRunner)
                                          : std::make_unique<UnavailableScriptRunner>();
    updater_ = platform.updater ? std::move(platform.updater) : std::make_unique<NeverUpdater>();

    // 1 to 10: the services, each from what the steps before it built.
    ui_ = std::make_unique<UICommands>();
    openDatabase(platform.openDatabase);
    trackRepository_ = std::make_unique<TrackRepository>(*database_);
    libraryManager_ = std::make_unique<LibraryManager>(iTunesLibraryAdapter(), *trackRepository_);
    musicApp_ = std::make_unique<MusicApp>(*scriptRunner_);
    libraryBackend_ = std::make_unique<StandardLibraryBackend>(*libraryManager_, *musicApp_);
    pythonEnvironment_ = platform.pythonCandidates
        ? std::make_unique<PythonEnvironment>(*platform.pythonCandidates)
        : std::make_unique<PythonEnvironment>();
    playback_ = std::make_unique<PlaybackCoordinator>(
        *graph_, scheduler_, *automation_, *systemVolume_, trackRepository_.get());
    library_
        = std::make_unique<LibraryCoordinator>(*libraryBackend_, *trackRepository_, scheduler_);
    processing_ = std::make_unique<ProcessingQueue>(*pythonEnvironment_,
        platform.processingServices
            ? std::move(platform.processingServices)
            : std::make_unique<StandardProcessingServices>(*libraryManager_),
        *trackRepository_);
    appleMusic_ = std::make_unique<AppleMusicController>(*musicService_, scheduler_);
    sequencer_ = std::make_unique<MixSequencer>(*playback_, *appleMusic_, scheduler_);

    wireCallbacks();

    appleMusic_->loadLibrary();
    if (platform.startWatchdog)
        MainThreadWatchdog::shared().start();
}

RootModel::~RootModel()
{
    // Library reads, hashing, copying and waveform scans run on the shared pool and use the
    // services; they must end before the services go.
    QThreadPool::globalInstance()->waitForDone();
}

void RootModel::openDatabase(const std::function<std::unique_ptr<Database>()>& open)
{
    try {
        database_ = open ? open() : std::make_unique<Database>();
        return;
    } catch (const std::exception& error) {
        // The library file stays as it is; this run works on an empty library in memory and
        // says so, instead of silently losing every change.
        databaseFailure_ = QString::fromUtf8(error.what());
        DebugLog::shared().log(QStringLiteral("⚠️ Bibliothek konnte nicht geöffnet werden: ")
            + *databaseFailure_);
    }
    try {
        auto queue = DatabaseQueue::openInMemory();
        Database::makeMigrator().migrate(*queue);
        database_ = std::make_unique<Database>(std::move(queue));
    } catch (const std::exception&) {
        qFatal("%s", qUtf8Printable(databaseFatalMessage));
    }
}

void RootModel::openOutput(Platform& platform)
{
    switch (platform.output) {
    case Platform::Output::device: {
        auto device
            = platform.makeDevice ? platform.makeDevice(*graph_) : createDeviceOutput(*graph_);
        auto output = std::make_unique<GuardedOutput>(
            *graph_, std::move(device), scheduler_, platform.deviceStartLimit);
        // Reported once the service that started the output has finished its step.
        output->setStatusHandler([this](const GuardedOutput::Status& status) {
            steps_.post([this, status] { reportOutput(status); });
        });
        graph_->setOutput(std::move(output));
        graph_->setDropoutHandler([](int64_t total) {
            DebugLog::shared().log(QStringLiteral("Audioausgabe: %1 Aussetzer bisher").arg(total));
        });
        graph_->setUnderrunHandler([](int64_t total) {
            DebugLog::shared().log(
                QStringLiteral("Audioausgabe: %1 Unterläufe bisher (nicht rechtzeitig dekodiert, "
                               "ausgeblendet)")
                    .arg(total));
        });
        // Opens on a worker; the window does not wait for the sound system.
        graph_->ensureOutputRunning();
        break;
    }
    case Platform::Output::null:
        graph_->setOutput(std::make_unique<NullOutput>(*graph_));
        break;
    case Platform::Output::offline:
        break; // the caller renders the graph itself
    }
}

void RootModel::reportOutput(const GuardedOutput::Status& status)
{
    if (status.kind == GuardedOutput::Status::Kind::device) {
        const QString way = wayName(status.device);
        DebugLog::shared().log(outputFallbackLogged_
                ? QStringLiteral("Tonausgabe: %1 (das Ausgabegerät spielt wieder)").arg(way)
                : QStringLiteral("Tonausgabe: %1").arg(way));
        outputFallbackLogged_ = false;
        // The alert about the silence is out of date once there is sound; a failure shown after
        // it stays.
        if (outputAlert_ && playback_->playbackError() == outputAlert_)
            playback_->setPlaybackError(std::nullopt);
        outputAlert_.reset();
        return;
    }
    const QString reason = QString::fromStdString(status.reason);
    if (!outputFallbackLogged_) {
        DebugLog::shared().log(QStringLiteral("Tonausgabe: ohne Ton: %1").arg(reason));
        outputFallbackLogged_ = true;
    }
    // A play that stays silent says why, where playback failures are shown; the try at start-up
    // only logs, since nobody asked for sound yet.
    if (!playback_->isPlaying())
        return;
    // The sound library's own last words stay in the log; the alert keeps to the reason.
    const QString shortReason = reason.section(QStringLiteral("; zuletzt gemeldet: "), 0, 0);
    // The device is tried again at the next play, and after a lost server also by itself.
    outputAlert_
        = QStringLiteral("Keine Tonausgabe: %1. Velvora spielt ohne Ton weiter und versucht es "
                         "erneut.")
              .arg(shortReason);
    playback_->setPlaybackError(outputAlert_);
}

void RootModel::wireCallbacks()
{
    // 1. A list entry played to 60 %: its play count.
    sequencer_->onTrackPlayed = [this, library = library_.get()](const Track& track) {
        steps_.post([library, id = track.id] { library->markPlayed(id); });
    };

    // 2. A processed track: the library, the coming transition, the current track and everything
    //    that shows the play list.
    processing_->onTrackProcessed = [this, library = library_.get(), playback = playback_.get(),
                                        sequencer = sequencer_.get()](const QUuid& id) {
        steps_.post([library, playback, sequencer, id] {
            library->refreshTrack(id);
            playback->rearmTransition();
            playback->reloadCurrentTrack(id);
            sequencer->notifyObservers();
        });
    };

    // 2a. The stems of a track, as the library's memory knows them (LibraryCoordinator::
    //     stemsOfTrack says how it is kept and what around a press still reaches the disk).
    playback_->storedStems = [library = QPointer(library_.get())](const QUuid& id) {
        return library ? library->stemsOfTrack(id) : std::optional<Stems>();
    };
    processing_->onStemsSaved = [library = QPointer(library_.get())](const Stems& stems) {
        if (library)
            library->rememberStems(stems);
    };

    // 3. Stems wanted for a track: queued once the Python environment is known to be ready.
    playback_->onWantStems
        = [this, processing = QPointer(processing_.get()),
              environment = QPointer(pythonEnvironment_.get())](const Track& track) {
              steps_.post([processing, environment, track] {
                  if (!processing || !environment)
                      return;
                  auto enqueueIfReady = [processing, environment, track] {
                      if (processing && environment
                          && environment->status() == PythonEnvironment::Status::ready)
                          processing->enqueue(track);
                  };
                  if (environment->status() == PythonEnvironment::Status::unknown)
                      whenFinished(environment->refreshStatus(), processing.data(), enqueueIfReady);
                  else
                      enqueueIfReady();
              });
          };

    // 3a. A track's file decoded whole: its real length replaces a header's estimate.
    playback_->onDurationDecoded
        = [this, library = QPointer(library_.get())](const QUuid& id, double seconds) {
              steps_.post([library, id, seconds] {
                  if (library)
                      library->correctDuration(id, seconds);
              });
          };
    playback_->onFileDurationDecoded
        = [this, library = QPointer(library_.get())](const QString& path, double seconds) {
              steps_.post([library, path, seconds] {
                  if (library)
                      library->correctDurationOfImportedFile(path, seconds);
              });
          };

    // 4. The start-up status check.
    steps_.post([environment = QPointer(pythonEnvironment_.get())] {
        if (environment)
            environment->refreshStatus();
    });

    // 5 to 7. Apple Music library, additions and playlist imports go to the library model.
    const QPointer<LibraryCoordinator> library(library_.get());
    appleMusic_->onLibraryLoaded = [this, library](const std::vector<Track>& tracks) {
        steps_.post([library, tracks] {
            if (library)
                library->setAppleMusicTracks(QList<Track>(tracks.begin(), tracks.end()));
        });
    };
    appleMusic_->onAddToLibrary = [this, library](const Track& track) {
        steps_.post([library, track] {
            if (library)
                (void)library->addAppleMusicTrack(track);
        });
    };
    appleMusic_->onImportPlaylist = [this, library](
                                        const QString& name, const std::vector<Track>& tracks) {
        steps_.post([library, name, tracks] {
            if (library)
                library->importApplePlaylist(name, QList<Track>(tracks.begin(), tracks.end()));
        });
    };
}

} // namespace velvora
