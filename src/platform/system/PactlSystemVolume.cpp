#include "platform/system/PactlSystemVolume.h"

#include "platform/sched/ThreadStart.h"
#include "platform/system/NullSystemVolume.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>

namespace velvora {

namespace {

// The default sink by name works on every server that speaks the PulseAudio protocol, and
// follows a change of output device without our noticing.
const QString kDefaultSink = QStringLiteral("@DEFAULT_SINK@");

// Runs the client with an argument list and returns its standard output, or none when it could
// not start, timed out or exited with an error (no server answering, for one). Its own process,
// not one of ProcessRunner's: ProcessRunner.h says why.
std::optional<QByteArray> runClient(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // The report is parsed, so it must not come in the user's language.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(PactlSystemVolume::runTimeoutMs))
        return std::nullopt;
    if (!process.waitForFinished(PactlSystemVolume::runTimeoutMs)) {
        process.kill();
        process.waitForFinished(PactlSystemVolume::runTimeoutMs);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

} // namespace

PactlSystemVolume::PactlSystemVolume(QString program)
    : program_(std::move(program))
    , worker_(startThread<std::thread>(QStringLiteral("die Systemlautstärke"), [this] { run(); }))
{
}

PactlSystemVolume::~PactlSystemVolume()
{
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

std::unique_ptr<SystemVolume> PactlSystemVolume::createDefault()
{
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
        return std::make_unique<NullSystemVolume>();
    try {
        return std::make_unique<PactlSystemVolume>();
    } catch (const ThreadRefused&) {
        // The system gives no thread for it: the sound plays at the volume the desktop has.
        qInfo("Velvora: kein Thread für die Systemlautstärke; sie bleibt, wie sie ist");
        return std::make_unique<NullSystemVolume>();
    }
}

std::optional<float> PactlSystemVolume::parseVolume(const QString& report)
{
    static const QRegularExpression percent(QStringLiteral("(\\d+)%"));
    const QRegularExpressionMatch match = percent.match(report);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const int value = match.captured(1).toInt(&ok);
    if (!ok)
        return std::nullopt;
    // The server allows boosting above 100 %; the slider's scale ends at 100.
    return static_cast<float>(std::min(value, 100)) / 100.0f;
}

void PactlSystemVolume::read(ReadDone done)
{
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(done));
    }
    wake_.notify_all();
}

void PactlSystemVolume::write(int percent)
{
    {
        std::lock_guard lock(mutex_);
        pendingWrite_ = std::clamp(percent, 0, 100);
    }
    wake_.notify_all();
}

std::optional<float> PactlSystemVolume::runRead() const
{
    const std::optional<QByteArray> report
        = runClient(program_, {QStringLiteral("get-sink-volume"), kDefaultSink});
    if (!report)
        return std::nullopt;
    return parseVolume(QString::fromUtf8(*report));
}

void PactlSystemVolume::runWrite(int percent) const
{
    (void)runClient(program_,
        {QStringLiteral("set-sink-volume"), kDefaultSink, QString::number(percent) + u'%'});
}

void PactlSystemVolume::run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextWriteAllowed = Clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quitting_ || !reads_.empty() || pendingWrite_; });
        if (!reads_.empty()) {
            ReadDone done = std::move(reads_.front());
            reads_.pop_front();
            if (quitting_) {
                lock.unlock();
                if (done)
                    done(std::nullopt);
                lock.lock();
                continue;
            }
            lock.unlock();
            const std::optional<float> volume = runRead();
            if (done)
                done(volume);
            lock.lock();
            continue;
        }
        if (pendingWrite_) {
            // Keep the spacing unless the program is closing; values arriving meanwhile replace
            // the waiting one.
            if (!quitting_ && Clock::now() < nextWriteAllowed) {
                wake_.wait_until(lock, nextWriteAllowed, [this] { return quitting_; });
                continue;
            }
            const int percent = *pendingWrite_;
            pendingWrite_.reset();
            lock.unlock();
            runWrite(percent);
            nextWriteAllowed = Clock::now() + minWriteInterval;
            lock.lock();
            continue;
        }
        if (quitting_)
            return;
    }
}

} // namespace velvora
