#pragma once

// What the conditions of bench_output_soak share (main.cpp says what it measures): the options,
// the stage every play sounds on, the output the program makes, the gap count of a recording and
// the server's own player beside it.

#include "core/Stems.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/sched/Scheduler.h"
#include "support/MachineLoad.h"
#include "support/PrivateSoundServer.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velvora::soak {

using bench::Load;
using bench::loadAverage;
using bench::MachineLoad;
using test::ChildProcess;
using test::PrivateSoundServer;

struct Figures {
    int gaps = 0;
    double largestStep = 0.0;
    double largestStepAt = 0.0; // seconds after the first sound
    bool pauseFound = false;
    double heardSeconds = 0.0;
    struct Gap {
        double at; // seconds after the first sound
        double length;
    };
    std::vector<Gap> gapsAt; // the counted gaps, in order
};

struct Options {
    QStringList servers{"pulseaudio", "pipewire"};
    double seconds = 180.0;
    double stemSeconds = 60.0;
    bool load = true;
    int runs = 1;
    bool portAudioOnly = false;
    bool pulseProtocolOnly = false;
    bool reference = true;
    bool file = true;
    bool stems = true;
    bool heavy = true;
    bool user = true;
    bool userStems = true; // the conditions as an ordinary user on the stem track (not the queue)
    int takes = 0; // the condition without a real-time service in takes alone (norealtimeTakes)
    double takeSeconds = 30.0; // heard in each take
};

// What every run plays into: a private server of one kind with its sink's monitor recorded, on a
// machine loaded as the options say. `beforeLoad` runs once the server answers, on a quiet
// machine.
class Stage final {
public:
    Stage(const QString& kind, Load load, const QString& loadFolder,
        const std::function<void()>& beforeLoad = {})
        : kind_(kind)
        , server_(kind, folder_.path())
    {
        if (!server_.error().isEmpty()) {
            error_ = server_.error();
            return;
        }
        server_.adoptInCurrentProcess();
        if (beforeLoad)
            beforeLoad();
        if (load != Load::none) {
            load_.emplace(loadFolder, load);
            test::waitWithEvents(5000); // let the load reach its height before the music starts
        }
        recording_ = folder_.path() + "/monitor.raw";
        recorder_ = server_.recordMonitor(recording_);
        if (!recorder_->started())
            error_ = "the recorder is missing";
    }

    // True when the run can go on; else says why not: a server that is not installed is skipped,
    // one that does not answer is not measured.
    [[nodiscard]] bool ready() const
    {
        if (error_.isEmpty())
            return true;
        std::printf("%s: %s: %s\n", qPrintable(kind_), skipped() ? "skipped" : "not measured",
            qPrintable(error_));
        std::fflush(stdout);
        return false;
    }
    [[nodiscard]] bool skipped() const { return server_.missing(); }
    [[nodiscard]] const PrivateSoundServer& server() const { return server_; }

    // Ends the load and the recording; returns the recording's file.
    const QString& finish()
    {
        load_.reset();
        recorder_->end(SIGINT);
        return recording_;
    }

private:
    QString kind_;
    QTemporaryDir folder_;
    PrivateSoundServer server_;
    std::optional<MachineLoad> load_;
    QString recording_;
    std::unique_ptr<ChildProcess> recorder_;
    QString error_;
};

// The output the program makes (GuardedOutput around the sound device, or a comparison the
// options ask for), set on the graph; `deviceRuns` follows the guard's reports.
struct ProgramOutput {
    GuardedOutput* guarded = nullptr;
    const AudioOutput* device = nullptr;
    bool deviceRuns = false;
    std::string fallback;

    ProgramOutput(AudioGraph& graph, Scheduler& scheduler, const Options& options)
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
        output->setStatusHandler([this](const GuardedOutput::Status& status) {
            deviceRuns = status.kind == GuardedOutput::Status::Kind::device;
            fallback = status.reason;
        });
        guarded = output.get();
        graph.setOutput(std::move(output));
    }
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;
};

constexpr float kStemRate = 1.12f;

// The stem track: its stems where a separation leaves them, and the same four mixed and stretched
// to kStemRate at 48 kHz for the reference.
struct StemTrack {
    QString folder; // Stems/<id>, where the stems are found
    QUuid id;
    Stems stems;
    QString mix;
    double seconds = 0.0;
};

// The stem track played by the program, or by the server's own player: the gaps heard, none when
// not measured.
struct StemOutcome {
    bool skipped = false;
    std::optional<int> gaps;
};

// Reads the monitor recording (interleaved float stereo) and counts its silences of 20 ms or more
// between the first and the last sound. The deliberate pause is the first silence that lasts
// about `pauseSeconds` and starts more than `pauseAfter` seconds after the first sound. (The
// recorder's own start under load is too uncertain to place it by the clock.)
Figures measure(const QString& recording, double pauseAfter, double pauseSeconds);

// The reference: the server's own player, straight through; false when it did not play.
bool playReference(
    const PrivateSoundServer& server, const QString& path, double seconds, bool pipeWirePlayer);

// The server's own player plays `material` on the stage, straight through; prints what it heard
// as the reference figure of the condition `name` and, when asked, what the server's threads got.
StemOutcome playedByServer(Stage& stage, const QString& kind, const QString& material,
    double heardSeconds, const char* name, bool sayScheduling);

// The stem track of `seconds` in `folder`, with its mix at kStemRate; none when ffmpeg fails.
std::optional<StemTrack> makeStemTrack(const QString& folder, double seconds);

// Runs the ffmpeg commands side by side; true when every one succeeded.
bool runFFmpeg(const std::vector<QStringList>& commands);

// Which threads of the process in /proc/<process> run in real time, and at what priority.
QString realtimeThreadsOf(const QString& process);
// The threads of this user's sound server processes whose runtime folder is `runtime`.
void sayServerScheduling(const QString& runtime);

} // namespace velvora::soak
