/*
 * Starts a PulseAudio or PipeWire sound server whose sockets, home and config all sit under a
 * given folder, and runs its daemons and tools with an environment that points there. Each daemon
 * is a ChildProcess, started in a process group of its own whose id goes into a fixed table;
 * ending the object, or one of the signals that endChildrenOnSignal hooks, kills the whole group.
 * The server constructor builds the environment first. It then starts the daemons in order and
 * polls with waitWithEvents until their socket appears or pactl answers, leaving any failure in
 * error_. ServerVariables saves this process's own server variables around adoptInCurrentProcess.
 */
#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sched.h>
#include <unistd.h>

namespace velvora::test {

namespace {

// Process groups of running children, for a signal handler: plain atomics, no allocation.
std::array<std::atomic<pid_t>, 64> runningGroups{};

// Takes the first free slot (0) by compare-and-swap, so two threads never claim the same one; with
// all 64 slots taken the group goes unrecorded and no signal handler reaches it.
void remember(pid_t group)
{
    for (auto& slot : runningGroups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group))
            return;
    }
}

// Clears only the slot that still holds `group`; a group that was never remembered leaves the
// table as it was.
void forget(pid_t group)
{
    for (auto& slot : runningGroups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

// Kills every recorded group outright, then restores the default action and raises the signal
// again, so the process still ends the way that signal ends it.
void endGroupsAndDie(int signal)
{
    for (auto& slot : runningGroups) {
        if (const pid_t group = slot.load(); group > 0)
            ::kill(-group, SIGKILL);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// What points a sound client at its server.
constexpr std::array<const char*, 5> kServerVariables{"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH",
    "PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"};

} // namespace

// Saves each variable in kServerVariables; qgetenv gives a null array for one that is unset, which
// the destructor tells apart from one set to an empty value.
ServerVariables::ServerVariables()
{
    for (const char* name : kServerVariables)
        saved_.emplace_back(name, qgetenv(name));
}

// Unsets what was unset and puts back every other value, undoing adoptInCurrentProcess or any
// other change to these five.
ServerVariables::~ServerVariables()
{
    for (const auto& [name, value] : saved_) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
}

// Handles events for up to 20 ms at a time and sleeps 5 ms between, so it returns once `ms` has
// passed, up to about 25 ms late; with `ms` of zero or less it returns at once.
void waitWithEvents(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment, const QString& output, bool realtime)
{
    // A program not found on PATH is never started: started_ stays false and the destructor finds
    // nothing running.
    if (QStandardPaths::findExecutable(program).isEmpty())
        return;
    process_.setProgram(program);
    process_.setArguments(arguments);
    process_.setProcessEnvironment(environment);
    // Runs in the child between fork and exec: setpgid(0, 0) makes it the leader of a new group
    // whose id is its own pid, which is why that pid is recorded and negated in kill below.
    process_.setChildProcessModifier([realtime] {
        ::setpgid(0, 0);
        // Priority 50 under SCHED_FIFO; without real-time rights the call fails and the child
        // keeps normal scheduling.
        if (realtime) {
            sched_param priority{};
            priority.sched_priority = 50;
            (void)::sched_setscheduler(0, SCHED_FIFO, &priority);
        }
    });
    // Neither stream goes through a pipe to this process: output goes to the given file or the
    // null device, errors always to the null device.
    process_.setStandardOutputFile(output.isEmpty() ? QProcess::nullDevice() : output);
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start();
    // Waits up to five seconds; only a started child's group enters the table.
    started_ = process_.waitForStarted(5000);
    if (started_)
        remember(static_cast<pid_t>(process_.processId()));
}

// One handler for all three signals; it acts only on groups of children that started and have not
// been ended.
void ChildProcess::endChildrenOnSignal()
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, &endGroupsAndDie);
}

ChildProcess::~ChildProcess()
{
    // SIGTERM, then SIGKILL if the child has not finished within three seconds.
    end(SIGTERM);
}

void ChildProcess::signal(int signal)
{
    // Does nothing once QProcess sees the child ended; the negative pid addresses every process of
    // the group.
    if (process_.state() != QProcess::NotRunning)
        ::kill(-static_cast<pid_t>(process_.processId()), signal);
}

void ChildProcess::end(int signal)
{
    // A child that never started or was already ended returns here, so a second end(), as from the
    // destructor after an explicit call, does nothing.
    if (process_.state() == QProcess::NotRunning)
        return;
    const auto group = static_cast<pid_t>(process_.processId());
    ::kill(-group, signal);
    // Up to three seconds for the given signal, then SIGKILL and up to three seconds more.
    if (!process_.waitForFinished(3000)) {
        ::kill(-group, SIGKILL);
        process_.waitForFinished(3000);
    }
    // What the child left running in its group goes too.
    ::kill(-group, SIGKILL);
    // The slot is freed only after the group is killed, so a signal arriving meanwhile still
    // reaches it.
    forget(group);
}

// Everything the server writes goes under `folder`: run (sockets, with pulse inside), home and
// config.
PrivateSoundServer::PrivateSoundServer(const QString& kind, const QString& folder, Cycles cycles)
    : kind_(kind)
    , runtime_(folder + QStringLiteral("/run"))
{
    QDir().mkpath(runtime_ + QStringLiteral("/pulse"));
    // The runtime folder can be read, written and entered by its owner only.
    QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(folder + QStringLiteral("/home"));
    QDir().mkpath(folder + QStringLiteral("/config"));
    // Starts from this process's environment and overrides the variables that lead to a server, a
    // home or a config so that they point into `folder`; PIPEWIRE_REMOTE and the session bus
    // address are dropped rather than set.
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    environment_.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime_ + QStringLiteral("/pulse"));
    environment_.insert(
        QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + runtime_ + "/pulse/native");
    environment_.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime_);
    environment_.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    environment_.insert(QStringLiteral("HOME"), folder + QStringLiteral("/home"));
    environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/config"));
    environment_.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Only the exact kind "pulseaudio" starts PulseAudio; every other kind starts PipeWire, with
    // its audio parts unless the kind is "pipewire-video".
    if (kind == QStringLiteral("pulseaudio"))
        startPulseAudio(folder);
    else
        startPipeWire(kind != QStringLiteral("pipewire-video"), cycles);
}

// Pops children one at a time so the last started is destroyed first; each destruction ends that
// child's group with SIGTERM, waiting up to six seconds.
PrivateSoundServer::~PrivateSoundServer()
{
    // Clients first, the daemon they need last.
    while (!children_.empty())
        children_.pop_back();
}

void PrivateSoundServer::adoptInCurrentProcess() const
{
    // Variables absent from environment_ are unset here too: PIPEWIRE_REMOTE always is, since the
    // constructor removed it.
    for (const char* name : kServerVariables) {
        if (environment_.contains(QString::fromLatin1(name)))
            qputenv(name, environment_.value(QString::fromLatin1(name)).toUtf8());
        else
            qunsetenv(name);
    }
}

void PrivateSoundServer::freeze(bool frozen)
{
    // Signals each child's whole group, so on PipeWire the private dbus-daemon stops along with
    // the sound daemons.
    for (const auto& child : children_)
        child->signal(frozen ? SIGSTOP : SIGCONT);
}

bool PrivateSoundServer::run(const QString& program, const QStringList& arguments) const
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment_);
    process.start();
    // Ten seconds to finish; a tool that never starts also lands here, and one that hangs is
    // killed; both give false.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    // True only for a normal exit with code 0, so a crash and a nonzero pactl status both count as
    // failure.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::unique_ptr<ChildProcess> PrivateSoundServer::recordMonitor(const QString& path) const
{
    if (kind_ != QStringLiteral("pulseaudio")) {
        // PipeWire's PulseAudio server serves parec's stream off its real-time thread; on a busy
        // machine that stream comes late, and PipeWire then leaves out the whole cycle for every
        // stream in it: parec would cut the very gaps it is there to find. PipeWire's own
        // recorder takes its cycle on the real-time thread, and asks for no shorter cycle than
        // the player does.
        return std::make_unique<ChildProcess>(QStringLiteral("pw-record"),
            QStringList{QStringLiteral("--target"), QStringLiteral("soak"), QStringLiteral("-P"),
                QStringLiteral("{ stream.capture.sink=true }"), QStringLiteral("--format"),
                QStringLiteral("f32"), QStringLiteral("--rate"), QStringLiteral("48000"),
                QStringLiteral("--channels"), QStringLiteral("2"), QStringLiteral("--latency"),
                QStringLiteral("100ms"), QStringLiteral("-")},
            environment_, path, true);
    }
    // parec reads the null sink's monitor source, soak.monitor, as raw samples on standard output,
    // which ChildProcess sends to `path`; both recorders ask for real-time scheduling, and the
    // caller must check started().
    return std::make_unique<ChildProcess>(QStringLiteral("parec"),
        QStringList{QStringLiteral("-d"), QStringLiteral("soak.monitor"),
            QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
            QStringLiteral("--channels=2"), QStringLiteral("--raw"),
            QStringLiteral("--latency-msec=20")},
        environment_, path, true);
}

void PrivateSoundServer::startPulseAudio(const QString& folder)
{
    // The script replaces PulseAudio's default one (the -n flag). It opens a socket with anonymous
    // access at the path PULSE_SERVER names and makes the soak null sink the default, so
    // waitUntilReady adds no sink.
    const QString script = folder + QStringLiteral("/server.pa");
    std::ofstream(script.toStdString())
        << "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << (runtime_ + QStringLiteral("/pulse/native")).toStdString() << "\n"
        << "load-module module-null-sink sink_name=soak format=float32le rate=48000 channels=2\n"
        << "set-default-sink soak\n";
    // --daemonize=no keeps the daemon in the foreground as the process QProcess started, so its
    // group is the one recorded; it never exits when idle and writes no pid file.
    children_.push_back(std::make_unique<ChildProcess>(QStringLiteral("pulseaudio"),
        QStringList{QStringLiteral("--daemonize=no"), QStringLiteral("-n"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("-F"), script},
        environment_));
    // Any start failure counts here as not installed and sets missing_.
    if (!children_.back()->started()) {
        error_ = QStringLiteral("pulseaudio is not installed");
        missing_ = true;
        return;
    }
    waitUntilReady(false);
}

void PrivateSoundServer::startPipeWire(bool audio, Cycles cycles)
{
    // The drop-in under the private XDG_CONFIG_HOME is read by the daemons started below with that
    // environment; a minimum quantum of 2048 frames is about 42.7 ms at 48 kHz.
    if (cycles == Cycles::atLeast2048) {
        const QString drop = environment_.value(QStringLiteral("XDG_CONFIG_HOME"))
            + QStringLiteral("/pipewire/pipewire.conf.d");
        QDir().mkpath(drop);
        std::ofstream((drop + QStringLiteral("/cycles.conf")).toStdString())
            << "context.properties = {\n    default.clock.min-quantum = 2048\n}\n";
    }
    // The session manager wants a bus; a private one keeps the desktop's out of it.
    const QString bus = QStringLiteral("unix:path=") + runtime_ + QStringLiteral("/bus");
    // The bus listens on a socket in the runtime folder; only when it started is its address given
    // to the later children, otherwise they run with no session bus.
    auto dbus = std::make_unique<ChildProcess>(QStringLiteral("dbus-daemon"),
        QStringList{QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--nopidfile"), QStringLiteral("--address=") + bus},
        environment_);
    if (dbus->started()) {
        environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        children_.push_back(std::move(dbus));
        // A fixed 200 ms pause, not a check, before the daemons start.
        waitWithEvents(200);
    }
    // Start order: the daemon, then the session manager, then, for audio, the PulseAudio server,
    // which is pipewire itself run with pipewire-pulse.conf.
    std::vector<std::pair<QString, QStringList>> programs{
        {QStringLiteral("pipewire"), {}}, {QStringLiteral("wireplumber"), {}}};
    if (audio)
        programs.emplace_back(QStringLiteral("pipewire"),
            QStringList{QStringLiteral("-c"), QStringLiteral("pipewire-pulse.conf")});
    // Polls for the daemon's socket pipewire-0 up to 100 times, 100 ms apart, so for about ten
    // seconds.
    const auto daemonListens = [this] {
        for (int i = 0; i < 100; ++i) {
            if (QFileInfo(runtime_ + QStringLiteral("/pipewire-0")).exists())
                return true;
            waitWithEvents(100);
        }
        return false;
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto& [program, arguments] = programs[i];
        children_.push_back(std::make_unique<ChildProcess>(program, arguments, environment_));
        // Children started before a failure stay in children_ and end with the object.
        if (!children_.back()->started()) {
            error_ = program + QStringLiteral(" is not installed");
            missing_ = true;
            return;
        }
        // The session manager and the PulseAudio server give up when the daemon does not listen
        // yet, and on a busy machine it has taken longer than the pause after each start.
        if (i == 0 && !daemonListens()) {
            // missing_ stays false here: the programs exist but the daemon made no socket.
            error_ = kind_ + QStringLiteral(" does not answer");
            return;
        }
        // 300 ms after each program, before the next one starts.
        waitWithEvents(300);
    }
    if (audio)
        waitUntilReady(true);
}

// Polls `pactl info` until the PulseAudio side answers, loads the soak null sink when asked, then
// makes it the default; each failure leaves its own message in error_ and returns.
void PrivateSoundServer::waitUntilReady(bool addSink)
{
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty()) {
        error_ = QStringLiteral("pactl is not installed");
        missing_ = true;
        return;
    }
    bool answers = false;
    // Up to 100 tries, each a pactl run of up to ten seconds followed by a 100 ms wait.
    for (int i = 0; i < 100 && !answers; ++i) {
        answers = run(QStringLiteral("pactl"), {QStringLiteral("info")});
        if (!answers)
            waitWithEvents(100);
    }
    if (!answers) {
        error_ = kind_ + QStringLiteral(" does not answer");
        return;
    }
    // Only PipeWire loads the sink here; PulseAudio got it from its startup script.
    if (addSink
        && !run(QStringLiteral("pactl"),
            {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                QStringLiteral("sink_name=soak"), QStringLiteral("format=float32le"),
                QStringLiteral("rate=48000"), QStringLiteral("channels=2")})) {
        error_ = kind_ + QStringLiteral(" has no null sink");
        return;
    }
    // The session manager makes the new sink known to the server; on a busy machine that has
    // taken longer than five seconds.
    QElapsedTimer waited;
    waited.start();
    // Retries for up to 30 seconds, as set-default-sink fails until the sink is known.
    while (waited.elapsed() < 30000) {
        if (run(QStringLiteral("pactl"),
                {QStringLiteral("set-default-sink"), QStringLiteral("soak")}))
            return;
        waitWithEvents(100);
    }
    error_ = kind_ + QStringLiteral(" has no sink to play on");
}

} // namespace velvora::test
