#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace velvora::test {

// Waits `ms` milliseconds while the calling thread's events go on being handled.
void waitWithEvents(int ms);

// A program run in its own process group, so that whatever it starts ends with it: with the
// object, or, after endChildrenOnSignal(), when the process is interrupted or terminated.
class ChildProcess final {
public:
    // Standard output goes to `output` when given, else nowhere; standard error nowhere. A
    // `realtime` child asks for FIFO scheduling, where allowed, so that a busy machine cannot
    // starve it (a recorder that measures gaps must not make its own).
    ChildProcess(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment, const QString& output = {}, bool realtime = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    // Sends `signal` to the whole group, without waiting.
    void signal(int signal);
    // Sends `signal` to the whole group and waits; SIGKILL after three seconds.
    void end(int signal);

    // SIGINT, SIGTERM and SIGHUP end every running child's group before the process ends.
    static void endChildrenOnSignal();

private:
    QProcess process_;
    bool started_ = false;
};

// Keeps this process's own sound-server variables as they were (for tests that adopt a server).
class ServerVariables final {
public:
    ServerVariables();
    ~ServerVariables();
    ServerVariables(const ServerVariables&) = delete;
    ServerVariables& operator=(const ServerVariables&) = delete;

private:
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

// A sound server of the given kind ("pulseaudio", or "pipewire": PipeWire with its session
// manager and its PulseAudio server) in a runtime folder of its own under `folder`, with one null
// sink "soak" (48 kHz float stereo) as the default sink; or "pipewire-video": PipeWire and its
// session manager without a sink, as a PulseAudio desktop runs it for screen sharing (the
// folder's PipeWire socket is pipeWireFolder()). Clients reach it through environment();
// adoptInCurrentProcess() points this process's own sound clients at it. Ends with the object.
class PrivateSoundServer final {
public:
    // How long PipeWire's graph cycles are: as short as the streams ask for (512 frames for the
    // PulseAudio output), or never shorter than 2048 frames. On a busy machine the parts of
    // PipeWire that do not run in real time (its PulseAudio server, the recorder) now and then miss
    // a short cycle: the sink then plays a hole, or the recording loses a cycle, whatever the
    // client did. Tests that judge a client by a recording take the long ones (as PipeWire does in
    // a virtual machine, for the same reason); measurements of latency and dropouts take what a
    // desktop has.
    enum class Cycles { asAsked, atLeast2048 };

    PrivateSoundServer(const QString& kind, const QString& folder, Cycles cycles = Cycles::asAsked);
    ~PrivateSoundServer();

    // Empty when the server runs; otherwise why not (the program is missing, it does not answer).
    [[nodiscard]] const QString& error() const { return error_; }
    // Whether the server could not start because one of its programs is not installed.
    [[nodiscard]] bool missing() const { return missing_; }
    [[nodiscard]] const QProcessEnvironment& environment() const { return environment_; }
    void adoptInCurrentProcess() const;
    [[nodiscard]] QString pipeWireFolder() const { return runtime_; }
    // Records the null sink's monitor as raw interleaved float stereo at 48 kHz into `path`
    // (parec on PulseAudio, pw-record on PipeWire).
    [[nodiscard]] std::unique_ptr<ChildProcess> recordMonitor(const QString& path) const;

    // Stops every process of the server (SIGSTOP), as a sound system that hangs, or lets them go
    // on (SIGCONT).
    void freeze(bool frozen);

    // Runs a tool of the server (pactl) to its end; true on success.
    bool run(const QString& program, const QStringList& arguments) const;

private:
    void startPulseAudio(const QString& folder);
    void startPipeWire(bool audio, Cycles cycles);
    void waitUntilReady(bool addSink);

    QString kind_;
    QString runtime_;
    QProcessEnvironment environment_;
    QString error_;
    bool missing_ = false;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

} // namespace velvora::test
