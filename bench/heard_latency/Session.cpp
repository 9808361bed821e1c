/*
 * Builds the player the program would make, and a session that starts a private sound server,
 * records its monitor through a recorder child process and times requests against what that
 * recording has received. Every wait goes through waitUntil, which moves the recorder's queued
 * pieces into the recording, tests a condition and otherwise runs the Qt event loop, which the 2
 * ms poke timer keeps waking. request() stamps the frame count and steady time before the request
 * is made, and heardAfter subtracts that time from when a frame was heard. Waits and requests need
 * a constructor that left error() empty, since request() uses the monitor unchecked.
 */
#include "heard_latency/Session.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/GuardedOutput.h"
#include "platform/sched/QtScheduler.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>

namespace velvora::bench {

namespace {

constexpr int kRate = MonitorRecording::kRate;

} // namespace

Player::Player()
{
    Scheduler& scheduler = QtScheduler::shared();
    auto made = createDeviceOutput(graph);
    // Read before `made` is moved into the guarded output, after which `made` is empty.
    device = made.get();
    auto output = std::make_unique<GuardedOutput>(graph, std::move(made), scheduler);
    // Keeps whether the device output is the one running and, when it is not, the reason the
    // status gives.
    output->setStatusHandler([this](const GuardedOutput::Status& status) {
        deviceRuns = status.kind == GuardedOutput::Status::Kind::device;
        fallback = status.reason;
    });
    graph.setOutput(std::move(output));
    graph.ensureOutputRunning();
    automation = std::make_unique<ParameterAutomation>(scheduler);
    coordinator
        = std::make_unique<PlaybackCoordinator>(graph, scheduler, *automation, volume, &repository);
}

Player::~Player()
{
    // Released in the body, before any member is destroyed, so the coordinator goes while the
    // graph, automation, volume and repository it was given still exist.
    coordinator.reset();
}

Session::Session(const QString& kind, const Options& options, const QString& folder)
    : options_(options)
    , server_(kind, folder)
{
    // Started before any early return: waitUntil blocks in processEvents until some event comes,
    // and this timer supplies one about every 2 ms.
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
        // Whole milliseconds for parec, e.g. the default 0.005 s gives "5".
        const QString ms = QString::number(std::lround(options.recorderLatency * 1000));
        monitor_ = std::make_unique<StampedMonitor>(QStringLiteral("parec"),
            QStringList{"-d", "soak.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                "--raw", "--latency-msec=" + ms},
            env, pipe);
        recorderName_ = "parec, " + ms.toStdString() + " ms pieces";
    } else {
        const QString quantum = QString::number(options.pipeWireQuantum);
        monitor_ = std::make_unique<StampedMonitor>(QStringLiteral("pw-record"),
            QStringList{"--target", "soak", "-P", "{ stream.capture.sink=true }", "--format", "f32",
                "--rate", "48000", "--channels", "2", "--latency", quantum, "-"},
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

Session::~Session() = default;

// Collects before every test so the condition sees what has arrived; a condition that holds is
// reported even when the limit has just passed.
bool Session::waitUntil(const std::function<bool()>& condition, double limit)
{
    const double until = steadySeconds() + limit;
    for (;;) {
        if (monitor_)
            monitor_->collect(recording_);
        if (condition())
            return true;
        if (steadySeconds() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

bool Session::waitHeard(double seconds)
{
    return waitForFrame(recording_.frames() + std::lround(seconds * kRate));
}

bool Session::waitForFrame(int64_t frame)
{
    // The limit is the time the missing frames take to play plus kWaitLimit, e.g. 96000 frames
    // ahead gives 2 + 5 = 7 s; a frame already reached gives a negative span, clamped to 0.
    const double seconds = static_cast<double>(frame - recording_.frames()) / kRate;
    return waitUntil(
        [&] { return recording_.frames() >= frame; }, std::max(seconds, 0.0) + kWaitLimit);
}

bool Session::waitForSilence(double seconds)
{
    return waitUntil([&] { return recording_.endsInSilence(seconds); }, kWaitLimit);
}

Session::Request Session::request(const std::function<void()>& make)
{
    // One cycle with a margin, at least 50 ms: a quantum of 1024 gives 1.2 * 1024 / 48000 = 0.0256
    // s, so 0.05 is used.
    const double cycle = std::max(0.05, 1.2 * options_.pipeWireQuantum / kRate);
    // The condition never holds, so this always runs the event loop for the whole random span.
    waitUntil([] { return false; }, std::uniform_real_distribution<double>(0, cycle)(random_));
    // Collects once more so the stamped frame count includes all that arrived before the stamp.
    monitor_->collect(recording_);
    const Request stamped{recording_.frames(), steadySeconds()};
    // The event loop goes on meanwhile, as it does before a late press: the automation's steps
    // and the coordinator's tick keep coming, so that the state the request meets is the same.
    if (options_.requestDelay > 0)
        waitUntil([] { return false; }, options_.requestDelay);
    make();
    return stamped;
}

} // namespace velvora::bench
