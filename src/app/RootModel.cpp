#include "app/RootModel.h"

#include "app/ThreadRefusal.h"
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
#include "platform/audio/SoundErrorText.h"
#include "platform/db/DatabaseError.h"
#include "platform/musicservice/SimulatedMusicService.h"
#include "platform/musicservice/UnavailableMusicService.h"
#include "platform/sched/FutureSteps.h"
#include "platform/sched/QtScheduler.h"
#include "platform/sched/ThreadPriority.h"
#include "platform/sched/ThreadStart.h"
#include "platform/sched/WorkPool.h"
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

#include <QLocale>
#include <QPointer>
#include <QThreadPool>
#include <QtGlobal>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace velvora {

const QString RootModel::databaseFatalMessage
    = QStringLiteral("Datenbank konnte nicht initialisiert werden.");

const QString RootModel::soundFailureMessage
    = QStringLiteral("Keine Tonausgabe: Die Audioverarbeitung ließ sich nicht starten. Velvora "
                     "spielt in dieser Sitzung ohne Ton; die Bibliothek kannst du wie gewohnt "
                     "nutzen.");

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

// Runs `make` on a thread of its own, handing it the thread's stop token; the future holds what
// it made or what it threw, and `done` runs on that thread after either.
template <typename T>
std::future<T> makeBeside(const QString& purpose, std::function<T(std::stop_token)> make,
    const std::function<void()>& done, std::jthread& thread)
{
    std::promise<T> promise;
    std::future<T> made = promise.get_future();
    thread = startThread<std::jthread>(purpose,
        [promise = std::move(promise), make = std::move(make), done](std::stop_token stop) mutable {
            try {
                promise.set_value(make(std::move(stop)));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
            done();
        });
    return made;
}

template <typename T> bool isReady(const std::future<T>& future)
{
    return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// While another program holds the library file, each try to open it waits this long for the
// lock, and the tries are this far apart: a quit during the wait ends the start within both.
constexpr std::chrono::milliseconds kOpeningBusyTimeout{250};
constexpr std::chrono::milliseconds kOpeningRetry{500};

} // namespace

RootModel::RootModel(Platform platform, QObject* parent)
    : RootModel(std::move(platform), nullptr, parent)
{
    (void)built();
}

RootModel::RootModel(Platform platform, std::function<void()> started, QObject* parent)
    : QObject(parent)
    , scheduler_(chooseScheduler(platform.scheduler))
    , steps_(scheduler_)
    , platform_(std::move(platform))
    , started_(std::move(started))
{
    // The data folder is ours from here on (the lock above), so both workers may write in it.
    // The services are built in the turn after both are done.
    const auto madeOne = [this] {
        // Qt's loop, not the Scheduler: the start's turns run there, whatever clock services keep.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!isReady(graphMade_) || !isReady(databaseOpened_))
                    return;
                if (startRefusal_)
                    emit startRefused(*startRefusal_);
                else
                    (void)built();
            },
            Qt::QueuedConnection);
    };
    graphMade_ = makeBeside<std::unique_ptr<AudioGraph>>(
        QStringLiteral("die Wiedergabe"),
        [make = platform_.makeGraph](std::stop_token) {
            return make ? make() : std::make_unique<AudioGraph>(AudioGraph::Config{});
        },
        madeOne, graphMaker_);
    // The playback settings are read here: once the services are built, the queue's thread is
    // busy reading the library, and the main thread must not wait for it.
    // A refused thread throws out of here; the graph's maker, a member, is stopped and joined.
    databaseOpened_ = makeBeside<OpenedDatabase>(
        QStringLiteral("die Mediathek"),
        [this, open = platform_.openDatabase, limit = platform_.databaseWaitLimit](
            std::stop_token stop) { return openDatabase(open, limit, std::move(stop)); },
        madeOne, databaseOpener_);

    systemVolume_ = platform_.systemVolume ? std::move(platform_.systemVolume)
                                           : PactlSystemVolume::createDefault();
    musicService_ = platform_.musicService ? std::move(platform_.musicService)
                                           : makeMusicService(platform_.appleMusic, scheduler_);
    scriptRunner_ = platform_.scriptRunner ? std::move(platform_.scriptRunner)
                                           : std::make_unique<UnavailableScriptRunner>();
    updater_ = platform_.updater ? std::move(platform_.updater) : std::make_unique<NeverUpdater>();
    ui_ = std::make_unique<UICommands>();
}

RootModel::~RootModel()
{
    // A root that goes during its start waits for its workers, and what they made goes with it;
    // the opener stops waiting for a library file that another program holds.
    databaseOpener_.request_stop();
    graphMaker_.join();
    databaseOpener_.join();
    // Library reads, hashing, copying and waveform scans run on the program's pool and use the
    // services; they must end before the services go. The window went before the root, so no
    // view starts more; what the services' own ends hand to the pool (values to free) is theirs.
    waitForWorkPool();
}

RootModel::OpenedDatabase RootModel::openDatabase(
    const std::function<std::unique_ptr<Database>()>& open, std::chrono::milliseconds limit,
    std::stop_token stop)
{
    // A library file that another program holds is fine, and opening it on an empty library in
    // memory instead would lose every change of the run: the start waits for it, says so while
    // it does, and past the limit ends without having changed anything.
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + limit;
    // The wait is logged as a whole, when it begins and when it ends, never once per try.
    const auto waited = [began] {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;
        return QLocale(QLocale::German).toString(seconds.count(), 'f', 1);
    };
    bool told = false;
    for (;;) {
        try {
            OpenedDatabase opened{
                open ? open() : std::make_unique<Database>(kOpeningBusyTimeout), std::nullopt};
            opened.playbackSettings = PlaybackCoordinator::readStoredSettings(*opened.database);
            // The start's first write, the library's clean-up after an ended run, stands before
            // the stored rows in the queue: a library that another program holds for writing,
            // even while it lets others read, holds the rows as well. The start waits for it here,
            // where it says so, and not behind a window that only says it is loading.
            opened.database->dbQueue().write([](DatabaseConnection&) {});
            opened.database->dbQueue().setBusyTimeout(DatabaseQueue::defaultBusyTimeout);
            if (told)
                DebugLog::logOnMainActor(
                    QStringLiteral("Bibliothek nach %1 s Warten geöffnet.").arg(waited()));
            return opened;
        } catch (const DatabaseError& error) {
            if (error.kind() != DatabaseError::Kind::busy)
                throw;
            const QString held = Database::busyMessage(Database::defaultPath());
            if (!told) {
                told = true;
                DebugLog::logOnMainActor(QStringLiteral("⚠️ ") + held
                    + QStringLiteral(" Velvora wartet, bis sie frei ist."));
                // Qt's loop, not the Scheduler: a turn of the start, as madeOne's above.
                QMetaObject::invokeMethod(
                    this,
                    [this, held] {
                        emit databaseBusy(held
                            + QStringLiteral(" Velvora wartet, bis sie frei ist, und öffnet sie "
                                             "dann."));
                    },
                    Qt::QueuedConnection);
            }
            std::unique_lock lock(openingWait_.mutex);
            // Nothing but the stop ends the wait early.
            (void)openingWait_.wake.wait_for(lock, stop, kOpeningRetry, [] { return false; });
            if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
                DebugLog::logOnMainActor(
                    QStringLiteral("⚠️ Warten auf die Bibliothek nach %1 s aufgegeben.")
                        .arg(waited()));
                startRefusal_ = held
                    + QStringLiteral(" Velvora hat %1 Sekunden gewartet und beendet sich jetzt, "
                                     "ohne etwas zu ändern. Beende das andere Programm und starte "
                                     "Velvora dann erneut.")
                          .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
                throw;
            }
        }
    }
}

QStringList RootModel::waitingEdits() const
{
    if (!servicesBuilt_)
        return {};
    // The program's own writes (the merge of the system library, the settings as the start
    // leaves them) are not listed and hold no quit: nobody asked for them.
    QStringList edits = database_->dbQueue().waitingWrites();
    // An import's files are read before their stores are queued.
    if (library_ && library_->importing() && !edits.contains(LibraryCoordinator::importAction))
        edits.append(LibraryCoordinator::importAction);
    return edits;
}

void RootModel::giveUpWaitingEdits()
{
    if (servicesBuilt_)
        database_->dbQueue().giveUpWaitingWrites();
}

RootModel& RootModel::built() const
{
    // The accessors are const, as the services they hand out are the root's to build.
    auto& root = const_cast<RootModel&>(*this);
    if (!root.servicesBuilt_) {
        root.servicesBuilt_ = true;
        try {
            root.buildServices();
        } catch (const ThreadRefused& refused) {
            // Half a program cannot be handed out, and the system gives no thread to go on with.
            endForRefusedThread(refused);
        }
    }
    return root;
}

void RootModel::buildServices()
{
    takeGraph();
    openOutput(platform_);
    // FFmpeg's first use would hold up the first track that opens, four times over for stems;
    // a worker pays it now, while nobody waits (the destructor waits for the program's pool).
    workPool().start([rate = graph_->sampleRate()] { AudioDecoder::warmUp(rate); });
    automation_ = std::make_unique<ParameterAutomation>(scheduler_);

    // 1 to 10: the services, each from what the steps before it built.
    const std::optional<TrackRepository::PlaybackSettings> playbackSettings = takeDatabase();
    trackRepository_ = std::make_unique<TrackRepository>(*database_);
    libraryManager_ = std::make_unique<LibraryManager>(iTunesLibraryAdapter(), *trackRepository_);
    musicApp_ = std::make_unique<MusicApp>(*scriptRunner_);
    libraryBackend_ = std::make_unique<StandardLibraryBackend>(*libraryManager_, *musicApp_);
    pythonEnvironment_ = platform_.pythonCandidates
        ? std::make_unique<PythonEnvironment>(*platform_.pythonCandidates)
        : std::make_unique<PythonEnvironment>();
    playback_ = std::make_unique<PlaybackCoordinator>(*graph_, scheduler_, *automation_,
        *systemVolume_, trackRepository_.get(), playbackSettings);
    library_
        = std::make_unique<LibraryCoordinator>(*libraryBackend_, *trackRepository_, scheduler_);
    processing_ = std::make_unique<ProcessingQueue>(*pythonEnvironment_,
        platform_.processingServices
            ? std::move(platform_.processingServices)
            : std::make_unique<StandardProcessingServices>(*libraryManager_),
        *trackRepository_);
    appleMusic_ = std::make_unique<AppleMusicController>(*musicService_, scheduler_);
    sequencer_ = std::make_unique<MixSequencer>(*playback_, *appleMusic_, scheduler_);

    wireCallbacks();
    reportMissingSound();
    servicesComplete_ = true;
    for (const GuardedOutput::Status& status : std::exchange(earlyOutputReports_, {}))
        reportOutput(status);

    appleMusic_->loadLibrary();
    if (platform_.startWatchdog)
        MainThreadWatchdog::shared().start();
    platform_ = Platform();
    // Told in a turn of its own, never inside the call that asked for a service first.
    // Qt's loop, not the Scheduler: the start's turns run there, whatever clock services keep.
    if (auto started = std::exchange(started_, nullptr))
        QMetaObject::invokeMethod(this, std::move(started), Qt::QueuedConnection);
}

std::optional<TrackRepository::PlaybackSettings> RootModel::takeDatabase()
{
    try {
        OpenedDatabase opened = databaseOpened_.get();
        database_ = std::move(opened.database);
        return opened.playbackSettings;
    } catch (const ThreadRefused&) {
        throw; // a library in memory needs the same thread
    } catch (const std::exception& error) {
        // Held by another program past the wait: a run in memory would keep nothing.
        if (const auto* refused = dynamic_cast<const DatabaseError*>(&error);
            refused && refused->kind() == DatabaseError::Kind::busy)
            throw;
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
    return std::nullopt; // an empty library has no stored settings
}

void RootModel::takeGraph()
{
    try {
        graph_ = graphMade_.get();
        return;
    } catch (const ThreadRefused&) {
        throw; // a silent graph needs the same threads
    } catch (const std::exception& error) {
        DebugLog::shared().log(
            QStringLiteral("⚠️ Audioverarbeitung konnte nicht gestartet werden: ")
            + QString::fromUtf8(error.what()));
    } catch (...) {
        DebugLog::shared().log(
            QStringLiteral("⚠️ Audioverarbeitung konnte nicht gestartet werden"));
    }
    // The library, the lists and the settings need no sound: a graph that renders to nowhere
    // keeps playback's positions and ends going, and the run says that it is silent.
    soundFailed_ = true;
    if (platform_.output == Platform::Output::device)
        platform_.output = Platform::Output::null;
    try {
        graph_ = std::make_unique<AudioGraph>(AudioGraph::Config{});
    } catch (const std::exception&) {
        qFatal("Audioverarbeitung konnte nicht initialisiert werden.");
    }
}

// Said at the start, and again at each play while nobody has the alert open.
void RootModel::reportMissingSound()
{
    if (!soundFailed_)
        return;
    playback_->setPlaybackError(soundFailureMessage);
    connect(playback_.get(), &PlaybackCoordinator::isPlayingChanged, this, [this] {
        steps_.post([playback = QPointer(playback_.get())] {
            if (playback && playback->isPlaying() && !playback->playbackError())
                playback->setPlaybackError(soundFailureMessage);
        });
    });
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
        // What the output and decoding threads and the painter's helpers got of the desktop, once
        // each (lines that came before the log was listening included).
        setSchedulingReport([](const std::string& line) {
            DebugLog::logOnMainActor(QString::fromStdString(line));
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
    if (!servicesComplete_) {
        earlyOutputReports_.push_back(status);
        return;
    }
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
    // The sound libraries' own words stay in the log; the alert keeps to the reasons.
    const QString shortReason = QString::fromStdString(withoutLibraryWords(status.reason));
    // The device is tried again at the next play, and after a lost server also by itself.
    outputAlert_
        = QStringLiteral("Keine Tonausgabe: %1. Velvora spielt ohne Ton weiter und versucht es "
                         "erneut.")
              .arg(shortReason);
    playback_->setPlaybackError(outputAlert_);
}

void RootModel::wireCallbacks()
{
    wireLibraryUpdates();
    wireStems();
    wireDurations();
    wireAppleMusic();
}

void RootModel::wireLibraryUpdates()
{
    // A list entry played to 60 %: its play count.
    sequencer_->onTrackPlayed = [this, library = library_.get()](const Track& track) {
        steps_.post([library, id = track.id] { library->markPlayed(id); });
    };
    // A processed track: the library, the coming transition, the current track and everything
    // that shows the play list.
    processing_->onTrackProcessed = [this, library = library_.get(), playback = playback_.get(),
                                        sequencer = sequencer_.get()](const QUuid& id) {
        steps_.post([library, playback, sequencer, id] {
            library->refreshTrack(id);
            playback->rearmTransition();
            playback->reloadCurrentTrack(id);
            sequencer->notifyObservers();
        });
    };
    // Playback settings the database refused: told as the library's refused edits are, in the
    // library's notice, at once (the notice is all it does).
    QObject::connect(playback_.get(), &PlaybackCoordinator::settingsNotStored, library_.get(),
        &LibraryCoordinator::editNotStored);
}

void RootModel::wireStems()
{
    // Both at once, not in a later step: playback's question wants its answer in the call, and
    // the library's memory knows a job's stems from the moment they are saved
    // (LibraryCoordinator::stemsOfTrack says how it is kept and what around a press still
    // reaches the disk).
    playback_->storedStems = [library = QPointer(library_.get())](const QUuid& id) {
        return library ? library->stemsOfTrack(id) : std::optional<Stems>();
    };
    processing_->onStemsSaved = [library = QPointer(library_.get())](const Stems& stems) {
        if (library)
            library->rememberStems(stems);
    };
    // Stems wanted for a track: queued once the Python environment is known to be ready.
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
                      whenFinished(processing.data(), environment->refreshStatus(),
                          [enqueueIfReady](const QFuture<void>&) { enqueueIfReady(); });
                  else
                      enqueueIfReady();
              });
          };
    // The start-up status check of the environment that makes them.
    steps_.post([environment = QPointer(pythonEnvironment_.get())] {
        if (environment)
            environment->refreshStatus();
    });
}

void RootModel::wireDurations()
{
    // A track's file decoded whole: its real length replaces a header's estimate.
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
}

void RootModel::wireAppleMusic()
{
    // The Apple Music library, additions and playlist imports go to the library model.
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
