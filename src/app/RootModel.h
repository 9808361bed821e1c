#pragma once

#include "core/DataFolderLock.h"
#include "core/Database.h"
#include "core/TrackRepository.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/musicservice/MusicService.h"
#include "platform/sched/ScopedSteps.h"
#include "platform/system/ScriptRunner.h"
#include "platform/system/SystemVolume.h"
#include "platform/system/Updater.h"
#include "processing/ProcessingServices.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace velvora {

class AppleMusicController;
class AudioGraph;
class AudioOutput;
class LibraryCoordinator;
class LibraryManager;
class LibraryBackend;
class MixSequencer;
class MusicApp;
class ParameterAutomation;
class PlaybackCoordinator;
class ProcessingQueue;
class PythonEnvironment;
class Scheduler;
class TrackRepository;
class UICommands;

// What the composition root runs on. The program uses the defaults; tests hand in fakes and a
// virtual clock and keep the data folder in a temporary XDG_DATA_HOME.
struct Platform {
    enum class Output {
        device, // the sound device, or the paced null output when there is none
        null, // the paced null output
        offline, // nothing renders unless the caller drives the graph
    };
    enum class AppleMusic {
        restricted, // access is restricted, as on every Linux desktop
        simulated, // a small built-in catalogue for demonstrations
    };

    // Not owned; must outlive the root model. Default: the Qt event loop's scheduler.
    Scheduler* scheduler = nullptr;
    Output output = Output::device;
    // Makes the sound device for Output::device; it is opened on a worker. Default:
    // createDeviceOutput(), which tries PipeWire, then the PulseAudio server, then PortAudio's
    // default device.
    std::function<std::unique_ptr<AudioOutput>(AudioGraph&)> makeDevice;
    // Makes the audio graph, on a worker; may throw, and the run then goes on without sound.
    // Default: a graph of the standard configuration.
    std::function<std::unique_ptr<AudioGraph>()> makeGraph;
    // Seconds the device may take to open before the null output stands in for it.
    double deviceStartLimit = GuardedOutput::kDefaultStartLimit;
    AppleMusic appleMusic = AppleMusic::restricted;
    // Each of these replaces the standard object when set.
    std::unique_ptr<MusicService> musicService;
    std::unique_ptr<SystemVolume> systemVolume;
    std::unique_ptr<ScriptRunner> scriptRunner;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<ProcessingServices> processingServices;
    std::optional<QStringList> pythonCandidates;
    // Opens the library database; throws when it cannot. Default: the file in the data folder.
    std::function<std::unique_ptr<Database>()> openDatabase;
    // How long the start waits for a library file that another program holds (DatabaseError
    // busy) before it gives up; it then ends rather than run on a library that keeps nothing.
    std::chrono::milliseconds databaseWaitLimit{std::chrono::minutes(1)};
    bool startWatchdog = true;
};

// The composition root: takes the data folder for this program, builds every long-lived service
// in a fixed order, wires the callbacks through which they notify one another, asks Apple Music
// for the user's library and starts the main-thread watchdog. Created by Startup (Startup.cpp,
// steps 1 and 2 of the start), which main() makes, before the main window and destroyed after it;
// the services go in the reverse order of their construction, the play list first.
//
// The library file and the audio graph take the longest to make, and on a busy machine long
// enough to freeze the start; they are made on workers, side by side, and the services that
// need them are built once both are there. Every accessor of a service waits for that first, so
// no caller ever meets a half-built root.
//
// The callbacks through which the services notify one another are set in named groups
// (wireCallbacks). Each does its work in a step posted to the main thread, so that it never runs
// inside the call of the service that fired it, except three that must act in the call:
// playback's storedStems, which answers a question; the processing queue's onStemsSaved, which
// lets the library's memory know a job's stems from the moment they are saved; and playback's
// settingsNotStored signal, which only hands the library's notice on.
class RootModel final : public QObject {
    Q_OBJECT

public:
    // Builds every service before it returns. The program never builds its root this way; the
    // tests and benchmarks that need every service at once do.
    //
    // Throws DataFolderLock::Held, having built and touched nothing, when another running program
    // works on the same data folder, DataFolderLock::Blocked when something that is no file
    // stands in the place of its lock file, and DataFolderLock::Unavailable when its lock cannot
    // be taken.
    explicit RootModel(Platform platform = {}, QObject* parent = nullptr);
    // The program's start (steps 1 to 3 of Startup.h): returns once the data folder's lock is
    // taken (throwing as above) and the library file and the audio graph are being made, so that
    // the event loop runs while they are; builds the services in a later turn of the event loop
    // and then calls `started` there. A service asked for before then is built at once, after
    // waiting for the workers.
    RootModel(Platform platform, std::function<void()> started, QObject* parent = nullptr);
    ~RootModel() override;

    [[nodiscard]] Database& database() const { return *built().database_; }
    [[nodiscard]] TrackRepository& trackRepository() const { return *built().trackRepository_; }
    [[nodiscard]] LibraryManager& libraryManager() const { return *built().libraryManager_; }
    [[nodiscard]] PythonEnvironment& pythonEnvironment() const
    {
        return *built().pythonEnvironment_;
    }
    [[nodiscard]] PlaybackCoordinator& playback() const { return *built().playback_; }
    [[nodiscard]] LibraryCoordinator& library() const { return *built().library_; }
    [[nodiscard]] ProcessingQueue& processing() const { return *built().processing_; }
    [[nodiscard]] AppleMusicController& appleMusic() const { return *built().appleMusic_; }
    [[nodiscard]] MixSequencer& sequencer() const { return *built().sequencer_; }
    [[nodiscard]] UICommands& ui() const noexcept { return *ui_; }

    [[nodiscard]] Scheduler& scheduler() const noexcept { return scheduler_; }
    [[nodiscard]] AudioGraph& audioGraph() const { return *built().graph_; }
    [[nodiscard]] Updater& updater() const noexcept { return *updater_; }

    // Why the library file could not be opened, when this run works on an empty library in
    // memory whose changes are lost at exit.
    [[nodiscard]] const std::optional<QString>& databaseFailure() const
    {
        return built().databaseFailure_;
    }

    // The user's changes that wait for the library file (another program holds it) or, as an
    // import, for their files, named as the user would call them, each once, in their order;
    // empty when everything is stored.
    [[nodiscard]] QStringList waitingEdits() const;
    // For a quit that the user chose over waiting: each waiting change gets one more try and is
    // dropped at once when the file is still held.
    void giveUpWaitingEdits();

    // The window shows: from now on a second start on the data folder is told to use it, no
    // longer that this one is still opening the library (DataFolderLock::opened()).
    void windowShown() noexcept { dataFolderLock_.opened(); }

    // "Datenbank konnte nicht initialisiert werden."
    static const QString databaseFatalMessage;
    // The playback error of a run whose audio graph could not be made.
    static const QString soundFailureMessage;

signals:
    // During the start, once: another program holds the library file, and the start waits for
    // it. `notice` says so in German.
    void databaseBusy(const QString& notice);
    // During the start: the library file stayed held past the wait's limit, no service was built
    // and the program should end. `reason` says so in German.
    void startRefused(const QString& reason);

private:
    // The root with every service built, waiting for the workers if they are not done yet.
    [[nodiscard]] RootModel& built() const;
    void buildServices();
    // Returns the playback settings read on the worker; none for a database made in memory.
    [[nodiscard]] std::optional<TrackRepository::PlaybackSettings> takeDatabase();
    void takeGraph();
    void reportMissingSound();
    void openOutput(Platform& platform);
    void reportOutput(const GuardedOutput::Status& status);
    void wireCallbacks();
    // Plays, processed tracks and refused settings reach the library.
    void wireLibraryUpdates();
    // Where a track's stems are, and their making.
    void wireStems();
    // The lengths that decoding finds reach the library.
    void wireDurations();
    // What Apple Music loads, adds and imports reaches the library.
    void wireAppleMusic();

    // First of all: the services clean up what an ended run left in the data folder (unfinished
    // stems, tracks marked as processing), which is only theirs to clean while no other program
    // works there.
    DataFolderLock dataFolderLock_;

    // Platform objects, built before the services and destroyed after them.
    Scheduler& scheduler_;
    ScopedSteps steps_;
    // What the services are built from; kept until they are.
    Platform platform_;
    std::function<void()> started_;
    // The database and what the start reads from it before the library keeps its queue busy.
    struct OpenedDatabase {
        std::unique_ptr<Database> database;
        std::optional<TrackRepository::PlaybackSettings> playbackSettings;
    };
    // On the opener's thread: the library file, waited for while another program holds it.
    // It stops waiting once `stop` is asked for.
    [[nodiscard]] OpenedDatabase openDatabase(
        const std::function<std::unique_ptr<Database>()>& open, std::chrono::milliseconds limit,
        std::stop_token stop);

    // Made on workers from the constructor on; taken by buildServices().
    std::future<std::unique_ptr<AudioGraph>> graphMade_;
    std::future<OpenedDatabase> databaseOpened_;
    // What the opener waits on between two tries to open a held library file; its thread's stop
    // wakes it when the root goes during its start.
    struct OpeningWait {
        std::mutex mutex;
        std::condition_variable_any wake;
    };
    OpeningWait openingWait_;
    bool servicesBuilt_ = false;
    std::unique_ptr<AudioGraph> graph_;
    std::unique_ptr<ParameterAutomation> automation_;
    std::unique_ptr<SystemVolume> systemVolume_;
    std::unique_ptr<MusicService> musicService_;
    std::unique_ptr<ScriptRunner> scriptRunner_;
    std::unique_ptr<Updater> updater_;

    // The services, in the order in which they are built.
    std::unique_ptr<UICommands> ui_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<TrackRepository> trackRepository_;
    std::unique_ptr<LibraryManager> libraryManager_;
    // The library model's view of the manager and the Music-app scripts.
    std::unique_ptr<MusicApp> musicApp_;
    std::unique_ptr<LibraryBackend> libraryBackend_;
    std::unique_ptr<PythonEnvironment> pythonEnvironment_;
    std::unique_ptr<PlaybackCoordinator> playback_;
    std::unique_ptr<LibraryCoordinator> library_;
    std::unique_ptr<ProcessingQueue> processing_;
    std::unique_ptr<AppleMusicController> appleMusic_;
    std::unique_ptr<MixSequencer> sequencer_;

    std::optional<QString> databaseFailure_;
    // Why the start ends without services: the library file stayed held. Written by the opener
    // before its future is ready, read after.
    std::optional<QString> startRefusal_;
    // This run has a silent graph in place of the one that could not be made.
    bool soundFailed_ = false;
    // The fallback to the null output has been logged and the device has not played since.
    bool outputFallbackLogged_ = false;
    // The alert about the missing sound last shown; it goes when the device plays again.
    std::optional<QString> outputAlert_;
    // Every service is built and wired. Until then the output's reports wait here: a thread the
    // system refuses in the middle of the build is told in a message box whose own event loop
    // runs the steps posted so far, and a report must not reach a service not yet made.
    bool servicesComplete_ = false;
    std::vector<GuardedOutput::Status> earlyOutputReports_;

    // The workers of the start, last: should the constructor throw after starting them, they are
    // stopped and joined before any member they use goes.
    std::jthread graphMaker_;
    std::jthread databaseOpener_;
};

} // namespace velvora
