// How long after a press the sound follows, and how far the shown position is from the heard one,
// through a real sound server, as a teacher meets it on every click.
//
// For each sound server (PulseAudio; PipeWire with the program's native PipeWire output) the
// benchmark starts the server with a null sink in a private runtime folder and records the sink's
// monitor through a pipe that a thread of ours reads in the pieces the recorder writes, stamping
// each on arrival (parec in 5 ms pieces on PulseAudio; pw-record on PipeWire, in cycles of the
// program's own length, so that the recorder does not shorten the cycle the program plays in).
// Every request below is stamped on the same clock just before it is made, at a random moment of
// the server's cycle (as a press comes), after the monitor has settled in silence or in sound.
//
// The reference first: a raw stream with a small queue, open all along, switched between a tone
// and silence (PulseAudio: 20 ms in all; PipeWire: a cycle as long as the program's). At each
// switch the stream notes when its server says the first sample after the switch will be played;
// the median difference between when the monitor's recorder delivered that sample and that time is
// the recorder's own delay, taken off every time heard that follows. So "heard" is when the sink
// plays a sample by the server's own clock (a real device adds its own delay to the program and the
// reference alike). PipeWire counts a null sink as playing a cycle from the start of the cycle in
// which the streams wrote it, although the sink takes it (and the monitor hands it out) a cycle
// later: counted from then, every PipeWire figure but the offset's spread is one cycle longer.
// Printed as
//   reference <server>_start_heard_s, reference <server>_pause_heard_s
// (switch to tone to the first sound heard, switch to silence to the silence heard).
//
// Then the program's own objects, built as the composition root builds them: the audio graph with
// the output the program makes (GuardedOutput around the sound device, which takes PipeWire's own
// protocol where PipeWire runs and the PulseAudio protocol where only PulseAudio does), and a
// playback coordinator over a library database. A file track (60 s: on the left a tone at 0.1
// in the first half and at 0.4 in the second; on the right a 2 ms click every 0.25 s, the first at
// 0.125 s) and a stem track (four stems of tones) are played, paused, resumed and sought, the
// requests as the player view makes them. Per server, as medians over the repetitions:
//   start_heard_file_s   play(track) of the file track to the first sound heard
//   start_heard_stem_s   play(track) of the stem track to the first sound heard
//   pause_heard_s        togglePlayPause() while playing to the silence heard
//   resume_heard_s       togglePlayPause() while paused to the first sound heard
//   seek_heard_s         seek() from the first half to three quarters, to the louder second half
//                        heard
//   playhead_offset_s    the position the player view shows (the playhead's published positions,
//                        interpolated to the moment a click is heard) minus the click's own time in
//                        the track; over every click heard from 0.5 s after a start to the pause,
//                        also printed as a spread
// each as "ratio <server>_<name> = seconds" and as a plain line beside its goal: start <= 0.15 s
// (file) and <= 0.25 s (stems); pause, resume and seek <= 0.08 s; |playhead offset| <= 0.03 s. The
// exit status is 1 when a figure misses its goal or a server could not be measured.
//
// With PipeWire, also (SmallCycle.h): small_cycle_gaps, the silences of 5 ms or more in 30 s of a
// steady tone played by the graph through the PipeWire output while another client holds the
// server at a 256-frame cycle, goal 0, beside pw-play's in the same conditions as the reference.
//
// Options: --server pulseaudio|pipewire|both (default both), --runs N (repetitions, default 10),
// --request-delay-ms N (waits that long between stamping a request and making it: every figure
// but the playhead offset must grow by as much, a check of the benchmark itself),
// --reference-latency-ms N (the PulseAudio reference's queue, default 20), --recorder-latency-ms N
// (parec's pieces, default 5),
// --pipewire-quantum N (the cycle the PipeWire recorder and reference ask for, default the
// program's own), --verbose (every repetition's figures on standard error).
#include "core/Database.h"
#include "core/TrackRepository.h"
#include "heard_latency/ReferenceStream.h"
#include "heard_latency/SmallCycle.h"
#include "heard_latency/StampedMonitor.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/sched/QtScheduler.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystemVolume.h"
#include "support/Median.h"
#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace velvora;
using bench::MonitorRecording;
using bench::ReferenceStream;
using bench::SilenceWatch;
using bench::SoundWatch;
using bench::StampedMonitor;

namespace {

constexpr int kRate = MonitorRecording::kRate;
constexpr double kTrackSeconds = 60.0;
constexpr double kQuietLevel = 0.1; // the left channel's tone in the first half
constexpr double kLoudLevel = 0.4; // ... and in the second
constexpr float kLoudThreshold = 0.25f;
constexpr double kFirstClick = 0.125;
constexpr double kClickPeriod = 0.25;
constexpr float kClickThreshold = 0.1f;
constexpr double kSeekFraction = 0.75;
constexpr double kPlaySeconds = 2.5; // heard after a start before the pause
constexpr double kSettleSeconds = 0.5; // clicks heard this soon after a start are left out
constexpr double kSilenceSeconds = 0.05; // a pause is heard once the silence lasts this long
constexpr double kWaitLimit = 5.0; // seconds any one condition may take
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Options {
    QStringList servers{"pulseaudio", "pipewire"};
    int runs = 10;
    double requestDelay = 0.0;
    double referenceLatency = 0.02;
    double recorderLatency = 0.005;
    int pipeWireQuantum = PipeWireOutput::kLatencyFrames;
    bool verbose = false;
};

// Left: a 440 Hz tone, quiet in the first half and loud in the second (so that a seek between
// them is heard by its level). Right: a short click every kClickPeriod, centred on its time.
void writeFileTrack(const QString& path)
{
    const auto frames = static_cast<std::size_t>(kTrackSeconds * kRate);
    std::vector<float> samples(2 * frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double level = t < kTrackSeconds / 2 ? kQuietLevel : kLoudLevel;
        samples[2 * i] = static_cast<float>(level * std::sin(2 * M_PI * 440.0 * t));
    }
    const int half = kRate / 1000; // a 2 ms click
    for (double centre = kFirstClick; centre < kTrackSeconds; centre += kClickPeriod) {
        const auto middle = static_cast<int64_t>(std::lround(centre * kRate));
        for (int j = -half; j <= half; ++j) {
            const int64_t i = middle + j;
            if (i < 0 || i >= static_cast<int64_t>(frames))
                continue;
            const double window = 0.5 * (1 + std::cos(M_PI * j / half));
            samples[2 * static_cast<std::size_t>(i) + 1]
                = static_cast<float>(0.8 * window * std::sin(2 * M_PI * 3000.0 * j / kRate));
        }
    }
    test::writeWav(path, samples, kRate);
}

// Four stems as a separation writes them: stereo at 44.1 kHz, each a quiet tone of its own.
Stems writeStems(const QString& folder, const QUuid& trackId)
{
    constexpr int kStemRate = 44100;
    Stems stems;
    stems.trackId = trackId;
    stems.modelVersion = QStringLiteral("htdemucs");
    Location* files[] = {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
    for (int i = 0; i < 4; ++i) {
        const QString path = folder + QStringLiteral("/stem-%1.wav").arg(i);
        test::writeWav(
            path, test::sineStereo(110.0 * (i + 1), kTrackSeconds, kStemRate, 0.1f), kStemRate);
        *files[i] = Location::fromLocalFile(path);
    }
    return stems;
}

Track makeTrack(const QString& title, const QString& path)
{
    Track track;
    track.id = QUuid::createUuid();
    track.fileHash = title;
    track.title = title;
    track.duration = kTrackSeconds;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTimeUtc();
    track.sourcePath = Location::fromLocalFile(path);
    return track;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return kNaN;
    std::sort(values.begin(), values.end());
    const auto at
        = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[at];
}

// The player the program makes, in the composition root's order: the graph with the guarded
// device output (opened on a worker), the automation, the coordinator over a library database.
struct Player {
    AudioGraph graph{AudioGraph::Config{}};
    const AudioOutput* device = nullptr;
    bool deviceRuns = false;
    std::string fallback = "no answer yet";
    std::unique_ptr<ParameterAutomation> automation;
    test::FakeSystemVolume volume{1.0f};
    Database database;
    TrackRepository repository{database};
    std::unique_ptr<PlaybackCoordinator> coordinator;

    Player()
    {
        Scheduler& scheduler = QtScheduler::shared();
        auto made = createDeviceOutput(graph);
        device = made.get();
        auto output = std::make_unique<GuardedOutput>(graph, std::move(made), scheduler);
        output->setStatusHandler([this](const GuardedOutput::Status& status) {
            deviceRuns = status.kind == GuardedOutput::Status::Kind::device;
            fallback = status.reason;
        });
        graph.setOutput(std::move(output));
        graph.ensureOutputRunning();
        automation = std::make_unique<ParameterAutomation>(scheduler);
        coordinator = std::make_unique<PlaybackCoordinator>(
            graph, scheduler, *automation, volume, &repository);
    }
    ~Player() { coordinator.reset(); }
};

struct Shown {
    double at; // steady seconds
    double position;
};

// The published position at `t`, interpolated between the publications either side; none when
// they are further apart than a few ticks.
std::optional<double> shownAt(const std::vector<Shown>& shown, double t)
{
    const auto after = std::upper_bound(
        shown.begin(), shown.end(), t, [](double v, const Shown& s) { return v < s.at; });
    if (after == shown.begin() || after == shown.end())
        return std::nullopt;
    const Shown& before = *std::prev(after);
    if (after->at - before.at > 2.5 * PlaybackCoordinator::tickInterval)
        return std::nullopt;
    return before.position
        + (after->position - before.position) * (t - before.at) / (after->at - before.at);
}

struct Figures {
    std::vector<double> startFile, startStem, pause, resume, seek, offsets;
    std::vector<double> referenceStart, referencePause, recorderDelays;
    int failures = 0;
    int clicksOutOfStep = 0;
    std::string device;
    std::string recorder;
    std::string reference;
};

// One server with its monitor recorded; waits run the event loop until a condition holds or a
// time limit has passed.
class Session {
public:
    Session(const QString& kind, const Options& options, const QString& folder)
        : options_(options)
        , server_(kind, folder)
    {
        poke_.setTimerType(Qt::PreciseTimer);
        poke_.start(2);
        if (!server_.error().isEmpty()) {
            error_ = server_.error();
            return;
        }
        server_.adoptInCurrentProcess();
        const QProcessEnvironment& env = server_.environment();
        const QString pipe = folder + QStringLiteral("/monitor.pipe");
        if (kind == QStringLiteral("pulseaudio")) {
            const QString ms = QString::number(std::lround(options.recorderLatency * 1000));
            monitor_ = std::make_unique<StampedMonitor>(QStringLiteral("parec"),
                QStringList{"-d", "soak.monitor", "--format=float32le", "--rate=48000",
                    "--channels=2", "--raw", "--latency-msec=" + ms},
                env, pipe);
            recorderName_ = "parec, " + ms.toStdString() + " ms pieces";
        } else {
            const QString quantum = QString::number(options.pipeWireQuantum);
            monitor_ = std::make_unique<StampedMonitor>(QStringLiteral("pw-record"),
                QStringList{"--target", "soak", "-P", "{ stream.capture.sink=true }", "--format",
                    "f32", "--rate", "48000", "--channels", "2", "--latency", quantum, "-"},
                env, pipe);
            recorderName_ = "pw-record, cycle " + quantum.toStdString() + " frames";
        }
        if (!monitor_->started()) {
            error_ = QStringLiteral("the recorder is missing");
            return;
        }
        // The recorder's first pieces come in a rush; by a second later they come steadily.
        if (!waitUntil([this] { return recording_.frames() > kRate; }, kWaitLimit))
            error_ = QStringLiteral("the recorder delivers nothing");
    }

    [[nodiscard]] const QString& error() const { return error_; }
    [[nodiscard]] const std::string& recorderName() const { return recorderName_; }
    [[nodiscard]] MonitorRecording& recording() { return recording_; }

    bool waitUntil(const std::function<bool()>& condition, double limit)
    {
        const double until = steadySeconds() + limit;
        for (;;) {
            monitor_->collect(recording_);
            if (condition())
                return true;
            if (steadySeconds() > until)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    template <typename Watch> std::optional<int64_t> waitFor(Watch& watch, double limit)
    {
        std::optional<int64_t> found;
        waitUntil(
            [&] {
                found = watch.find(recording_);
                return found.has_value();
            },
            limit);
        return found;
    }
    // Until `seconds` more of the monitor have arrived.
    bool waitHeard(double seconds)
    {
        const int64_t until = recording_.frames() + std::lround(seconds * kRate);
        return waitUntil([&] { return recording_.frames() >= until; }, seconds + kWaitLimit);
    }
    bool waitForSilence(double seconds)
    {
        return waitUntil([&] { return recording_.endsInSilence(seconds); }, kWaitLimit);
    }

    struct Request {
        int64_t frame; // what had arrived before it: all of it was played before
        double at;
    };
    // Stamps the request, then makes it (after the deliberate delay, when one is asked for). The
    // waits end when a piece of the monitor arrives, in step with the server's cycle; a press
    // comes at any moment of it, so the request waits a random part of a cycle first.
    Request request(const std::function<void()>& make)
    {
        const double cycle = std::max(0.05, 1.2 * options_.pipeWireQuantum / kRate);
        waitUntil([] { return false; }, std::uniform_real_distribution<double>(0, cycle)(random_));
        monitor_->collect(recording_);
        const Request stamped{recording_.frames(), steadySeconds()};
        if (options_.requestDelay > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(options_.requestDelay));
        make();
        return stamped;
    }
    [[nodiscard]] double heardAfter(int64_t frame, const Request& request) const
    {
        return recording_.heardAt(static_cast<double>(frame)) - request.at;
    }

private:
    const Options& options_;
    test::PrivateSoundServer server_;
    QTimer poke_; // wakes the waits' event loop
    std::unique_ptr<StampedMonitor> monitor_;
    MonitorRecording recording_;
    QString error_;
    std::string recorderName_;
    std::mt19937 random_{37};
};

void note(const Options& options, const char* what, double seconds)
{
    if (options.verbose)
        std::fprintf(stderr, "  %s %.3f s\n", what, seconds);
}

// The reference stream switched on and off; sets the recording's recorder delay from the
// server's own play times.
void measureReference(
    Session& session, const QString& kind, const Options& options, Figures& figures)
{
    auto reference = kind == QStringLiteral("pulseaudio")
        ? ReferenceStream::pulseAudio(options.referenceLatency)
        : ReferenceStream::pipeWire(options.pipeWireQuantum);
    figures.reference = reference->describe();
    if (!reference->start()) {
        std::printf("%s: reference not measured: %s; times are not corrected for the recorder\n",
            qPrintable(kind), reference->error().c_str());
        return;
    }
    session.waitHeard(0.3);
    MonitorRecording& recording = session.recording();
    struct Switch {
        Session::Request request;
        std::optional<int64_t> frame;
    };
    std::vector<Switch> switches;
    for (int run = 0; run < options.runs; ++run) {
        if (!session.waitForSilence(0.2)) {
            ++figures.failures;
            continue;
        }
        const auto on = session.request([&] { reference->setSounding(true); });
        SoundWatch sound(on.frame, MonitorRecording::kSilence);
        switches.push_back({on, session.waitFor(sound, kWaitLimit)});
        session.waitHeard(0.2);
        const auto off = session.request([&] { reference->setSounding(false); });
        SilenceWatch silence(off.frame, kSilenceSeconds);
        switches.push_back({off, session.waitFor(silence, kWaitLimit)});
    }
    session.waitHeard(0.1);
    const std::vector<ReferenceStream::Change> changes = reference->changes();
    reference.reset();
    // Each request made one change, in order, alternately on and off.
    for (std::size_t i = 0; i < switches.size() && i < changes.size(); ++i) {
        if (switches[i].frame && std::isfinite(changes[i].playsAt)
            && changes[i].sounding == (i % 2 == 0))
            figures.recorderDelays.push_back(
                recording.arrivalOf(static_cast<double>(*switches[i].frame)) - changes[i].playsAt);
    }
    if (!figures.recorderDelays.empty())
        recording.setRecorderDelay(bench::median(figures.recorderDelays));
    for (std::size_t i = 0; i < switches.size(); ++i) {
        if (!switches[i].frame) {
            ++figures.failures;
            continue;
        }
        const double heard = session.heardAfter(*switches[i].frame, switches[i].request);
        (i % 2 == 0 ? figures.referenceStart : figures.referencePause).push_back(heard);
        note(options, i % 2 == 0 ? "reference start" : "reference pause", heard);
    }
}

// The clicks heard from `first` (the first sound of a start from the track's beginning) until
// `until`: for each, the shown position at the moment it was heard minus its time in the track.
void collectOffsets(const MonitorRecording& recording, int64_t first, double until,
    const std::vector<Shown>& shown, Figures& figures)
{
    const double firstHeard = recording.heardAt(static_cast<double>(first));
    const int before = kRate / 1000; // the click's half width, and a little
    for (int64_t frame = first; frame < recording.frames(); ++frame) {
        if (std::abs(recording.right(frame)) <= kClickThreshold)
            continue;
        // The click's centre: the middle of its energy.
        double weight = 0, sum = 0;
        const int64_t end = std::min(recording.frames(), frame + 3 * before);
        for (int64_t i = std::max<int64_t>(0, frame - before); i < end; ++i) {
            const double e = static_cast<double>(recording.right(i)) * recording.right(i);
            weight += e;
            sum += e * static_cast<double>(i);
        }
        frame = end + before;
        const double heard = recording.heardAt(sum / weight);
        if (heard >= until)
            break;
        // Heard from the track's start without a break, the click is the k-th.
        const double sinceStart = heard - firstHeard;
        const long k = std::lround((sinceStart - kFirstClick) / kClickPeriod);
        const double clickTime = kFirstClick + static_cast<double>(k) * kClickPeriod;
        if (std::abs(sinceStart - clickTime) > 0.02) {
            ++figures.clicksOutOfStep;
            continue;
        }
        if (sinceStart < kSettleSeconds)
            continue;
        if (const std::optional<double> position = shownAt(shown, heard))
            figures.offsets.push_back(*position - clickTime);
    }
}

// One repetition through the program: a file track started, played, paused, resumed and sought,
// then a stem track started. False when a condition did not come in time.
bool measureProgramRun(Session& session, Player& player, const Track& file, const Track& stems,
    const Options& options, Figures& figures)
{
    PlaybackCoordinator& coordinator = *player.coordinator;
    MonitorRecording& recording = session.recording();
    std::vector<Shown> shown;
    struct Watching {
        QMetaObject::Connection connection;
        ~Watching() { QObject::disconnect(connection); }
    } watching{QObject::connect(
        &coordinator.playhead(), &Playhead::positionChanged, [&shown](double seconds) {
            shown.push_back({steadySeconds(), seconds});
        })};
    const auto stopQuietly = [&] {
        coordinator.stop();
        session.waitForSilence(0.2);
    };
    if (!session.waitForSilence(0.2)) {
        stopQuietly();
        return false;
    }

    const auto start = session.request([&] { coordinator.play(file); });
    SoundWatch firstSound(start.frame, MonitorRecording::kSilence);
    const std::optional<int64_t> first = session.waitFor(firstSound, kWaitLimit);
    if (!first) {
        stopQuietly();
        return false;
    }
    figures.startFile.push_back(session.heardAfter(*first, start));
    note(options, "start file", figures.startFile.back());
    session.waitUntil(
        [&] { return recording.frames() >= *first + std::lround(kPlaySeconds * kRate); },
        kPlaySeconds + kWaitLimit);

    const auto pause = session.request([&] { coordinator.togglePlayPause(); });
    SilenceWatch silence(pause.frame, kSilenceSeconds);
    const std::optional<int64_t> silent = session.waitFor(silence, kWaitLimit);
    if (!silent) {
        stopQuietly();
        return false;
    }
    figures.pause.push_back(session.heardAfter(*silent, pause));
    note(options, "pause", figures.pause.back());
    collectOffsets(recording, *first, pause.at, shown, figures);

    if (!session.waitForSilence(0.2)) {
        stopQuietly();
        return false;
    }
    const auto resume = session.request([&] { coordinator.togglePlayPause(); });
    SoundWatch again(resume.frame, MonitorRecording::kSilence);
    const std::optional<int64_t> resumed = session.waitFor(again, kWaitLimit);
    if (!resumed) {
        stopQuietly();
        return false;
    }
    figures.resume.push_back(session.heardAfter(*resumed, resume));
    note(options, "resume", figures.resume.back());
    session.waitHeard(0.3);

    const auto seek = session.request([&] { coordinator.seek(kSeekFraction); });
    SoundWatch loud(seek.frame, kLoudThreshold, true);
    const std::optional<int64_t> moved = session.waitFor(loud, kWaitLimit);
    if (!moved) {
        stopQuietly();
        return false;
    }
    figures.seek.push_back(session.heardAfter(*moved, seek));
    note(options, "seek", figures.seek.back());
    session.waitHeard(0.2);
    coordinator.stop();
    if (!session.waitForSilence(0.2))
        return false;

    const auto stemStart = session.request([&] { coordinator.play(stems); });
    SoundWatch stemSound(stemStart.frame, MonitorRecording::kSilence);
    const std::optional<int64_t> stemFirst = session.waitFor(stemSound, kWaitLimit);
    if (!stemFirst || !coordinator.usingStems()) {
        if (stemFirst)
            std::printf("  the stem track did not play as stems\n");
        stopQuietly();
        return false;
    }
    figures.startStem.push_back(session.heardAfter(*stemFirst, stemStart));
    note(options, "start stems", figures.startStem.back());
    session.waitHeard(0.3);
    coordinator.stop();
    return true;
}

bool measureProgram(Session& session, const QString& kind, const QString& folder,
    const Options& options, Figures& figures)
{
    Player player;
    if (!session.waitUntil([&] { return player.deviceRuns; }, kWaitLimit)) {
        std::printf(
            "%s: not measured: no sound device (%s)\n", qPrintable(kind), player.fallback.c_str());
        return false;
    }
    figures.device = player.device->name();

    const QString filePath = folder + QStringLiteral("/clicks.wav");
    writeFileTrack(filePath);
    const Track file = makeTrack(QStringLiteral("file"), filePath);
    const Track stemTrack = player.repository.save(makeTrack(QStringLiteral("stems"), filePath));
    player.repository.saveStems(writeStems(folder, stemTrack.id));

    // Once unmeasured, so that the first measured start finds the files in the cache.
    Figures warmUp;
    measureProgramRun(session, player, file, stemTrack, Options{}, warmUp);
    for (int run = 0; run < options.runs; ++run) {
        if (options.verbose)
            std::fprintf(stderr, "%s run %d\n", qPrintable(kind), run + 1);
        if (!measureProgramRun(session, player, file, stemTrack, options, figures)) {
            ++figures.failures;
            std::printf("  run %d: a condition did not come within %.0f s\n", run + 1, kWaitLimit);
        }
    }
    player.coordinator->stop();
    session.waitForSilence(0.2);
    return true;
}

// Prints one figure beside its goal; true when it is in goal.
bool report(const QString& kind, const char* name, const std::vector<double>& values, double goal,
    bool absolute = false)
{
    if (values.empty()) {
        std::printf("%s %s: not measured\n", qPrintable(kind), name);
        return false;
    }
    const double value = bench::median(values);
    const bool inGoal = (absolute ? std::abs(value) : value) <= goal;
    std::printf("%s %s = %.3f s (goal %s%.2f s: %s; median of %zu, range %.3f .. %.3f)\n",
        qPrintable(kind), name, value, absolute ? "|x| <= " : "<= ", goal,
        inGoal ? "in goal" : "MISSED", values.size(),
        *std::min_element(values.begin(), values.end()),
        *std::max_element(values.begin(), values.end()));
    std::printf("ratio %s_%s = %.3f\n", qPrintable(kind), name, value);
    return inGoal;
}

bool measureServer(const QString& kind, const Options& options)
{
    QTemporaryDir folder;
    Session session(kind, options, folder.path());
    if (!session.error().isEmpty()) {
        std::printf("%s: not measured: %s\n", qPrintable(kind), qPrintable(session.error()));
        return false;
    }
    Figures figures;
    figures.recorder = session.recorderName();
    measureReference(session, kind, options, figures);
    const bool measured = measureProgram(session, kind, folder.path(), options, figures);

    std::printf("%s: through %s; monitor recorded by %s", qPrintable(kind),
        figures.device.empty() ? "nothing" : figures.device.c_str(), figures.recorder.c_str());
    if (!figures.recorderDelays.empty())
        std::printf(", recorder delay %.1f ms taken off (median of %zu, range %.1f .. %.1f)\n",
            1000 * session.recording().recorderDelay(), figures.recorderDelays.size(),
            1000 * *std::min_element(figures.recorderDelays.begin(), figures.recorderDelays.end()),
            1000 * *std::max_element(figures.recorderDelays.begin(), figures.recorderDelays.end()));
    else
        std::printf(", recorder delay unknown (not taken off)\n");
    if (options.requestDelay > 0)
        std::printf("%s: every request made %.0f ms after it was stamped\n", qPrintable(kind),
            1000 * options.requestDelay);
    if (!figures.referenceStart.empty()) {
        std::printf("%s reference (%s): start %.3f s, pause %.3f s (medians of %zu)\n",
            qPrintable(kind), figures.reference.c_str(), bench::median(figures.referenceStart),
            bench::median(figures.referencePause), figures.referenceStart.size());
        std::printf("reference %s_start_heard_s = %.3f\n", qPrintable(kind),
            bench::median(figures.referenceStart));
        std::printf("reference %s_pause_heard_s = %.3f\n", qPrintable(kind),
            bench::median(figures.referencePause));
    }
    if (!measured)
        return false;
    bool inGoal = true;
    inGoal = report(kind, "start_heard_file_s", figures.startFile, 0.15) && inGoal;
    inGoal = report(kind, "start_heard_stem_s", figures.startStem, 0.25) && inGoal;
    inGoal = report(kind, "pause_heard_s", figures.pause, 0.08) && inGoal;
    inGoal = report(kind, "resume_heard_s", figures.resume, 0.08) && inGoal;
    inGoal = report(kind, "seek_heard_s", figures.seek, 0.08) && inGoal;
    inGoal = report(kind, "playhead_offset_s", figures.offsets, 0.03, true) && inGoal;
    if (!figures.offsets.empty())
        std::printf("%s playhead_offset_s spread: p10 %.3f s, p90 %.3f s over %zu clicks%s\n",
            qPrintable(kind), percentile(figures.offsets, 0.1), percentile(figures.offsets, 0.9),
            figures.offsets.size(),
            figures.clicksOutOfStep > 0 ? qPrintable(
                QStringLiteral(" (%1 clicks out of step left out)").arg(figures.clicksOutOfStep))
                                        : "");
    if (figures.failures > 0)
        std::printf("%s: %d repetitions failed\n", qPrintable(kind), figures.failures);
    std::fflush(stdout);
    return inGoal && figures.failures == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    test::ChildProcess::endChildrenOnSignal();
    Options options;
    const QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        const auto number = [&] {
            ++i;
            return next.toDouble();
        };
        if (a == "--server" && !next.isEmpty()) {
            options.servers
                = next == "both" ? QStringList{"pulseaudio", "pipewire"} : QStringList{next};
            ++i;
        } else if (a == "--runs" && !next.isEmpty()) {
            options.runs = std::max(1, static_cast<int>(number()));
        } else if (a == "--request-delay-ms" && !next.isEmpty()) {
            options.requestDelay = std::max(0.0, number() / 1000);
        } else if (a == "--reference-latency-ms" && !next.isEmpty()) {
            options.referenceLatency = std::max(0.002, number() / 1000);
        } else if (a == "--recorder-latency-ms" && !next.isEmpty()) {
            options.recorderLatency = std::max(0.001, number() / 1000);
        } else if (a == "--pipewire-quantum" && !next.isEmpty()) {
            options.pipeWireQuantum = std::max(32, static_cast<int>(number()));
        } else if (a == "--verbose") {
            options.verbose = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    // The library database and everything else the program stores stay in a folder of their own.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    bool allInGoal = true;
    for (const QString& kind : options.servers)
        allInGoal = measureServer(kind, options) && allInGoal;
    if (options.servers.contains("pipewire"))
        allInGoal = bench::measureSmallCycle(bench::SmallCycle{}) && allInGoal;
    return allInGoal ? 0 : 1;
}
