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
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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
// The watcher can end first too (killed by hand, by a memory shortage). The program sees its own
// end of the socket hang up, starts a new watcher and announces the children that still run.
// The watcher is the program's own file started again in a mode of its own, not a fork of the
// running program: a copy made later would carry the program's threads' locks, its large memory
// and its mappings of devices and shared buffers into a process that lives on after it; a new
// start is made by posix_spawn, which is sound from any thread.
namespace watcher {

// The argument that makes the program a watcher, with the socket at descriptor 3.
constexpr char modeArgument[] = "--velvora-process-watcher";
constexpr int socketDescriptor = 3;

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

// One message to the watcher: a child's id, and a pidfd of it as the message's one descriptor.
// Points into itself, so it is neither copied nor moved.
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
    // A child may be announced twice: by itself, and by the program to a watcher that replaced
    // the one it told.
    const bool known = std::any_of(
        groups, groups + groupCount, [&id](const Group& group) { return group.id == id; });
    if (length != static_cast<ssize_t>(sizeof id) || id <= 1 || known || groupCount == capacity) {
        ::close(handle);
        return;
    }
    groups[groupCount++] = Group{id, handle, false};
}

[[noreturn]] void watch(int socket)
{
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

// A watcher takes over before main() and before the program's own static objects are made, so
// none of the program's code runs in it but this. The C library hands the arguments to the
// functions that run at load time.
[[gnu::constructor(101)]] void enterWatcherMode(int argc, char** argv, char** /*environment*/)
{
    if (argc != 2 || std::strcmp(argv[1], modeArgument) != 0)
        return;
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0
        || type != SOCK_SEQPACKET)
        ::_exit(2); // started by hand, not by the program
    // Tells the program that this start worked: one that fails at once (the program's file
    // started through a loader, say) is not started again and again.
    const char ready = 1;
    ::send(socketDescriptor, &ready, sizeof ready, MSG_NOSIGNAL);
    watch(socketDescriptor);
}

// A running watcher: the program's end of its socket, and its id.
struct Started {
    int socket;
    pid_t id;
};

// Starts a watcher: this program's file again, in watcher mode, in a session of its own (out of
// reach of the terminal's Ctrl+C for the program), with the null device as its standard streams
// and nothing else of the program's open but its end of a new socket.
std::optional<Started> spawn()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return std::nullopt;
    // Duplicating a descriptor onto itself would leave it to be closed at the start.
    if (ends[1] == socketDescriptor) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, socketDescriptor + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    pid_t id = -1;
    int error = ends[1] < 0 ? EMFILE : 0;
    if (error == 0) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], socketDescriptor);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, socketDescriptor + 1);
        // The program's blocked and caught signals are not the watcher's.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char name[] = "velvora-watcher";
        char mode[sizeof modeArgument];
        std::memcpy(mode, modeArgument, sizeof mode);
        char* arguments[] = {name, mode, nullptr};
        // The link names the file the program was started from even when it has been replaced
        // or removed since (an update while the program runs).
        error = ::posix_spawn(&id, "/proc/self/exe", &actions, &attributes, arguments, environ);
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    if (error != 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    return Started{ends[0], id};
}

// Hands the watcher a child's id and a pidfd of it. Called in a starting child about itself,
// where only async-signal-safe calls are allowed, and by the program about a child it has not
// reaped yet. Never blocks: a watcher that does not take it leaves the child to its parent-death
// signal alone.
void announce(int socket, pid_t child)
{
    Announcement announcement;
    announcement.id = child;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0U));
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

    // On the runner's thread: the socket through which a starting child announces itself to the
    // watcher, starting a watcher first when none runs (the first child, or one whose start
    // failed before); -1 when none can be started.
    int watcherSocket(QObject* context)
    {
        if (watcherSocket_ < 0)
            startWatcher(context);
        return watcherSocket_;
    }

    RunnerThread(const RunnerThread&) = delete;
    RunnerThread& operator=(const RunnerThread&) = delete;

private:
    RunnerThread()
    {
        thread_.setObjectName(QStringLiteral("ProcessRunner"));
        auto* context = new QObject;
        context->moveToThread(&thread_);
        context_ = context;
        thread_.start();
        qAddPostRoutine([] { shared().shutDown(); });
    }

    // On the runner's thread. A new watcher learns the children that still run from the
    // program, which has not reaped them, so their ids still name them.
    void startWatcher(QObject* context)
    {
        const auto started = watcher::spawn();
        if (!started)
            return;
        watcherSocket_ = started->socket;
        watcherId_ = started->id;
        watcherReady_ = false;
        // The watcher writes one byte once it runs, and nothing else: after that the socket
        // turns readable when the watcher's end closes, that is when the watcher has ended.
        auto* notifier = new QSocketNotifier(watcherSocket_, QSocketNotifier::Read, context);
        QObject::connect(
            notifier, &QSocketNotifier::activated, notifier, [this, notifier, context] {
                char byte = 0;
                const ssize_t length = ::recv(watcherSocket_, &byte, sizeof byte, MSG_DONTWAIT);
                if (length > 0) {
                    watcherReady_ = true;
                    return;
                }
                if (length < 0 && (errno == EAGAIN || errno == EINTR))
                    return;
                notifier->setEnabled(false);
                notifier->deleteLater();
                watcherEnded(context);
            });
        for (QProcess* process : context->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
            const auto pid = static_cast<pid_t>(process->processId());
            if (process->state() != QProcess::NotRunning && pid > 0)
                watcher::announce(watcherSocket_, pid);
        }
    }

    void watcherEnded(QObject* context)
    {
        ::close(watcherSocket_);
        watcherSocket_ = -1;
        // Closing its socket is the watcher's last act; it is reaped a moment later.
        while (::waitpid(watcherId_, nullptr, 0) < 0 && errno == EINTR) { }
        watcherId_ = -1;
        // One that never came up is tried again at the next child's start only.
        if (watcherReady_)
            startWatcher(context);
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
    // Only touched on the runner's thread.
    int watcherSocket_ = -1;
    pid_t watcherId_ = -1;
    bool watcherReady_ = false;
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

void start(const std::shared_ptr<Run>& run, QObject* context, int watcherSocket)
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
    process->setChildProcessModifier([program, watcherSocket] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != program)
            ::_exit(127);
        if (watcherSocket >= 0)
            watcher::announce(watcherSocket, ::getpid());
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
            context,
            [run, context] { start(run, context, RunnerThread::shared().watcherSocket(context)); },
            Qt::QueuedConnection)) {
        failToStart(run->promise, QStringLiteral("Das Programm wird beendet."));
    }
    return future;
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
