#include "support/Namespaces.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct Ended {
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = 0; // the exit code, or the signal for a crash
    QByteArray output;
    QByteArray error;
};

const QString guardTool = QStringLiteral(VELVORA_GUARD_TOOL);

// Runs `program` with `arguments`, as a user would from a shell, with the descriptor `inherited`
// (unless -1) left open for it.
Ended run(const QString& program, const QStringList& arguments, int inherited = -1)
{
    QProcess process;
    process.setChildProcessModifier([inherited] {
        if (inherited >= 0)
            ::fcntl(inherited, F_SETFD, 0);
    });
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(30'000));
    return {process.exitStatus(), process.exitCode(), process.readAllStandardOutput(),
        process.readAllStandardError()};
}

// Runs the built guardian with `arguments`.
Ended runGuard(const QStringList& arguments, int inherited = -1)
{
    return run(guardTool, arguments, inherited);
}

} // namespace

// The guardian ends as its child ended, and says so apart from the child when it could not
// start the child at all.
TEST(GuardToolTest, EndsAsTheChildEndedOrSaysWhyItCouldNotStartIt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notAProgram = folder.filePath(QStringLiteral("not-a-program"));
    QFile file(notAProgram);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("echo never\n");
    file.close();

    const struct {
        const char* what;
        QStringList arguments;
        QProcess::ExitStatus status;
        int code;
        QByteArray output;
        QByteArray error; // a part of the error stream, or none at all where empty
    } cases[] = {
        {"the exit code passes through", {"--", "/bin/sh", "-c", "echo out; exit 7"},
            QProcess::NormalExit, 7, "out\n", ""},
        {"the arguments arrive unchanged",
            {"/bin/sh", "-c", "printf '<%s>' \"$@\"", "sh", "a b", "", "$HOME", "--parent"},
            QProcess::NormalExit, 0, "<a b><><$HOME><--parent>", ""},
        {"the child's signal ends the guardian", {"/bin/sh", "-c", "kill -TERM $$"},
            QProcess::CrashExit, SIGTERM, "", ""},
        {"a missing program", {"--", folder.filePath(QStringLiteral("missing"))},
            QProcess::NormalExit, 127, "", "execve: No such file or directory"},
        {"a file that is not executable", {notAProgram}, QProcess::NormalExit, 126, "",
            "execve: Permission denied"},
        {"no program at all", {"--"}, QProcess::NormalExit, 125, "", "usage: "},
        // The last argument is an option that wants a value, not the program.
        {"--parent without its value", {"--parent"}, QProcess::NormalExit, 125, "",
            "velvora-guard: --parent: no value\nusage: "},
        {"--report without its value", {"--report"}, QProcess::NormalExit, 125, "",
            "velvora-guard: --report: no value\nusage: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ended ended = runGuard(c.arguments);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.code, c.code);
        EXPECT_EQ(ended.output, c.output);
        // The child's error stream is its own: the guardian writes there only why it failed.
        if (c.error.isEmpty())
            EXPECT_TRUE(ended.error.isEmpty()) << ended.error.toStdString();
        else
            EXPECT_TRUE(ended.error.contains(c.error)) << ended.error.toStdString();
    }
}

// What the guardian's parent left open without close-on-exec (as a program that opened a file
// before another thread started a child may) reaches neither the guardian's child nor what that
// starts.
TEST(GuardToolTest, TheChildHasOnlyTheStandardDescriptors)
{
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const int high = ::fcntl(leaked, F_DUPFD, 200);
    const Ended ended = runGuard({"/bin/sh", "-c", "ls /proc/$$/fd"});
    ::close(leaked);
    ::close(high);
    EXPECT_EQ(ended.code, 0) << ended.error.toStdString();
    EXPECT_EQ(ended.output, "0\n1\n2\n");
}

// What the guardian cannot use it refuses, with the reason, before the child runs: a report on a
// standard stream would take that stream from the child, and a --parent that is not its parent
// is one whose end would never reach it.
TEST(GuardToolTest, RefusesWhatItCannotUseAndSaysWhy)
{
    const QStringList child{"/bin/sh", "-c", "echo out"};
    const struct {
        const char* what;
        QStringList options;
        QByteArray error; // a part of the error stream
    } cases[] = {
        {"the standard input as the report", {"--report", "0"},
            "--report 0: a standard stream, which is the child's"},
        {"the standard output as the report", {"--report", "1"},
            "--report 1: a standard stream, which is the child's"},
        {"the error stream as the report", {"--report", "2"},
            "--report 2: a standard stream, which is the child's"},
        // No process has an id from the largest limit the system allows on.
        {"a parent that has ended", {"--parent", "4194304"}, "--parent 4194304: has ended"},
        {"a parent that is another's", {"--parent", "1"},
            "--parent 1: not the guard's parent (that is " + QByteArray::number(::getpid()) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ended ended = runGuard(c.options + QStringList{"--"} + child);
        EXPECT_EQ(ended.status, QProcess::NormalExit);
        EXPECT_EQ(ended.code, 125);
        EXPECT_EQ(ended.output, "");
        EXPECT_TRUE(ended.error.contains(c.error)) << ended.error.toStdString();
    }
}

// A report that no one reads any more (the program that asked for it is going away) is lost, and
// the guardian still ends as it says, not by SIGPIPE.
TEST(GuardToolTest, AReportThatNoOneReadsIsLostNotItsEnd)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ::close(report[0]);
    const QStringList reportTo{"--report", QString::number(report[1])};
    const struct {
        const char* what;
        QStringList arguments;
        int code;
    } cases[] = {
        {"a missing program", {"--", "/nonexistent/program"}, 127},
        {"a parent that is another's", {"--parent", "1", "--", "/bin/true"}, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ended ended = runGuard(reportTo + c.arguments, report[1]);
        EXPECT_EQ(ended.status, QProcess::NormalExit);
        EXPECT_EQ(ended.code, c.code);
    }
    ::close(report[1]);
}

// The guardian ignores SIGPIPE for itself alone: the child's writes to a closed pipe end it, or
// not, as they would without the guardian.
TEST(GuardToolTest, TheChildHasSigpipeAsTheGuardianGotIt)
{
    const struct {
        const char* option; // of env(1), which starts the guardian
        bool ignored;
    } cases[] = {{"--default-signal=PIPE", false}, {"--ignore-signal=PIPE", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const Ended ended = run(QStringLiteral("/usr/bin/env"),
            {c.option, guardTool, "/bin/grep", "SigIgn", "/proc/self/status"});
        ASSERT_EQ(ended.code, 0) << ended.error.toStdString();
        bool parsed = false;
        const qulonglong ignored
            = ended.output.split('\t').value(1).trimmed().toULongLong(&parsed, 16);
        ASSERT_TRUE(parsed) << ended.output.toStdString();
        EXPECT_EQ((ignored & (1ULL << (SIGPIPE - 1))) != 0, c.ignored);
    }
}

// A guardian started with SIGINT or SIGHUP ignored (by nohup, or as a shell's background job)
// ignores it as its child does, rather than ending the tree that was meant to outlive a terminal.
TEST(GuardToolTest, ASignalThatTheGuardianGotIgnoredEndsNothing)
{
    const struct {
        const char* name;
        int number;
    } cases[] = {{"INT", SIGINT}, {"HUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess guard; // env(1) becomes the guardian, with the signal ignored
        guard.start(QStringLiteral("/usr/bin/env"),
            {QStringLiteral("--ignore-signal=") + c.name, guardTool, "/bin/sh", "-c",
                "echo started; read answer; echo alive"});
        while (!guard.canReadLine() && guard.waitForReadyRead(30'000)) { }
        ASSERT_EQ(guard.readLine(), "started\n");
        // The signal is pending once kill() returns, so the guardian has it before the child ends.
        ::kill(static_cast<pid_t>(guard.processId()), c.number);
        guard.write("\n");
        guard.closeWriteChannel();
        ASSERT_TRUE(guard.waitForFinished(10'000));
        EXPECT_EQ(guard.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(guard.exitCode(), 0);
        EXPECT_EQ(guard.readAllStandardOutput(), "alive\n");
    }
}

namespace {

// The processes that have `marker` in their environment, which all that a child starts inherit.
QList<pid_t> marked(const QByteArray& marker)
{
    QList<pid_t> found;
    const QDir processes(QStringLiteral("/proc"));
    for (const QString& name : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = name.toInt(&number);
        QFile environment(processes.filePath(name + QStringLiteral("/environ")));
        if (number && environment.open(QIODevice::ReadOnly)
            && environment.readAll().split('\0').contains(marker))
            found << pid;
    }
    return found;
}

} // namespace

// A signal that ends the guardian (SIGTERM, or SIGINT and SIGHUP, as from a terminal) ends the
// child's whole tree, also what left the child's session, and only then the guardian, by that
// signal: with a PID namespace as without one, so that the program reads the same end either way
// and finds nothing left running once the guardian has ended.
TEST(GuardToolTest, ASignalToEndEndsTheTreeAndThenTheGuardianByIt)
{
    char own[64] = {};
    ASSERT_GT(::readlink("/proc/self/ns/pid", own, sizeof own - 1), 0);
    const QStringList noNamespaces{"max_pid_namespaces", "max_user_namespaces"};
    const struct {
        const char* what;
        QStringList limits; // the namespaces the guardian may not make
        bool namespaces; // whether the child runs in a PID namespace of its own
        int signal;
    } cases[] = {
        {"with namespaces, SIGTERM", {}, true, SIGTERM},
        {"with namespaces, SIGINT", {}, true, SIGINT},
        {"with namespaces, SIGHUP", {}, true, SIGHUP},
        {"without namespaces, SIGTERM", noNamespaces, false, SIGTERM},
        {"without namespaces, SIGINT", noNamespaces, false, SIGINT},
        {"without namespaces, SIGHUP", noNamespaces, false, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QStringList> command
            = velvora::test::commandWithNamespacesLimited(c.limits,
                {guardTool, "/bin/sh", "-c", "setsid sleep 60 & readlink /proc/self/ns/pid; wait"},
                c.what);
        if (!command)
            continue;
        const QByteArray tag
            = QByteArray::number(::getpid()) + '-' + QByteArray::number(&c - cases);
        const QByteArray marker = "VELVORA_GUARD_TREE=" + tag;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELVORA_GUARD_TREE"), QString::fromLatin1(tag));
        QProcess guard;
        guard.setProcessEnvironment(environment);
        guard.start(command->first(), command->mid(1));
        while (!guard.canReadLine() && guard.waitForReadyRead(30'000)) { }
        const QByteArray space = guard.readLine().trimmed();
        // The one that left may still be between its fork and its exec, when its environment
        // cannot be read for a moment.
        QList<pid_t> tree = marked(marker);
        for (int tries = 0; tree.size() < 3 && tries < 200; ++tries) {
            QThread::msleep(10);
            tree = marked(marker);
        }
        if (c.namespaces && space == own) {
            std::printf("skipped %s: the system gives no PID namespaces\n", c.what);
        } else {
            EXPECT_EQ(space != own, c.namespaces) << space.toStdString();
            EXPECT_GE(tree.size(), 3) << "the guardian, the child and the one that left";
            ::kill(static_cast<pid_t>(guard.processId()), c.signal);
            ASSERT_TRUE(guard.waitForFinished(10'000));
            EXPECT_EQ(guard.exitStatus(), QProcess::CrashExit);
            EXPECT_EQ(guard.exitCode(), c.signal);
            // By pid too: one that has ended but is not reaped has no environment left to read.
            for (const pid_t pid : tree)
                EXPECT_NE(::kill(pid, 0), 0) << pid << " outlived the guardian";
            EXPECT_EQ(marked(marker).size(), 0) << "still running once the guardian had ended";
        }
        for (const pid_t pid : tree) // leave nothing behind when the test fails
            ::kill(pid, SIGKILL);
        guard.waitForFinished(10'000);
    }
}
