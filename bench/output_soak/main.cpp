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
// Then a stem track in the same conditions: four MP3 stems as the separation writes them (44.1 kHz
// stereo at 320 kbit/s, bare frames without a tag or an Info header, in the track's
// Stems/<track id>/htdemucs/<input name>/ folder, found there as the program finds them), each a
// steady tone of its own, so that every stem sounds all along, played by a stem player on a stem
// voice of the same graph at rate 1.12 (the stretcher on every stem), sought once and paused once.
// Per server
//   ratio <server>_stem_gaps = N      silences of 20 ms or more, other than the deliberate pause
//   reference <server>_stem_gaps = M  the same of the server's own player (paplay on PulseAudio,
//                                     with the PulseAudio output's buffer; pw-play on PipeWire, at
//                                     the PipeWire output's cycle) playing the four stems mixed and
//                                     stretched to 1.12 beforehand, straight through, under the
//                                     same load
//   stem_dropouts_counted = N         what the output itself counted as gaps
// Goals: 0 on PulseAudio; no more than the reference on PipeWire.
//
// Then the same stem track, at least a minute of it, under a heavier load: stress-ng with 32 busy
// loops (four per core on eight cores) and a compile of this project with eight jobs, both started
// before and ended after each play. The program and the server's own player take turns in the one
// run (program first, then the reference), each under a load of its own start:
//   ratio <server>_heavy_stem_gaps = N      the program's silences of 20 ms or more
//   reference <server>_heavy_stem_gaps = M  the server's own player's (paplay, pw-play)
//   heavy_stem_dropouts_counted = N         what the output itself counted as gaps
//   heavy_stem_underruns_counted = N        voices that ran dry before their audio was decoded
//   heavy_load_average = L                  the one-minute load average as the program's play ends
// and what the threads got (the program's debug-log lines, said by its first play, and which of its
// and the server's threads run in real time). With --runs N, the program and the reference take
// turns N times and the sums of their gaps over the runs follow.
// Goal: no more than the reference on either server.
//
// Then the same stem track as a teacher plays it: as an ordinary user (nobody), whose private
// server and recorder run as that user too, in a runtime folder of its own, with a real-time
// limit of 0, under the usual load (every core busy). The benchmark itself runs as root for the
// load and the real-time service; each play is this benchmark started again as the user
// (--play-as-child), the program and the server's own player in turn in the one run, each under
// a load of its own start. Two conditions:
//   user_stem        the desktop's real-time service is there: a private RealtimeKit on a private
//                    system bus (DBUS_SYSTEM_BUS_ADDRESS), which the server asks too
//   norealtime_stem  no real-time service at all: the system bus address leads nowhere
// Per server and condition
//   ratio <server>_<condition>_gaps = N      the program's silences of 20 ms or more
//   reference <server>_<condition>_gaps = M  the server's own player's (paplay, pw-play)
//   <condition>_load_average = L             the one-minute load average as each play ends
// and, for each play, what the threads got: the program's debug-log lines on its output and
// decoding threads, the program's threads found in real time, and the server's.
// Goal: no more than the reference.
//
// A third condition as the ordinary user, norealtime_queue (QueueSoak.h), without a real-time
// service too: a queue as a teacher plays it, through the program's own playback coordinator
// (built as the composition root builds it, over a library database in a data folder of the
// user's own): three stem tracks of 20 s (the same four MP3 stems, each track a copy where its
// separation would leave it), each handing over to the next through the ambient bridge (its loop
// comes in under the track 8 s before the end, sounds alone for 3 s after it and fades into the
// next track over 4 s), with the target tempo set every 6 s heard as the speed control sets it:
// the track's own, then rate 0.93 and 1.07 in turn. About 66 s are heard. No part of it is meant
// to be silent (the bridge's loop sounds the "other" stem at the ambient level all along, and its
// fades cross), so every silence counts. The reference is the server's own player playing the
// four stems mixed and stretched to the same rates in turn, as long as the queue is heard.
//   ratio <server>_norealtime_queue_gaps = N      the program's silences of 20 ms or more
//   reference <server>_norealtime_queue_gaps = M  the server's own player's
//   norealtime_queue_load_average = L             the one-minute load average as each play ends
//   norealtime_queue_dropouts_counted = N         what the output itself counted as gaps
//   norealtime_queue_underruns_counted = N        voices that ran dry before their audio came
// and where each gap falls: in which part of the queue (a track alone, the bridge's loop under
// the track from its opening on, the loop alone, the crossfade into the next track) and beside
// which tempo change (from 0.5 s before to 1.5 s after it), as does each debug-log report of the
// output's dropouts and the voices' underruns (QueueMoments.h); and how long each of the
// program's threads ran and waited for a processor.
// Goal: no more than the reference.
//
// With --norealtime-takes N, the condition without a real-time service alone, in takes: N takes of
// --take-seconds S heard (default 30) by the program and N by the server's own player, in turn,
// all under the one usual load started before the first, so that the two are compared at the same
// load. Per take its gaps and the load as it ends, then
//   ratio <server>_norealtime_takes_gaps = N      the program's takes' silences, summed
//   reference <server>_norealtime_takes_gaps = M  the server's own player's
// Goal: no more than the reference.
//
// Options: --server pulseaudio|pipewire|both (default both), --seconds N (track length, default
// 180), --no-load (a quiet machine, for comparison), --runs N (runs per server, default 1),
// --portaudio (PortAudio's default device through ALSA's plugin for the server, as a comparison),
// --pulse-protocol (the PulseAudio protocol even where PipeWire runs: PipeWire's PulseAudio
// server, as a comparison), --no-reference (leave out the reference: the server's own paplay with
// the same buffer as the PulseAudio protocol output, playing the track straight through under the
// same load, printed as reference_gaps and reference_largest_step_ratio), --stem-seconds N (the
// stem track's length, default 60), --no-stems (the file alone), --stems-only (the stem track
// alone), --no-heavy (leave out the heavy condition), --heavy-only (the heavy condition alone, to
// iterate on it), --no-user (leave out the conditions as an ordinary user), --user-only (those
// alone; they need root), --queue-only (norealtime_queue alone, to iterate on it). A server that is
// not installed is skipped, and said so.
#include "output_soak/QueueSoak.h"
#include "output_soak/Soak.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/sched/QtScheduler.h"
#include "platform/sched/ThreadPriority.h"
#include "playback/AudioEngine.h"
#include "playback/ParameterAutomation.h"
#include "playback/StemPlayer.h"
#include "processing/DemucsProcessor.h"
#include "support/AsOtherUser.h"
#include "support/AudioFixtures.h"
#include "support/MachineLoad.h"
#include "support/PrivateRealtimeKit.h"
#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

using namespace velvora;

namespace velvora::soak {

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
                figures.gapsAt.push_back({start, length});
                std::fprintf(stderr, "  gap of %.3f s at %.3f s\n", length, start);
            }
        }
        run = 0;
    }
    return figures;
}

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

// The heavy condition's stem track: long enough that more than a minute is heard at kStemRate.
constexpr double kHeavyStemSeconds = 72.0;
// The conditions as an ordinary user: more than a minute heard, after the seek's jump.
constexpr double kUserStemSeconds = 80.0;

// What a run does to the playing track, on the clock from its start: one seek and one pause.
struct Moves {
    double seekAt; // seconds after the start
    double seekTo; // seconds of the track
    double pauseAt; // seconds after the start
    double pauseFor;
    double limit; // seconds after the start at which the run gives up waiting for the end
};

void drive(const Moves& moves, const bool& finished, const std::function<void(double)>& seek,
    const std::function<void()>& pause, const std::function<void()>& resume)
{
    QElapsedTimer clock;
    clock.start();
    bool sought = false, paused = false, resumed = false;
    while (!finished) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
        const double t = clock.elapsed() / 1000.0;
        if (!sought && t >= moves.seekAt) {
            seek(moves.seekTo);
            sought = true;
        } else if (!paused && t >= moves.pauseAt) {
            pause();
            paused = true;
        } else if (paused && !resumed && t >= moves.pauseAt + moves.pauseFor) {
            resume();
            resumed = true;
        }
        if (t > moves.limit)
            break;
    }
    test::waitWithEvents(1000); // the server's buffer plays out
}

bool playReference(
    const PrivateSoundServer& server, const QString& path, double seconds, bool pipeWirePlayer)
{
    const int timeoutMs = static_cast<int>((seconds + 60) * 1000);
    if (pipeWirePlayer)
        return runTool("pw-play",
            {"--latency", QString::number(PipeWireOutput::kLatencyFrames), path},
            server.environment(), timeoutMs);
    // The server's own player with the PulseAudio protocol output's buffer.
    return runTool("paplay",
        {"--latency-msec=" + QString::number(std::lround(PulseAudioOutput::kTargetLatency * 1000)),
            "--process-time-msec="
                + QString::number(std::lround(PulseAudioOutput::kRequestInterval * 1000)),
            path},
        server.environment(), timeoutMs);
}

// Whether the server was skipped, else whether the run was measured and in goal.
struct Outcome {
    bool skipped = false;
    bool inGoal = false;
};

Outcome fileSoak(const QString& kind, const Options& options, const QString& track,
    double materialStep, const QString& loadFolder, bool reference)
{
    Stage stage(kind, options.load ? Load::usual : Load::none, loadFolder, [&] {
        if (kind == "pulseaudio" && !reference)
            timePipeWireAttempt();
    });
    if (!stage.ready())
        return {stage.skipped(), false};
    if (reference) {
        const bool played
            = playReference(stage.server(), track, options.seconds, /*pipeWirePlayer=*/false);
        test::waitWithEvents(500);
        const QString& recording = stage.finish();
        if (!played) {
            std::printf("%s: paplay not measured\n", qPrintable(kind));
            return {false, true};
        }
        const Figures figures = measure(recording, options.seconds, 0.0);
        std::printf("%s: paplay with the same buffer: heard %.1f s of %.1f s\n", qPrintable(kind),
            figures.heardSeconds, options.seconds);
        std::printf("reference_gaps = %d\n", figures.gaps);
        std::printf("reference_largest_step_ratio = %.2f\n", figures.largestStep / materialStep);
        std::fflush(stdout);
        return {false, true};
    }

    QtScheduler scheduler;
    AudioGraph graph(AudioGraph::Config{});
    ProgramOutput output(graph, scheduler, options);
    ParameterAutomation automation(scheduler);
    AudioEngine engine(graph, AudioGraph::VoiceId::single, scheduler, automation);
    bool finished = false;
    engine.onPlaybackFinished = [&] { finished = true; };
    engine.load(track);
    engine.play();
    const Moves moves{0.1 * options.seconds, 0.2 * options.seconds, 0.35 * options.seconds, 1.5,
        options.seconds + 30.0};
    drive(
        moves, finished,
        [&](double to) {
            engine.seek(to);
            std::fprintf(stderr, "  seek\n");
        },
        [&] { engine.player().pause(); }, [&] { engine.resume(); });
    const int64_t dropouts = output.guarded->dropouts();
    const std::string deviceName = output.device->name();
    const QString& recording = stage.finish();
    if (!output.deviceRuns) {
        std::printf(
            "%s: not measured: no sound device (%s)\n", qPrintable(kind), output.fallback.c_str());
        return {false, false};
    }
    const Figures figures = measure(recording, moves.seekAt, moves.pauseFor);
    std::printf(
        "%s through %s: heard %.1f s of %.1f s, deliberate pause %s, largest step at %.3f s\n",
        qPrintable(kind), deviceName.c_str(), figures.heardSeconds,
        options.seconds - (moves.seekTo - moves.seekAt) + moves.pauseFor,
        figures.pauseFound ? "found" : "NOT found", figures.largestStepAt);
    std::printf("gaps = %d\n", figures.gaps);
    std::printf("largest_step_ratio = %.2f\n", figures.largestStep / materialStep);
    std::printf("dropouts_counted = %lld\n", static_cast<long long>(dropouts));
    std::fflush(stdout);
    return {false,
        figures.gaps == 0 && figures.largestStep / materialStep <= 1.5 && figures.pauseFound};
}

bool runFFmpeg(const std::vector<QStringList>& commands)
{
    std::vector<std::unique_ptr<QProcess>> running;
    for (const QStringList& arguments : commands) {
        auto ffmpeg = std::make_unique<QProcess>();
        ffmpeg->start("ffmpeg", QStringList{"-loglevel", "error", "-nostdin", "-y"} + arguments);
        running.push_back(std::move(ffmpeg));
    }
    bool succeeded = true;
    for (const auto& ffmpeg : running) {
        succeeded = ffmpeg->waitForFinished(180000) && ffmpeg->exitStatus() == QProcess::NormalExit
            && ffmpeg->exitCode() == 0 && succeeded;
    }
    return succeeded;
}

std::optional<StemTrack> makeStemTrack(const QString& folder, double seconds)
{
    struct StemTone {
        const char* name;
        int hertz;
    };
    constexpr std::array<StemTone, 4> kTones{
        {{"drums", 1500}, {"bass", 150}, {"vocals", 600}, {"other", 300}}};
    const QUuid id = QUuid::createUuid();
    // The track's stems folder as the program names it (Stems/<id>), and in it what the
    // separation writes: the model's folder with one of the input's name (the separation's input
    // is "_input.wav").
    const QString trackFolder
        = QDir(folder).filePath("Stems/" + id.toString(QUuid::WithoutBraces).toUpper());
    const QString stemFolder = trackFolder + "/htdemucs/_input";
    if (!QDir().mkpath(stemFolder))
        return std::nullopt;
    std::vector<QStringList> encodings;
    QStringList mixInputs;
    for (const StemTone& tone : kTones) {
        const QString path = stemFolder + "/" + tone.name + ".mp3";
        // Bare frames, as the separation's encoder (LAME at its highest quality) writes them: no
        // tag and no Info header. FFmpeg's sine source is at 1/8.
        encodings.push_back({"-f", "lavfi", "-i",
            QString("sine=frequency=%1:duration=%2:sample_rate=44100").arg(tone.hertz).arg(seconds),
            "-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k", "-compression_level", "2",
            "-write_xing", "0", "-id3v2_version", "0", "file:" + path});
        mixInputs << "-i"
                  << "file:" + path;
    }
    if (!runFFmpeg(encodings))
        return std::nullopt;
    StemTrack track;
    track.folder = trackFolder;
    track.id = id;
    track.seconds = seconds;
    try {
        track.stems = DemucsProcessor::collectStems(trackFolder, id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    track.mix = QDir(folder).filePath("stems-mixed.wav");
    if (!runFFmpeg({mixInputs
            + QStringList{"-filter_complex",
                QString("amix=inputs=4:normalize=0,atempo=%1,aresample=48000").arg(kStemRate),
                "-ac", "2", "-c:a", "pcm_f32le", "file:" + track.mix}}))
        return std::nullopt;
    return track;
}

// How a stem run is loaded and what its figures are called ("stem", "heavy_stem").
struct StemCondition {
    Load load;
    const char* name;
    bool sayScheduling = false; // what the program's and the server's threads got
};

// The real-time priority the thread runs at, 0 outside the real-time policies.
int realtimePriorityOf(pid_t thread)
{
    // RealtimeKit sets the policy with SCHED_RESET_ON_FORK.
    const int policy = ::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
    sched_param parameter{};
    if ((policy != SCHED_FIFO && policy != SCHED_RR) || ::sched_getparam(thread, &parameter) != 0)
        return 0;
    return parameter.sched_priority;
}

QString nameOf(const QString& procFolder)
{
    QFile file(procFolder + "/comm");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

QString realtimeThreadsOf(const QString& process)
{
    QStringList granted;
    const QStringList tasks = QDir(process + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        if (const int priority = realtimePriorityOf(task.toInt()); priority > 0)
            granted << QString("%1 at %2").arg(nameOf(process + "/task/" + task)).arg(priority);
    }
    if (granted.isEmpty())
        return QString("none of %1 threads in real time").arg(tasks.size());
    return QString("in real time: ") + granted.join(", ");
}

// Whether the process was started with `entry` (NAME=value) in its environment.
bool environmentHas(const QString& procFolder, const QByteArray& entry)
{
    QFile file(procFolder + "/environ");
    return file.open(QIODevice::ReadOnly) && file.readAll().split('\0').contains(entry);
}

// The threads of this user's sound server processes, as a desktop's would be asked about: those of
// the server whose runtime folder is `runtime` (as root, other servers of root's may run beside
// it, a test's for one).
void sayServerScheduling(const QString& runtime)
{
    const QStringList servers{"pulseaudio", "pipewire", "pipewire-pulse", "wireplumber"};
    const QByteArray entry = "XDG_RUNTIME_DIR=" + runtime.toUtf8();
    const QStringList processes = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& process : processes) {
        const QString folder = "/proc/" + process;
        if (process.toInt() <= 0 || QFileInfo(folder).ownerId() != ::getuid()
            || !servers.contains(nameOf(folder)) || !environmentHas(folder, entry))
            continue;
        std::printf("  server %s (%s): %s\n", qPrintable(nameOf(folder)), qPrintable(process),
            qPrintable(realtimeThreadsOf(folder)));
    }
    std::fflush(stdout);
}

StemOutcome playedByServer(Stage& stage, const QString& kind, const QString& material,
    double heardSeconds, const char* name, bool sayScheduling)
{
    const bool pipeWire = kind != "pulseaudio";
    const bool played = playReference(stage.server(), material, heardSeconds, pipeWire);
    test::waitWithEvents(500);
    if (sayScheduling)
        sayServerScheduling(stage.server().environment().value("XDG_RUNTIME_DIR"));
    const double loaded = loadAverage();
    const QString& recording = stage.finish();
    const char* player = pipeWire ? "pw-play" : "paplay";
    if (!played) {
        std::printf("%s: %s not measured on the stem track\n", qPrintable(kind), player);
        return {};
    }
    const Figures figures = measure(recording, heardSeconds, 0.0);
    std::printf("%s stems, %s with the output's buffer: heard %.1f s of %.1f s, load %.1f\n",
        qPrintable(kind), player, figures.heardSeconds, heardSeconds, loaded);
    std::printf("reference %s_%s_gaps = %d\n", qPrintable(kind), name, figures.gaps);
    std::fflush(stdout);
    return {false, figures.gaps};
}

StemOutcome stemSoak(const QString& kind, const Options& options, const StemTrack& track,
    const QString& loadFolder, const StemCondition& condition, bool reference)
{
    Stage stage(kind, condition.load, loadFolder);
    if (!stage.ready())
        return {stage.skipped(), std::nullopt};
    const double heardSeconds = track.seconds / kStemRate;
    if (reference)
        return playedByServer(
            stage, kind, track.mix, heardSeconds, condition.name, condition.sayScheduling);

    QtScheduler scheduler;
    AudioGraph graph(AudioGraph::Config{});
    ProgramOutput output(graph, scheduler, options);
    ParameterAutomation automation(scheduler);
    StemPlayer player(graph, AudioGraph::VoiceId::stemA, scheduler, automation);
    bool finished = false;
    player.onPlaybackFinished = [&] { finished = true; };
    try {
        player.load(track.stems);
    } catch (const std::exception& error) {
        stage.finish();
        std::printf("%s stems: not measured: %s\n", qPrintable(kind), error.what());
        return {};
    }
    player.setRate(kStemRate);
    player.play();
    const Moves moves{
        0.1 * heardSeconds, 0.2 * track.seconds, 0.35 * heardSeconds, 1.5, heardSeconds + 30.0};
    drive(
        moves, finished, [&](double to) { player.seek(to); }, [&] { player.pause(); },
        [&] { player.resume(); });
    if (condition.sayScheduling) {
        std::printf("  program: %s\n", qPrintable(realtimeThreadsOf("/proc/self")));
        sayServerScheduling(stage.server().environment().value("XDG_RUNTIME_DIR"));
    }
    const int64_t dropouts = output.guarded->dropouts();
    const int64_t underruns = graph.underruns();
    const std::string deviceName = output.device->name();
    const double loaded = loadAverage();
    const QString& recording = stage.finish();
    if (!output.deviceRuns) {
        std::printf("%s stems: not measured: no sound device (%s)\n", qPrintable(kind),
            output.fallback.c_str());
        return {};
    }
    const Figures figures = measure(recording, moves.seekAt, moves.pauseFor);
    std::printf("%s stems at rate %.2f through %s: heard %.1f s of %.1f s, deliberate pause %s\n",
        qPrintable(kind), static_cast<double>(kStemRate), deviceName.c_str(), figures.heardSeconds,
        heardSeconds - (moves.seekTo - moves.seekAt * kStemRate) / kStemRate + moves.pauseFor,
        figures.pauseFound ? "found" : "NOT found");
    std::printf("ratio %s_%s_gaps = %d\n", qPrintable(kind), condition.name, figures.gaps);
    std::printf("%s_dropouts_counted = %lld\n", condition.name, static_cast<long long>(dropouts));
    std::printf("%s_underruns_counted = %lld\n", condition.name, static_cast<long long>(underruns));
    if (condition.load == Load::heavy)
        std::printf("heavy_load_average = %.1f\n", loaded);
    std::fflush(stdout);
    if (!figures.pauseFound)
        return {};
    return {false, figures.gaps};
}

// The stem track under the heavy load, the program and the server's own player in turn in each
// run; true when every run of the program lost no more than the reference beside it.
bool heavyCondition(
    const QString& kind, const Options& options, const StemTrack& track, const QString& loadFolder)
{
    const StemCondition heavy{Load::heavy, "heavy_stem", true};
    bool inGoal = true;
    int programTotal = 0;
    int referenceTotal = 0;
    int measured = 0;
    for (int run = 0; run < options.runs; ++run) {
        const StemOutcome program = stemSoak(kind, options, track, loadFolder, heavy, false);
        if (program.skipped)
            return true;
        const StemOutcome reference = stemSoak(kind, options, track, loadFolder, heavy, true);
        const bool met = program.gaps && reference.gaps && *program.gaps <= *reference.gaps;
        if (program.gaps && reference.gaps) {
            std::printf("%s heavy_stem_gaps = %d (goal <= %d, the reference's: %s)\n",
                qPrintable(kind), *program.gaps, *reference.gaps, met ? "met" : "missed");
            programTotal += *program.gaps;
            referenceTotal += *reference.gaps;
            ++measured;
        }
        std::fflush(stdout);
        inGoal = met && inGoal;
    }
    // A lost cycle or two either way is the server's luck; the sum over the runs shows a lead.
    if (measured > 1)
        std::printf("%s heavy_stem_gaps over %d runs: program %d, reference %d\n", qPrintable(kind),
            measured, programTotal, referenceTotal);
    return inGoal;
}

// The conditions as an ordinary user: the figures' names, and whether RealtimeKit is there.
struct UserCondition {
    const char* name;
    bool realtimeKit;
};

// The child's exit codes: measured, or the server is not installed.
constexpr int kChildMeasured = 0;
constexpr int kChildSkipped = 2;

// One play as `user` under the usual load, started here: this benchmark again, as
// playAsChild(), with the system bus at `bus`. Passes on what it printed; the gaps it heard.
StemOutcome playAsUserUnderLoad(const test::OtherUser& user, const QString& kind,
    const StemTrack& track, const UserCondition& condition, const QString& bus, bool reference)
{
    std::fflush(stdout);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", bus);
    environment.insert("HOME", "/tmp");
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory("/");
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    test::runsAsOrdinaryUser(child, user);
    child.start(QCoreApplication::applicationFilePath(),
        {"--play-as-child", kind, reference ? "reference" : "program", track.folder,
            track.id.toString(), track.mix, QString::number(track.seconds), condition.name});
    const int limitMs = static_cast<int>((track.seconds / kStemRate + 240) * 1000);
    const bool ended = child.waitForFinished(limitMs);
    const double loaded = loadAverage();
    if (!ended) {
        child.kill();
        child.waitForFinished(3000);
    }
    const QByteArray said = child.readAllStandardOutput();
    std::fwrite(said.constData(), 1, static_cast<std::size_t>(said.size()), stdout);
    std::printf("%s_load_average = %.1f\n", condition.name, loaded);
    std::fflush(stdout);
    if (!ended || child.exitStatus() != QProcess::NormalExit)
        return {};
    if (child.exitCode() == kChildSkipped)
        return {true, std::nullopt};
    const QRegularExpression figure(
        QString("^(ratio|reference) \\S+_%1_gaps = (\\d+)$").arg(QString::fromUtf8(condition.name)),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch found = figure.match(QString::fromUtf8(said));
    if (child.exitCode() != kChildMeasured || !found.hasMatch())
        return {};
    return {false, found.captured(2).toInt()};
}

StemOutcome playAsUser(const test::OtherUser& user, const QString& kind, const StemTrack& track,
    const QString& loadFolder, const UserCondition& condition, const QString& bus, bool reference)
{
    MachineLoad load(loadFolder, Load::usual);
    test::waitWithEvents(5000); // let the load reach its height before the music starts
    return playAsUserUnderLoad(user, kind, track, condition, bus, reference);
}

// The stem track as an ordinary user, the program and the server's own player in turn in each
// run; true when every run of the program lost no more than the reference beside it.
std::optional<test::OtherUser> userToPlayAs(const QString& kind, const char* condition)
{
    std::optional<test::OtherUser> user = test::otherUser();
    if (!user || !user->root || !::getpwuid(user->uid)) {
        std::printf(
            "%s %s: not measured: needs root and the user nobody\n", qPrintable(kind), condition);
        return std::nullopt;
    }
    return user;
}

// Without the real-time service, the system bus's address leads nowhere, as on a desktop
// without one.
QString noSystemBus(const QString& loadFolder)
{
    return "unix:path=" + loadFolder + "/no-system-bus";
}

bool userCondition(const QString& kind, const Options& options, const StemTrack& track,
    const QString& loadFolder, const UserCondition& condition)
{
    const std::optional<test::OtherUser> user = userToPlayAs(kind, condition.name);
    if (!user)
        return false;
    const passwd* account = ::getpwuid(user->uid);
    std::optional<test::PrivateRealtimeKit> service;
    QString bus = noSystemBus(loadFolder);
    if (condition.realtimeKit) {
        service.emplace(QString::fromLocal8Bit(account->pw_name));
        if (!service->error().isEmpty()) {
            std::printf("%s %s: not measured: RealtimeKit: %s\n", qPrintable(kind), condition.name,
                qPrintable(service->error()));
            return false;
        }
        bus = service->address();
    }
    bool inGoal = true;
    for (int run = 0; run < options.runs; ++run) {
        const StemOutcome program
            = playAsUser(*user, kind, track, loadFolder, condition, bus, false);
        if (program.skipped)
            return true;
        const StemOutcome reference
            = playAsUser(*user, kind, track, loadFolder, condition, bus, true);
        const bool met = program.gaps && reference.gaps && *program.gaps <= *reference.gaps;
        if (program.gaps && reference.gaps)
            std::printf("%s %s_gaps = %d (goal <= %d, the reference's: %s)\n", qPrintable(kind),
                condition.name, *program.gaps, *reference.gaps, met ? "met" : "missed");
        std::fflush(stdout);
        inGoal = met && inGoal;
    }
    return inGoal;
}

// The condition without a real-time service in short takes, the program's and the server's own
// player's in turn, all under the one load started before the first: the two are compared at the
// same load, which the separate loads of userCondition() do not promise. Prints each take's gaps
// and load, and the sums; true when the program's sum is no more than the reference's.
bool norealtimeTakes(
    const QString& kind, const Options& options, const StemTrack& track, const QString& loadFolder)
{
    const UserCondition condition{"norealtime_stem", false};
    const std::optional<test::OtherUser> user = userToPlayAs(kind, condition.name);
    if (!user)
        return false;
    MachineLoad load(loadFolder, Load::usual);
    test::waitWithEvents(5000); // let the load reach its height before the music starts
    std::vector<std::string> takes;
    int programGaps = 0, referenceGaps = 0;
    for (int take = 0; take < options.takes; ++take) {
        for (const bool reference : {false, true}) {
            const StemOutcome outcome = playAsUserUnderLoad(
                *user, kind, track, condition, noSystemBus(loadFolder), reference);
            if (outcome.skipped)
                return true;
            if (!outcome.gaps) {
                std::printf("%s norealtime take %d: not measured\n", qPrintable(kind), take + 1);
                return false;
            }
            (reference ? referenceGaps : programGaps) += *outcome.gaps;
            char line[160];
            std::snprintf(line, sizeof line, "take %d %-8s gaps = %d at load %.1f", take + 1,
                reference ? (kind == "pulseaudio" ? "paplay" : "pw-play") : "program",
                *outcome.gaps, loadAverage());
            takes.emplace_back(line);
        }
    }
    std::printf("%s norealtime_stem takes of %.0f s heard, in turn under one load:\n",
        qPrintable(kind), track.seconds / kStemRate);
    for (const std::string& line : takes)
        std::printf("  %s\n", line.c_str());
    const bool met = programGaps <= referenceGaps;
    std::printf("ratio %s_norealtime_takes_gaps = %d\n", qPrintable(kind), programGaps);
    std::printf("reference %s_norealtime_takes_gaps = %d\n", qPrintable(kind), referenceGaps);
    std::printf("%s norealtime_takes_gaps = %d (goal <= %d, the reference's: %s)\n",
        qPrintable(kind), programGaps, referenceGaps, met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

// The child's side of playAsUser(), with its arguments: the server's kind, "program" or
// "reference", the stem track's folder, id, mix and length, and the condition's name.
int playAsChild(const QStringList& arguments)
{
    if (arguments.size() != 7)
        return 1;
    // Interrupted, the benchmark takes this play and its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    setSchedulingReport(
        [](const std::string& line) { std::printf("  program's log: %s\n", line.c_str()); });
    const passwd* account = ::getpwuid(::getuid());
    std::printf("  as %s, system bus %s\n", account ? account->pw_name : "?",
        qgetenv("DBUS_SYSTEM_BUS_ADDRESS").constData());
    StemTrack track;
    track.folder = arguments.at(2);
    track.id = QUuid(arguments.at(3));
    track.mix = arguments.at(4);
    track.seconds = arguments.at(5).toDouble();
    try {
        track.stems = DemucsProcessor::collectStems(track.folder, track.id);
    } catch (const std::exception& error) {
        std::printf("%s stems: not measured: %s\n", qPrintable(arguments.at(0)), error.what());
        return 1;
    }
    const QByteArray name = arguments.at(6).toUtf8();
    const bool reference = arguments.at(1) == "reference";
    const StemCondition condition{Load::none, name.constData(), true};
    const StemOutcome outcome = name == kQueueCondition
        ? queueSoak(arguments.at(0), track, reference)
        : stemSoak(arguments.at(0), Options{}, track, QString(), condition, reference);
    std::fflush(stdout);
    if (outcome.skipped)
        return kChildSkipped;
    return outcome.gaps ? kChildMeasured : 1;
}

} // namespace velvora::soak

int main(int argc, char** argv)
{
    using namespace velvora::soak;
    QCoreApplication app(argc, argv);
    ChildProcess::endChildrenOnSignal();
    Options options;
    const QStringList arguments = app.arguments();
    if (arguments.size() > 1 && arguments.at(1) == "--play-as-child")
        return playAsChild(arguments.mid(2));
    // What the output's and the decoding threads got, said once by the first play.
    setSchedulingReport(
        [](const std::string& line) { std::printf("  program's log: %s\n", line.c_str()); });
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
        } else if (a == "--stem-seconds" && !next.isEmpty()) {
            options.stemSeconds = std::max(20.0, next.toDouble());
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
        } else if (a == "--no-stems") {
            options.stems = false;
        } else if (a == "--stems-only") {
            options.file = false;
        } else if (a == "--no-heavy") {
            options.heavy = false;
        } else if (a == "--heavy-only") {
            options.file = false;
            options.stems = false;
            options.heavy = true;
            options.user = false;
        } else if (a == "--no-user") {
            options.user = false;
        } else if (a == "--norealtime-takes" && !next.isEmpty()) {
            options.file = false;
            options.stems = false;
            options.heavy = false;
            options.user = false;
            options.takes = std::max(1, next.toInt());
            ++i;
        } else if (a == "--take-seconds" && !next.isEmpty()) {
            options.takeSeconds = std::max(20.0, next.toDouble());
            ++i;
        } else if (a == "--user-only") {
            options.file = false;
            options.stems = false;
            options.heavy = false;
            options.user = true;
        } else if (a == "--queue-only") {
            options.file = false;
            options.stems = false;
            options.heavy = false;
            options.user = true;
            options.userStems = false;
        }
    }
    QTemporaryDir folder;
    if (options.load || options.heavy || options.user || options.takes > 0)
        MachineLoad::configure(folder.path());
    const QString track = folder.path() + "/two-tones.wav";
    const double materialStep = options.file ? writeTwoTones(track, options.seconds) : 0.0;
    std::optional<StemTrack> stemTrack;
    if (options.stems) {
        stemTrack = makeStemTrack(folder.path(), options.stemSeconds);
        if (!stemTrack)
            std::printf("stems: not measured: the ffmpeg command could not make the stem track\n");
    }
    std::optional<StemTrack> heavyTrack;
    if (options.heavy) {
        heavyTrack = makeStemTrack(folder.path() + "/heavy", kHeavyStemSeconds);
        if (!heavyTrack)
            std::printf("heavy: not measured: the ffmpeg command could not make the stem track\n");
    }
    if (options.user || options.takes > 0) {
        // The user reads the tracks where they lie; nothing else of the folder.
        QFile::setPermissions(folder.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                | QFile::ExeOther);
    }
    const bool userStems = (options.user && options.userStems) || options.takes > 0;
    std::optional<StemTrack> userTrack;
    if (userStems) {
        const double seconds
            = options.takes > 0 ? options.takeSeconds * kStemRate : kUserStemSeconds;
        userTrack = makeStemTrack(folder.path() + "/user", seconds);
        if (!userTrack)
            std::printf("user: not measured: the ffmpeg command could not make the stem track\n");
    }
    std::optional<StemTrack> queueTrack;
    if (options.user) {
        queueTrack = makeQueueTrack(folder.path() + "/queue");
        if (!queueTrack)
            std::printf("queue: not measured: the ffmpeg command could not make the queue\n");
    }
    bool allInGoal = (!options.stems || stemTrack.has_value())
        && (!options.heavy || heavyTrack.has_value()) && (!userStems || userTrack.has_value())
        && (!options.user || queueTrack.has_value());
    const StemCondition usual{options.load ? Load::usual : Load::none, "stem"};
    for (const QString& kind : options.servers) {
        bool skipped = false;
        for (int run = 0; run < options.runs && !skipped && options.file; ++run) {
            const Outcome outcome
                = fileSoak(kind, options, track, materialStep, folder.path(), false);
            skipped = outcome.skipped;
            allInGoal = (outcome.skipped || outcome.inGoal) && allInGoal;
            if (!skipped && options.reference && run == 0)
                fileSoak(kind, options, track, materialStep, folder.path(), true);
        }
        if (!stemTrack || skipped)
            continue;
        std::vector<std::optional<int>> stemGaps;
        std::optional<int> referenceGaps;
        for (int run = 0; run < options.runs && !skipped; ++run) {
            const StemOutcome outcome
                = stemSoak(kind, options, *stemTrack, folder.path(), usual, false);
            skipped = outcome.skipped;
            stemGaps.push_back(outcome.gaps);
            if (!skipped && options.reference && run == 0)
                referenceGaps
                    = stemSoak(kind, options, *stemTrack, folder.path(), usual, true).gaps;
        }
        if (skipped)
            continue;
        // PulseAudio holds its queue on its own: no gap at all. A PipeWire graph also misses
        // cycles that no client can help; its own player, beside the program, shows how many.
        const bool againstReference = kind != "pulseaudio" && referenceGaps.has_value();
        const int goal = againstReference ? *referenceGaps : 0;
        for (const std::optional<int>& gaps : stemGaps) {
            const bool inGoal = gaps.has_value() && *gaps <= goal;
            if (gaps)
                std::printf("%s stem_gaps = %d (goal <= %d%s: %s)\n", qPrintable(kind), *gaps, goal,
                    againstReference ? ", the reference's" : "", inGoal ? "met" : "missed");
            allInGoal = inGoal && allInGoal;
        }
        std::fflush(stdout);
    }
    if (heavyTrack) {
        for (const QString& kind : options.servers)
            allInGoal = heavyCondition(kind, options, *heavyTrack, folder.path()) && allInGoal;
    }
    if (userTrack && options.takes > 0) {
        for (const QString& kind : options.servers)
            allInGoal = norealtimeTakes(kind, options, *userTrack, folder.path()) && allInGoal;
    }
    if (options.user) {
        for (const QString& kind : options.servers) {
            for (const UserCondition& condition :
                {UserCondition{"user_stem", true}, UserCondition{"norealtime_stem", false}}) {
                if (userTrack && options.userStems)
                    allInGoal = userCondition(kind, options, *userTrack, folder.path(), condition)
                        && allInGoal;
            }
            if (queueTrack)
                allInGoal = userCondition(kind, options, *queueTrack, folder.path(),
                                UserCondition{kQueueCondition, false})
                    && allInGoal;
        }
    }
    return allInGoal ? 0 : 1;
}
