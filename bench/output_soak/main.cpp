// Sound through a real sound server on a busy machine, as a teacher hears it.
//
// For each sound server (PulseAudio, and PipeWire with its PulseAudio server), the benchmark
// starts the server with a null sink in a private runtime folder, records the sink's monitor with
// parec or pw-record, loads the machine (two busy loops per core and a parallel compile of this
// project, ended with the run) and plays a generated three-minute two-tone track through the
// program's own output path: an audio engine on the audio graph, opened through GuardedOutput and
// the sound device, which takes PipeWire's own protocol where PipeWire runs and the PulseAudio
// protocol where only PulseAudio does. Inside the run it seeks once and pauses once.
//
// Per server it prints
//   gaps = N                  silences of 20 ms or more between the first and the last sound,
//                             other than the deliberate pause
//   largest_step_ratio = X    the largest sample-to-sample step heard against the material's own
//   dropouts_counted = N      what the output itself counted as gaps
// Goals: gaps = 0 and largest_step_ratio <= 1.5 on both servers.
// On PulseAudio it also prints how long the sound device's failed PipeWire attempt takes before
// the PulseAudio protocol answers, against the time that protocol takes to start a stream
// (ratio pipewire_attempt_to_pulseaudio_start, measured before the load starts).
//
// Options: --server pulseaudio|pipewire|both (default both), --seconds N (track length, default
// 180), --no-load (a quiet machine, for comparison), --runs N (runs per server, default 1),
// --portaudio (PortAudio's default device through ALSA's plugin for the server, as a comparison),
// --pulse-protocol (the PulseAudio protocol even where PipeWire runs: PipeWire's PulseAudio
// server, as a comparison), --no-reference (leave out the reference: the server's own paplay with
// the same buffer as the PulseAudio protocol output, playing the track straight through under the
// same load, printed as reference_gaps and reference_largest_step_ratio).
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/sched/QtScheduler.h"
#include "playback/AudioEngine.h"
#include "playback/ParameterAutomation.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace velvora;
using test::ChildProcess;
using test::PrivateSoundServer;

namespace {

constexpr int kRate = 48000;
constexpr double kSilenceLevel = 1e-4;
constexpr int kGapFrames = kRate / 50; // 20 ms

bool runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
    int timeoutMs = 180000)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(env);
    process.start();
    if (!process.waitForFinished(timeoutMs))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Two tones, the right channel a little quieter, as a float WAV; returns the material's own
// largest step between two samples.
double writeTwoTones(const QString& path, double seconds)
{
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> samples(2 * frames);
    double largest = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double tone
            = 0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * 554.37 * t);
        samples[2 * i] = static_cast<float>(tone);
        samples[2 * i + 1] = static_cast<float>(0.8 * tone);
        if (i > 0) {
            for (std::size_t c = 0; c < 2; ++c)
                largest = std::max(largest,
                    static_cast<double>(std::abs(samples[2 * i + c] - samples[2 * (i - 1) + c])));
        }
    }
    test::writeWav(path, samples, kRate);
    return largest;
}

struct Figures {
    int gaps = 0;
    double largestStep = 0.0;
    double largestStepAt = 0.0; // seconds after the first sound
    bool pauseFound = false;
    double heardSeconds = 0.0;
};

// Reads the monitor recording (interleaved float stereo) and measures it. The deliberate pause is
// the first silence that lasts about `pauseSeconds` and starts more than `pauseAfter` seconds
// after the first sound. (The recorder's own start under load is too uncertain to place it by
// the clock.)
Figures measure(const QString& recording, double pauseAfter, double pauseSeconds)
{
    Figures figures;
    QFile file(recording);
    if (!file.open(QIODevice::ReadOnly))
        return figures;
    const QByteArray bytes = file.readAll();
    const auto* samples = reinterpret_cast<const float*>(bytes.constData());
    const int64_t frames = bytes.size() / static_cast<int64_t>(2 * sizeof(float));
    auto silent = [&](int64_t i) {
        return std::abs(samples[2 * i]) < kSilenceLevel
            && std::abs(samples[2 * i + 1]) < kSilenceLevel;
    };
    int64_t first = 0;
    while (first < frames && silent(first))
        ++first;
    int64_t last = frames - 1;
    while (last > first && silent(last))
        --last;
    if (first >= frames)
        return figures;
    figures.heardSeconds = static_cast<double>(last - first) / kRate;
    int64_t run = 0;
    for (int64_t i = first; i <= last; ++i) {
        if (i > first) {
            for (int c = 0; c < 2; ++c) {
                const double step = std::abs(samples[2 * i + c] - samples[2 * (i - 1) + c]);
                if (step > figures.largestStep) {
                    figures.largestStep = step;
                    figures.largestStepAt = static_cast<double>(i - first) / kRate;
                }
            }
        }
        if (silent(i)) {
            ++run;
            continue;
        }
        if (run >= kGapFrames) {
            const double start = static_cast<double>(i - run - first) / kRate;
            const double length = static_cast<double>(run) / kRate;
            if (!figures.pauseFound && start > pauseAfter && std::abs(length - pauseSeconds) < 0.3)
                figures.pauseFound = true;
            else {
                ++figures.gaps;
                std::fprintf(stderr, "  gap of %.3f s at %.3f s\n", length, start);
            }
        }
        run = 0;
    }
    return figures;
}

// Two busy loops per core and a parallel compile of this project in `folder` (configured on the
// first use, so that later runs go on compiling); both end with the object.
class MachineLoad final {
public:
    explicit MachineLoad(const QString& folder)
    {
        const int cores = std::max(1, QThread::idealThreadCount());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CCACHE_DISABLE", "1");
        busy_ = std::make_unique<ChildProcess>("stress-ng",
            QStringList{"--cpu", QString::number(2 * cores), "--timeout", "900s", "--quiet"}, env);
        if (!busy_->started())
            std::fprintf(stderr, "  stress-ng is missing: busy loops left out\n");
        const QString build = folder + "/load-build";
        if (!QFile::exists(build + "/build.ninja")
            && !runTool("cmake",
                {"-S", VELVORA_SOURCE_DIR, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"},
                env)) {
            std::fprintf(stderr, "  the project's compile could not be configured\n");
            return;
        }
        compile_ = std::make_unique<ChildProcess>(
            "cmake", QStringList{"--build", build, "-j", QString::number(2 * cores)}, env);
    }

private:
    std::unique_ptr<ChildProcess> busy_;
    std::unique_ptr<ChildProcess> compile_;
};

double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Where only PulseAudio runs, the sound device first tries PipeWire: that try must cost little
// against the PulseAudio protocol's own start.
void timePipeWireAttempt()
{
    AudioGraph graph(AudioGraph::Config{});
    double attempt = 0.0, pulse = 0.0;
    constexpr int kTries = 5;
    for (int i = 0; i < kTries; ++i) {
        PipeWireOutput pipeWire(graph);
        PulseAudioOutput pulseAudio(graph);
        attempt += millisecondsOf([&] { (void)pipeWire.start(); });
        pulse += millisecondsOf([&] { (void)pulseAudio.start(); });
        pulseAudio.stop();
    }
    std::printf("pulseaudio: failed PipeWire attempt %.1f ms, PulseAudio start %.1f ms\n",
        attempt / kTries, pulse / kTries);
    std::printf("ratio pipewire_attempt_to_pulseaudio_start = %.2f\n", attempt / pulse);
    std::fflush(stdout);
}

struct Options {
    QStringList servers{"pulseaudio", "pipewire"};
    double seconds = 180.0;
    bool load = true;
    int runs = 1;
    bool portAudioOnly = false;
    bool pulseProtocolOnly = false;
    bool reference = true;
};

bool soak(const QString& kind, const Options& options, const QString& track, double materialStep,
    const QString& loadFolder, bool reference)
{
    QTemporaryDir folder;
    PrivateSoundServer server(kind, folder.path());
    if (!server.error().isEmpty()) {
        std::printf("%s: not measured: %s\n", qPrintable(kind), qPrintable(server.error()));
        return false;
    }
    server.adoptInCurrentProcess();
    if (kind == "pulseaudio" && !reference)
        timePipeWireAttempt();
    std::optional<MachineLoad> load;
    if (options.load) {
        load.emplace(loadFolder);
        test::waitWithEvents(5000); // let the load reach its height before the music starts
    }
    const QString recording = folder.path() + "/monitor.raw";
    const auto recorder = server.recordMonitor(recording);
    if (!recorder->started()) {
        std::printf("%s: not measured: the recorder is missing\n", qPrintable(kind));
        return false;
    }
    if (reference) {
        // The server's own player with the PulseAudio protocol output's buffer, straight through.
        const bool played = runTool("paplay",
            {"--latency-msec="
                    + QString::number(std::lround(PulseAudioOutput::kTargetLatency * 1000)),
                "--process-time-msec="
                    + QString::number(std::lround(PulseAudioOutput::kRequestInterval * 1000)),
                track},
            server.environment(), static_cast<int>((options.seconds + 60) * 1000));
        test::waitWithEvents(500);
        load.reset();
        recorder->end(SIGINT);
        if (!played) {
            std::printf("%s: paplay not measured\n", qPrintable(kind));
            return true;
        }
        const Figures figures = measure(recording, options.seconds, 0.0);
        std::printf("%s: paplay with the same buffer: heard %.1f s of %.1f s\n", qPrintable(kind),
            figures.heardSeconds, options.seconds);
        std::printf("reference_gaps = %d\n", figures.gaps);
        std::printf("reference_largest_step_ratio = %.2f\n", figures.largestStep / materialStep);
        std::fflush(stdout);
        return true;
    }
    QElapsedTimer clock;
    clock.start();

    QtScheduler scheduler;
    AudioGraph graph(AudioGraph::Config{});
    bool deviceRuns = false;
    std::string fallback;
    GuardedOutput* guarded = nullptr;
    const AudioOutput* device = nullptr;
    {
        std::unique_ptr<AudioOutput> made;
        if (options.portAudioOnly)
            made = std::make_unique<PortAudioOutput>(graph);
        else if (options.pulseProtocolOnly)
            made = std::make_unique<PulseAudioOutput>(graph);
        else
            made = createDeviceOutput(graph);
        device = made.get();
        auto output = std::make_unique<GuardedOutput>(graph, std::move(made), scheduler);
        output->setStatusHandler([&](const GuardedOutput::Status& status) {
            deviceRuns = status.kind == GuardedOutput::Status::Kind::device;
            fallback = status.reason;
        });
        guarded = output.get();
        graph.setOutput(std::move(output));
    }
    ParameterAutomation automation(scheduler);
    AudioEngine engine(graph, AudioGraph::VoiceId::single, scheduler, automation);
    bool finished = false;
    engine.onPlaybackFinished = [&] { finished = true; };
    engine.load(track);
    engine.play();
    const double started = clock.elapsed() / 1000.0;
    const double seekAt = 0.1 * options.seconds, seekTo = 0.2 * options.seconds;
    const double pauseAt = 0.35 * options.seconds, pauseFor = 1.5;
    bool sought = false, paused = false, resumed = false;
    while (!finished) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
        const double t = clock.elapsed() / 1000.0 - started;
        if (!sought && t >= seekAt) {
            engine.seek(seekTo);
            sought = true;
            std::fprintf(stderr, "  seek at %.3f s of the recording\n", clock.elapsed() / 1000.0);
        } else if (!paused && t >= pauseAt) {
            engine.player().pause();
            paused = true;
        } else if (paused && !resumed && t >= pauseAt + pauseFor) {
            engine.resume();
            resumed = true;
        }
        if (t > options.seconds + 30.0)
            break;
    }
    test::waitWithEvents(1000); // the server's buffer plays out
    const int64_t dropouts = guarded->dropouts();
    const std::string deviceName = device->name();
    load.reset();
    recorder->end(SIGINT);
    if (!deviceRuns) {
        std::printf("%s: not measured: no sound device (%s)\n", qPrintable(kind), fallback.c_str());
        return false;
    }
    const Figures figures = measure(recording, seekAt, pauseFor);
    std::printf(
        "%s through %s: heard %.1f s of %.1f s, deliberate pause %s, largest step at %.3f s\n",
        qPrintable(kind), deviceName.c_str(), figures.heardSeconds,
        options.seconds - (seekTo - seekAt) + pauseFor, figures.pauseFound ? "found" : "NOT found",
        figures.largestStepAt);
    std::printf("gaps = %d\n", figures.gaps);
    std::printf("largest_step_ratio = %.2f\n", figures.largestStep / materialStep);
    std::printf("dropouts_counted = %lld\n", static_cast<long long>(dropouts));
    std::fflush(stdout);
    return figures.gaps == 0 && figures.largestStep / materialStep <= 1.5 && figures.pauseFound;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ChildProcess::endChildrenOnSignal();
    Options options;
    const QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        if (a == "--server" && !next.isEmpty()) {
            options.servers
                = next == "both" ? QStringList{"pulseaudio", "pipewire"} : QStringList{next};
            ++i;
        } else if (a == "--seconds" && !next.isEmpty()) {
            options.seconds = std::max(60.0, next.toDouble());
            ++i;
        } else if (a == "--runs" && !next.isEmpty()) {
            options.runs = std::max(1, next.toInt());
            ++i;
        } else if (a == "--portaudio") {
            options.portAudioOnly = true;
        } else if (a == "--pulse-protocol") {
            options.pulseProtocolOnly = true;
        } else if (a == "--no-reference") {
            options.reference = false;
        } else if (a == "--no-load") {
            options.load = false;
        }
    }
    QTemporaryDir folder;
    const QString track = folder.path() + "/two-tones.wav";
    const double materialStep = writeTwoTones(track, options.seconds);
    bool allInGoal = true;
    for (const QString& kind : options.servers) {
        for (int run = 0; run < options.runs; ++run) {
            allInGoal = soak(kind, options, track, materialStep, folder.path(), false) && allInGoal;
            if (options.reference && run == 0)
                soak(kind, options, track, materialStep, folder.path(), true);
        }
    }
    return allInGoal ? 0 : 1;
}
