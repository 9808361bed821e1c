#include "processing/ProcessRunner.h"

#include "core/DebugLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velvora {

namespace {

constexpr qsizetype failureTailCharacters = 1800;

// A child's parent-death signal ends the child when the program dies, but not what the child
// started in turn: those grandchildren would run on under init. So a small watcher process
// outlives the program by a moment and ends the children's whole process groups. It holds one end
// of a socket whose other end only the program holds; the program's end, however it comes (a
// crash, SIGKILL, a normal exit), closes that end, and the watcher then kills every group it
// knows. Each child announces itself before it runs its program, so nothing it starts escapes,
// and hands over a pidfd of itself: while the watcher holds it, the child's id (which is also its
// group's id) cannot name any other process, so a late kill never hits a stranger.
//
// The watcher and a starting child are copies of a threaded program in which only the forking
// thread goes on, so what they do keeps to system calls that are safe there: no allocation, no
// locks.
namespace watcher {

std::atomic<int> programEnd{-1};

// One announced child: its group id, its pidfd, and whether the child itself has ended.
struct Group {
    pid_t id;
    int handle;
    bool leaderEnded;
};

constexpr int capacity = 1024;
Group groups[capacity];
pollfd waits[capacity + 1];
int groupCount = 0;

// Leaves the socket at descriptor 3, the null device at 0 to 2, and nothing else open: the
// watcher must not keep the program's files, devices or pipes alive.
int keepOnly(int socket)
{
    int kept = socket >= 3 ? socket : ::fcntl(socket, F_DUPFD, 3);
    if (kept != 3) {
        ::dup2(kept, 3);
        kept = 3;
    }
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
        rlimit limit{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
            ? limit.rlim_cur
            : 65536;
        for (rlim_t descriptor = 4; descriptor < last; ++descriptor)
            ::close(static_cast<int>(descriptor));
    }
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int standard = 0; standard < 3; ++standard) {
        if (nothing != standard)
            ::dup2(nothing, standard);
    }
    if (nothing > 3)
        ::close(nothing);
    return kept;
}

[[noreturn]] void killAllAndExit()
{
    for (int index = 0; index < groupCount; ++index)
        ::kill(-groups[index].id, SIGKILL);
    ::_exit(0);
}

// Drops the groups in which no process is left; their ids are then free for others.
void forgetEmptyGroups()
{
    for (int index = 0; index < groupCount;) {
        const Group& group = groups[index];
        if (group.leaderEnded && ::kill(-group.id, 0) != 0 && errno == ESRCH) {
            ::close(group.handle);
            groups[index] = groups[--groupCount];
        } else {
            ++index;
        }
    }
}

// One message from a starting child to the watcher: the child's id, and a pidfd of it as the
// message's one descriptor. Points into itself, so it is neither copied nor moved.
struct Announcement {
    pid_t id = 0;
    iovec part{&id, sizeof id};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{nullptr, 0, &part, 1, control, sizeof control, 0};

    Announcement() = default;
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;
};

// Takes one announcement; exits with the kill when the program's end of the socket is closed.
void receive(int socket)
{
    Announcement announcement;
    msghdr& message = announcement.message;
    const pid_t& id = announcement.id;
    const ssize_t length = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (length == 0 || (length < 0 && errno != EINTR && errno != EAGAIN))
        killAllAndExit();
    int handle = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS
            && header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&handle, CMSG_DATA(header), sizeof handle);
    }
    if (handle < 0)
        return;
    if (length != static_cast<ssize_t>(sizeof id) || id <= 1 || groupCount == capacity) {
        ::close(handle);
        return;
    }
    groups[groupCount++] = Group{id, handle, false};
}

[[noreturn]] void watch(int socket)
{
    // The program's signal handlers and blocked signals are not the watcher's.
    struct sigaction standard { };
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    socket = keepOnly(socket);
    // Holds no folder in use (a drive the program was started from can be unmounted), and shows
    // what it is in the process list.
    (void)::chdir("/");
    ::prctl(PR_SET_NAME, "velvora-watcher");

    for (;;) {
        waits[0] = pollfd{socket, POLLIN, 0};
        for (int index = 0; index < groupCount; ++index) {
            // A pidfd stays readable once its process has ended; poll ignores negative ones.
            waits[index + 1]
                = pollfd{groups[index].leaderEnded ? -1 : groups[index].handle, POLLIN, 0};
        }
        if (::poll(waits, static_cast<nfds_t>(groupCount) + 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            killAllAndExit();
        }
        for (int index = 0; index < groupCount; ++index) {
            if (waits[index + 1].revents != 0)
                groups[index].leaderEnded = true;
        }
        if (waits[0].revents != 0)
            receive(socket);
        forgetEmptyGroups();
    }
}

void start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        const pid_t middle = ::fork();
        if (middle == 0) {
            // The watcher is started by a middle process that ends at once: it is then nobody's
            // child in the program, never a zombie the program would have to reap, and in a
            // session of its own, out of reach of the terminal's Ctrl+C for the program.
            ::setsid();
            if (::fork() == 0)
                watch(ends[1]);
            ::_exit(0);
        }
        ::close(ends[1]);
        if (middle < 0) {
            ::close(ends[0]);
            return;
        }
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) { }
        programEnd.store(ends[0]);
    });
}

// In a starting child: hands the watcher this process's id and a pidfd of it. Never blocks: a
// watcher that does not take it leaves the child to its parent-death signal alone.
void announce(int socket)
{
    Announcement announcement;
    announcement.id = ::getpid();
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, announcement.id, 0U));
    if (handle < 0)
        return;
    msghdr& message = announcement.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &handle, sizeof handle);
    ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(handle);
}

} // namespace watcher

// Children are started and read on one thread of their own with an event loop, so the main
// thread never reads output and no thread blocks while a child runs. The object is never
// destroyed: the thread is stopped when the application object goes away (before static
// destruction), killing and reaping children that still run.
class RunnerThread final {
public:
    static RunnerThread& shared()
    {
        static RunnerThread* instance = new RunnerThread;
        return *instance;
    }

    // The object whose thread owns every QProcess; null once the application is shutting down.
    QPointer<QObject> context() const
    {
        QMutexLocker locker(&mutex_);
        return context_;
    }

    // Kills the process group of every child that still runs; on the runner's thread, where the
    // processes live.
    void endAll()
    {
        const QPointer<QObject> context = this->context();
        if (!context)
            return;
        if (QThread::currentThread() == &thread_)
            killGroups(context);
        else
            QMetaObject::invokeMethod(
                context, [context] { killGroups(context); }, Qt::BlockingQueuedConnection);
    }

    RunnerThread(const RunnerThread&) = delete;
    RunnerThread& operator=(const RunnerThread&) = delete;

private:
    RunnerThread()
    {
        watcher::start();
        thread_.setObjectName(QStringLiteral("ProcessRunner"));
        auto* context = new QObject;
        context->moveToThread(&thread_);
        context_ = context;
        thread_.start();
        qAddPostRoutine([] { shared().shutDown(); });
    }

    static void killGroups(const QPointer<QObject>& context)
    {
        if (!context)
            return;
        for (QProcess* process : context->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
            // A child that was started has not been reaped, so its id still names it and its
            // group. One that has not made its group yet has started nothing either.
            const auto pid = static_cast<pid_t>(process->processId());
            if (process->state() != QProcess::NotRunning && pid > 0 && ::kill(-pid, SIGKILL) != 0)
                ::kill(pid, SIGKILL);
        }
    }

    void shutDown()
    {
        QPointer<QObject> context;
        {
            QMutexLocker locker(&mutex_);
            context = context_;
            context_ = nullptr;
        }
        if (context) {
            // Deleting the processes (children of the context) reaps them; their groups go first,
            // so that nothing they started outlives the program.
            QMetaObject::invokeMethod(
                context,
                [context] {
                    killGroups(context);
                    delete context.data();
                },
                Qt::BlockingQueuedConnection);
        }
        thread_.quit();
        thread_.wait();
    }

    mutable QMutex mutex_;
    QThread thread_;
    QPointer<QObject> context_;
};

// Text of a whole chunk when it is valid UTF-8 by itself; a chunk that ends inside a multi-byte
// character is not.
std::optional<QString> decodeStrictly(const QByteArray& bytes)
{
    // A leading byte-order mark is part of the output and stays.
    QStringDecoder decoder(QStringDecoder::Utf8,
        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString programName(const QString& executable)
{
    return QFileInfo(executable).fileName();
}

QProcessEnvironment toProcessEnvironment(const ProcessRunner::Environment& environment)
{
    QProcessEnvironment result;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

void failToStart(QPromise<ProcessResult>& promise, const QString& reason)
{
    DebugLog::logOnMainActor(QStringLiteral("✗ Start fehlgeschlagen: ") + reason);
    promise.setException(ProcessRunner::RunError::launchFailed(reason));
    promise.finish();
}

struct Run {
    QString executable;
    QStringList arguments;
    std::optional<ProcessRunner::Environment> environment;
    ProcessRunner::OutputHandler onOutput;
    QPromise<ProcessResult> promise;
    QByteArray standardOutput;
    QByteArray standardError;
    bool ended = false;

    void take(QByteArray chunk, QByteArray& buffer)
    {
        if (chunk.isEmpty())
            return;
        buffer += chunk;
        if (onOutput) {
            if (const auto text = decodeStrictly(chunk))
                onOutput(*text);
        }
    }
};

void start(const std::shared_ptr<Run>& run, QObject* context)
{
    auto* process = new QProcess(context);
    process->setProgram(run->executable);
    process->setArguments(run->arguments);
    if (run->environment)
        process->setProcessEnvironment(toProcessEnvironment(*run->environment));
    process->setStandardInputFile(QProcess::nullDevice());
    // A group of its own, ended with the program (only async-signal-safe calls between fork and
    // exec). The parent-death signal follows the thread that forks, and that is the runner's
    // thread, which lives as long as the program. A program that died before the signal was
    // armed is seen by the child's new parent.
    const pid_t program = ::getpid();
    const int watcherSocket = watcher::programEnd.load();
    process->setChildProcessModifier([program, watcherSocket] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != program)
            ::_exit(127);
        if (watcherSocket >= 0)
            watcher::announce(watcherSocket);
    });

    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
        [run, process] { run->take(process->readAllStandardOutput(), run->standardOutput); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
        [run, process] { run->take(process->readAllStandardError(), run->standardError); });

    QObject::connect(
        process, &QProcess::errorOccurred, process, [run, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart || run->ended)
                return;
            run->ended = true;
            failToStart(run->promise, process->errorString());
            process->deleteLater();
        });

    QObject::connect(process, &QProcess::finished, process,
        [run, process](int exitCode, QProcess::ExitStatus exitStatus) {
            if (run->ended)
                return;
            run->ended = true;
            // Whatever Qt read after the last readyRead is still buffered in the process object.
            run->take(process->readAllStandardOutput(), run->standardOutput);
            run->take(process->readAllStandardError(), run->standardError);

            ProcessResult result;
            result.exitCode = exitCode;
            if (exitStatus == QProcess::CrashExit && result.exitCode == 0)
                result.exitCode = -1;
            result.standardOutput = decodeStrictly(run->standardOutput).value_or(QString());
            result.standardError = decodeStrictly(run->standardError).value_or(QString());

            const QString name = programName(run->executable);
            if (result.exitCode == 0) {
                DebugLog::logOnMainActor(QStringLiteral("✓ ") + name + QStringLiteral(" (exit 0)"));
            } else {
                const QString& tail
                    = result.standardError.isEmpty() ? result.standardOutput : result.standardError;
                DebugLog::logOnMainActor(QStringLiteral("✗ ") + name + QStringLiteral(" exit ")
                    + QString::number(result.exitCode) + QLatin1Char('\n')
                    + ProcessRunner::lastCharacters(tail, failureTailCharacters));
            }
            run->promise.addResult(std::move(result));
            run->promise.finish();
            process->deleteLater();
        });

    process->start();
}

} // namespace

ProcessRunner::RunError::RunError(QString reason)
    : reason_(std::move(reason))
    , what_(description().toUtf8())
{
}

ProcessRunner::RunError ProcessRunner::RunError::launchFailed(const QString& reason)
{
    return RunError(reason);
}

QString ProcessRunner::RunError::description() const
{
    return QStringLiteral("Prozess konnte nicht gestartet werden: ") + reason_;
}

QFuture<ProcessResult> ProcessRunner::run(const QString& executable, const QStringList& arguments,
    const std::optional<Environment>& environment, OutputHandler onOutput)
{
    auto run = std::make_shared<Run>();
    run->executable = executable;
    run->arguments = arguments;
    run->environment = environment;
    run->onOutput = std::move(onOutput);
    run->promise.start();
    QFuture<ProcessResult> future = run->promise.future();

    DebugLog::logOnMainActor(
        QStringLiteral("$ ") + programName(executable) + QLatin1Char(' ') + arguments.join(u' '));

    const QPointer<QObject> context = RunnerThread::shared().context();
    if (!context
        || !QMetaObject::invokeMethod(
            context, [run, context] { start(run, context); }, Qt::QueuedConnection)) {
        failToStart(run->promise, QStringLiteral("Das Programm wird beendet."));
    }
    return future;
}

void ProcessRunner::startWatcher()
{
    watcher::start();
}

void ProcessRunner::endAll()
{
    RunnerThread::shared().endAll();
}

ProcessRunner::Environment ProcessRunner::currentEnvironment()
{
    Environment result;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& name : system.keys())
        result.insert(name, system.value(name));
    return result;
}

QString ProcessRunner::lastCharacters(const QString& text, qsizetype count)
{
    if (text.size() <= count)
        return text; // never more clusters than UTF-16 units
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype taken = 0;
    qsizetype position = text.size();
    while (taken < count) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            break;
        position = previous;
        ++taken;
    }
    return text.mid(position);
}

} // namespace velvora
