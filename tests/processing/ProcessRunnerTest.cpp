#include "processing/ProcessRunner.h"

#include "core/DebugLog.h"
#include "processing/Guardian.h"
#include "support/EventLoop.h"
#include "support/FakeTools.h"
#include "support/Namespaces.h"
#include "support/ProcessTree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::commandWithNamespacesLimited;
using velvora::test::debugLogMessages;
using velvora::test::isAlive;
using velvora::test::outsideId;
using velvora::test::parentOf;
using velvora::test::withNamespacesLimited;
using velvora::test::writeScript;

namespace {

class ProcessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        DebugLog::shared().setText(QString());
    }

    QString script(const QString& name, const QString& body) const
    {
        return writeScript(dir_.path(), name, body);
    }

    QTemporaryDir dir_;
};

ProcessResult runToEnd(const QString& executable, const QStringList& arguments = {},
    ProcessRunner::OutputHandler onOutput = {})
{
    return awaitFuture(ProcessRunner::run(executable, arguments, std::nullopt, std::move(onOutput)))
        .result();
}

} // namespace

TEST_F(ProcessRunnerTest, SilentSuccessLogsCommandAndSuccess)
{
    const QString tool = script(QStringLiteral("quiet"), QStringLiteral("exit 0\n"));
    const ProcessResult result = runToEnd(tool);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.standardOutput.isEmpty());
    EXPECT_TRUE(result.standardError.isEmpty());
    // An empty argument list still leaves the blank after the name; the full path is never logged.
    EXPECT_EQ(debugLogMessages(), (QStringList{"$ quiet ", "✓ quiet (exit 0)"}));
}

TEST_F(ProcessRunnerTest, FailureEntryCarriesTheTailOfTheRightStream)
{
    struct Case {
        const char* name;
        const char* body;
        const char* expectedEntry;
    };
    const Case cases[] = {
        {"stderr wins", "echo out; echo err >&2; exit 3\n", "✗ tool exit 3\nerr\n"},
        {"stdout when stderr is empty", "echo only-out; exit 4\n", "✗ tool exit 4\nonly-out\n"},
        {"nothing at all", "exit 5\n", "✗ tool exit 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLog::shared().setText(QString());
        const QString tool = script(QStringLiteral("tool"), QString::fromUtf8(c.body));
        runToEnd(tool, {QStringLiteral("a")});
        const QStringList log = debugLogMessages();
        ASSERT_EQ(log.size(), 2);
        EXPECT_EQ(log[0], QStringLiteral("$ tool a"));
        EXPECT_EQ(log[1], QString::fromUtf8(c.expectedEntry));
    }
}

TEST_F(ProcessRunnerTest, LongErrorOutputIsCutInTheLogButWholeInTheResult)
{
    // 5000 characters, each "ä" (two UTF-8 bytes) so that the cut counts characters, not bytes.
    const QString tool = script(QStringLiteral("noisy"),
        QStringLiteral(
            "i=0; while [ $i -lt 5000 ]; do printf 'ä'; i=$((i+1)); done >&2; exit 1\n"));
    const ProcessResult result = runToEnd(tool);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError, QString(5000, QChar(0xe4)));
    const QStringList log = debugLogMessages();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[1], QStringLiteral("✗ noisy exit 1\n") + QString(1800, QChar(0xe4)));
}

TEST(ProcessRunnerCharacters, LastCharactersCountsUserPerceivedCharacters)
{
    const QString accent = QStringLiteral("e\u0301"); // one character, two code points
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA"); // one character, four units
    EXPECT_EQ(ProcessRunner::lastCharacters(QStringLiteral("abc"), 5), QStringLiteral("abc"));
    EXPECT_EQ(ProcessRunner::lastCharacters(QStringLiteral("x") + accent + flag, 2), accent + flag);
    EXPECT_EQ(ProcessRunner::lastCharacters(QStringLiteral("abcdef"), 2), QStringLiteral("ef"));
}

TEST_F(ProcessRunnerTest, SplitMultiByteCharacterReachesOnlyTheFinalText)
{
    // "é" is C3 A9; the two bytes arrive in separate writes with a pause in between.
    const QString tool = script(QStringLiteral("split"),
        QStringLiteral(
            "printf 'ok\\n'; sleep 0.3; printf '\\303'; sleep 0.3; printf '\\251\\n'\n"));
    QMutex mutex;
    QStringList chunks;
    const ProcessResult result = runToEnd(tool, {}, [&](const QString& chunk) {
        QMutexLocker locker(&mutex);
        chunks << chunk;
    });
    EXPECT_EQ(result.standardOutput, QStringLiteral("ok\né\n"));
    QMutexLocker locker(&mutex);
    for (const QString& chunk : chunks)
        EXPECT_FALSE(chunk.contains(QChar::ReplacementCharacter)) << chunk.toStdString();
    // Split as written, the lone bytes are held back; a loaded machine may read them together.
    const QString handed = chunks.join(QString());
    EXPECT_TRUE(handed == QStringLiteral("ok\n") || handed == QStringLiteral("ok\né\n"))
        << handed.toStdString();
}

TEST_F(ProcessRunnerTest, WholeStreamsDecodeStrictly)
{
    const QString invalid
        = script(QStringLiteral("binary"), QStringLiteral("printf '\\377\\376'\n"));
    EXPECT_TRUE(runToEnd(invalid).standardOutput.isEmpty());
    const QString bom
        = script(QStringLiteral("bom"), QStringLiteral("printf '\\357\\273\\277x'\n"));
    EXPECT_EQ(runToEnd(bom).standardOutput, QStringLiteral("\uFEFFx"));
}

TEST_F(ProcessRunnerTest, MissingExecutableThrowsAfterTwoLogLines)
{
    const QString missing = dir_.filePath(QStringLiteral("no-such-tool"));
    QFuture<ProcessResult> future = awaitFuture(ProcessRunner::run(missing, {"x"}));
    try {
        future.result();
        FAIL() << "expected RunError";
    } catch (const ProcessRunner::RunError& error) {
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("Prozess konnte nicht gestartet werden: ")));
        EXPECT_FALSE(error.reason().isEmpty());
        const QStringList log = debugLogMessages();
        ASSERT_EQ(log.size(), 2);
        EXPECT_EQ(log[0], QStringLiteral("$ no-such-tool x"));
        EXPECT_EQ(log[1], QStringLiteral("✗ Start fehlgeschlagen: ") + error.reason());
    }
}

// Run by the test below as a program of its own, from a copy beside a guardian that cannot run:
// says on its error stream how the start of a trivial child ended.
TEST(ProcessRunnerGuardian, DISABLED_StartsATrivialChild)
{
    if (qEnvironmentVariableIsEmpty("VELVORA_GUARDIAN_CHECK"))
        GTEST_SKIP() << "only run by AGuardianThatCannotRunIsAStartErrorNamingIt";
    QFuture<ProcessResult> run = awaitFuture(ProcessRunner::run(QStringLiteral("/bin/true"), {}));
    try {
        std::fprintf(stderr, "exit %d\n", run.result().exitCode);
    } catch (const ProcessRunner::RunError& error) {
        std::fprintf(stderr, "start error: %s\n", qPrintable(error.reason()));
    }
}

// The program finds its guardian beside its own file. One that is there but cannot run is an
// error of the start, which names the guardian and why, never an exit code of the child.
TEST(ProcessRunnerGuardian, AGuardianThatCannotRunIsAStartErrorNamingIt)
{
    const struct {
        const char* what;
        QByteArray content;
        QFile::Permissions permissions;
        const char* cause;
    } cases[] = {
        {"not executable", "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner,
            "Permission denied"},
        {"not a program", QByteArray(64, 'x'),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString program = folder.filePath(QStringLiteral("program"));
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), program));
        const QString guardian = folder.filePath(QStringLiteral("velvora-guard"));
        QFile file(guardian);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        ASSERT_TRUE(file.setPermissions(c.permissions));
        QProcess copy;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELVORA_GUARDIAN_CHECK"), QStringLiteral("1"));
        copy.setProcessEnvironment(environment);
        copy.start(program,
            {QStringLiteral("--gtest_also_run_disabled_tests"),
                QStringLiteral(
                    "--gtest_filter=ProcessRunnerGuardian.DISABLED_StartsATrivialChild")});
        ASSERT_TRUE(copy.waitForFinished(60'000));
        const QString said = QString::fromLocal8Bit(copy.readAllStandardError());
        EXPECT_TRUE(
            said.contains(QStringLiteral("start error: ") + guardian + QStringLiteral(": ")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromLatin1(c.cause))) << said.toStdString();
    }
}

// What the program has open without close-on-exec (another part may open a file while a child
// starts) never reaches a child: it would hold the file, or a pipe's end that another waits on.
TEST_F(ProcessRunnerTest, AChildInheritsOnlyTheStandardDescriptors)
{
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const int high = ::fcntl(leaked, F_DUPFD, 200);
    // Not a script: its shell would hold the script open.
    const ProcessResult result = runToEnd(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ls /proc/$$/fd")});
    ::close(leaked);
    ::close(high);
    EXPECT_EQ(result.standardOutput, QStringLiteral("0\n1\n2\n"));
}

TEST_F(ProcessRunnerTest, ArgumentsArriveUnchangedOnePerArgument)
{
    const QString tool = script(QStringLiteral("echoargs"),
        QStringLiteral("for a in \"$@\"; do printf '<%s>' \"$a\"; done\n"));
    const QStringList arguments{QStringLiteral("with blank"), QStringLiteral("$HOME"),
        QStringLiteral("'quoted'"), QString(), QStringLiteral("a;b|c")};
    const ProcessResult result = runToEnd(tool, arguments);
    EXPECT_EQ(result.standardOutput, QStringLiteral("<with blank><$HOME><'quoted'><><a;b|c>"));
    EXPECT_EQ(
        debugLogMessages().value(0), QStringLiteral("$ echoargs with blank $HOME 'quoted'  a;b|c"));
}

TEST_F(ProcessRunnerTest, EnvironmentReplacesTheInheritedOneAndStandardInputIsEmpty)
{
    const QString tool = script(QStringLiteral("env"),
        QStringLiteral("printf '%s|%s|' \"$ONLY\" \"$HOME\"; read line; echo \"read=$?\"\n"));
    const ProcessResult result
        = awaitFuture(ProcessRunner::run(tool, {},
                          ProcessRunner::Environment{{"ONLY", "yes"}, {"PATH", "/bin:/usr/bin"}}))
              .result();
    // `read` sees end-of-file at once instead of waiting for a terminal.
    EXPECT_EQ(result.standardOutput, QStringLiteral("yes||read=1\n"));
}

TEST_F(ProcessRunnerTest, KilledChildReportsNonZero)
{
    const QString tool = script(QStringLiteral("victim"), QStringLiteral("kill -KILL $$\n"));
    const ProcessResult result = runToEnd(tool);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(debugLogMessages().value(1).startsWith(QStringLiteral("✗ victim exit ")));
}

TEST_F(ProcessRunnerTest, EndingAllEndsTheChildrenWithWhatTheyStarted)
{
    // The child starts a grandchild of its own, as the analysis script starts ffmpeg. Both name
    // themselves by their ids in their own /proc.
    const QString pids = QDir(dir_.path()).filePath(QStringLiteral("pids"));
    const QString tool = script(QStringLiteral("parent"),
        QStringLiteral(
            "read -r me rest < /proc/self/stat\n"
            "sh -c 'read -r me rest < /proc/self/stat; echo \"$me\" > \"$0\"; "
            "exec sleep 60' \"$1.below\" &\n"
            "while [ ! -s \"$1.below\" ]; do sleep 0.01; done\n"
            "echo \"$me $(cat \"$1.below\")\" > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwait\n"));
    QFuture<ProcessResult> run = ProcessRunner::run(tool, {pids});
    ASSERT_TRUE(test::runUntil([&] { return QFile::exists(pids); }));
    QFile file(pids);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> ids = file.readAll().trimmed().split(' ');
    ASSERT_EQ(ids.size(), 2);
    const qint64 child = outsideId(ids[0].toLongLong(), ::getpid());
    const qint64 grandchild = outsideId(ids[1].toLongLong(), ::getpid());
    ASSERT_NE(child, 0);
    ASSERT_NE(grandchild, 0);
    // The child's own group, not the program's.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(grandchild)), ::getpgid(static_cast<pid_t>(child)));
    EXPECT_NE(::getpgid(static_cast<pid_t>(child)), ::getpgrp());

    ProcessRunner::endAll();
    EXPECT_TRUE(test::runUntil([&] { return !isAlive(grandchild) && run.isFinished(); }));
    if (isAlive(grandchild)) // leave nothing behind when the test fails
        ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    if (isAlive(child))
        ::kill(static_cast<pid_t>(child), SIGKILL);
    awaitFuture(run);
    EXPECT_NE(run.result().exitCode, 0);
}

// Run by the tests below as a program of its own: starts a child whose grandchild leaves the
// child's process group as VELVORA_TREE_LEAVES says (or stays in it) and starts a process of
// its own, and waits until it is killed or told to quit: by a file named like the id file with
// ".quit", or by SIGTERM, on which the program quits in order too.
TEST(ProcessRunnerTree, DISABLED_StartsATreeAndWaits)
{
    const QString pids = qEnvironmentVariable("VELVORA_TREE_PIDS");
    if (pids.isEmpty())
        GTEST_SKIP() << "only run by the tests of a killed or quitting program";
    static volatile sig_atomic_t terminated = 0;
    ::signal(SIGTERM, [](int) { terminated = 1; });
    // Every process names itself by its id in its own /proc, whatever namespace it runs in.
    const QString grandchild = QStringLiteral(R"PY(
import os, sys, time
path, leaves, child = sys.argv[1:4]
if leaves == "setpgid":
    os.setpgid(0, 0)
elif leaves == "setsid":
    os.setsid()
read, write = os.pipe()
if os.fork() == 0:
    os.write(write, os.readlink("/proc/self").encode())
    time.sleep(60)
    os._exit(0)
below = os.read(read, 32).decode()
with open(path + ".tmp", "w") as ids:
    ids.write(" ".join([child, os.readlink("/proc/self"), below]))
os.rename(path + ".tmp", path)
time.sleep(60)
)PY");
    const QString tool = writeScript(QFileInfo(pids).path(), QStringLiteral("tree"),
        QStringLiteral("read -r me rest < /proc/self/stat\n"
                       "python3 -c \"$3\" \"$1\" \"$2\" \"$me\" &\nwait\n"));
    const QFuture<ProcessResult> run
        = ProcessRunner::run(tool, {pids, qEnvironmentVariable("VELVORA_TREE_LEAVES"), grandchild});
    while (!run.isFinished() && terminated == 0 && !QFile::exists(pids + QStringLiteral(".quit")))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

namespace {

QByteArray namespaceOf(qint64 pid)
{
    char target[64] = {};
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/ns/pid";
    return ::readlink(link.constData(), target, sizeof target - 1) > 0 ? QByteArray(target)
                                                                       : QByteArray();
}

// How a test ends the program that started the tree, and the guardians between it and the child.
enum class Ending {
    programKilled,
    programAndGuardiansKilled,
    guardiansKilledThenProgram,
    quit,
    terminated,
};

struct TreeCase {
    Ending ending;
    const char* leaves;
};

void PrintTo(const TreeCase& tree, std::ostream* stream)
{
    const char* const names[] = {"the program killed", "the program and its guardians killed",
        "the guardians killed, then the program", "a plain quit",
        "SIGTERM to the program and its guardians"};
    *stream << names[static_cast<int>(tree.ending)] << ", the grandchild " << tree.leaves;
}

// The processes of the guardian's file below the program (what guards its children), and the
// child's tree once it has written its ids.
struct Tree {
    QList<qint64> guardians;
    QList<qint64> descendants;
};

Tree startTree(QProcess& program, const QString& pids, const char* leaves,
    const QString& wrapper = {}, const QStringList& wrapperArguments = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELVORA_TREE_PIDS"), pids);
    environment.insert(QStringLiteral("VELVORA_TREE_LEAVES"), QString::fromLatin1(leaves));
    program.setProcessEnvironment(environment);
    const QStringList arguments{QStringLiteral("--gtest_also_run_disabled_tests"),
        QStringLiteral("--gtest_filter=ProcessRunnerTree.DISABLED_StartsATreeAndWaits")};
    if (wrapper.isEmpty())
        program.start(QCoreApplication::applicationFilePath(), arguments);
    else
        program.start(wrapper,
            wrapperArguments + QStringList{QCoreApplication::applicationFilePath()} + arguments);
    Tree tree;
    EXPECT_TRUE(program.waitForStarted());
    EXPECT_TRUE(test::runUntil([&] { return QFile::exists(pids); }, std::chrono::seconds(60)));
    QFile file(pids);
    if (!file.open(QIODevice::ReadOnly))
        return tree;
    for (const QByteArray& id : file.readAll().trimmed().split(' '))
        tree.descendants << outsideId(id.toLongLong(), program.processId());
    EXPECT_EQ(tree.descendants.size(), 3);
    EXPECT_FALSE(tree.descendants.contains(0)) << "a process that named itself is not found";
    const QString guardian = QFileInfo(Guardian::path()).canonicalFilePath();
    const QDir processes(QStringLiteral("/proc"));
    for (const QString& name : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const qint64 pid = name.toLongLong();
        if (pid <= 1
            || QFileInfo(processes.filePath(name + QStringLiteral("/exe"))).symLinkTarget()
                != guardian)
            continue;
        qint64 up = parentOf(pid);
        while (up > 1 && up != program.processId())
            up = parentOf(up);
        if (up == program.processId())
            tree.guardians << pid;
    }
    return tree;
}

// Waits until none of `processes` is alive, at most a second; says how long it took, and kills
// what is left so that a failing test leaves nothing behind.
bool allEnd(const QList<qint64>& processes, qint64* milliseconds)
{
    const auto anyAlive = [&] {
        return std::any_of(
            processes.cbegin(), processes.cend(), [](qint64 pid) { return isAlive(pid); });
    };
    QElapsedTimer timer;
    timer.start();
    while (anyAlive() && timer.elapsed() < 1000)
        QThread::msleep(1);
    *milliseconds = timer.elapsed();
    const bool ended = !anyAlive();
    for (qint64 pid : processes) {
        if (isAlive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    return ended;
}

void end(QProcess& program, const Tree& tree, Ending ending, const QString& pids)
{
    const auto program_ = static_cast<pid_t>(program.processId());
    const auto each = [&](int signal) {
        for (qint64 guardian : tree.guardians)
            ::kill(static_cast<pid_t>(guardian), signal);
    };
    switch (ending) {
    case Ending::programKilled:
        ::kill(program_, SIGKILL);
        break;
    case Ending::programAndGuardiansKilled:
        ::kill(program_, SIGKILL);
        each(SIGKILL);
        break;
    case Ending::guardiansKilledThenProgram:
        each(SIGKILL);
        ::kill(program_, SIGKILL);
        break;
    case Ending::quit: {
        QFile quit(pids + QStringLiteral(".quit"));
        EXPECT_TRUE(quit.open(QIODevice::WriteOnly));
        break;
    }
    case Ending::terminated:
        ::kill(program_, SIGTERM);
        each(SIGTERM);
        break;
    }
}

class KilledOrQuittingProgram : public ::testing::TestWithParam<TreeCase> {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Starts the program, ends it as the case says, and checks that nothing it started is left.
    void check(
        bool namespaces, const QString& wrapper = {}, const QStringList& wrapperArguments = {})
    {
        const QString pids = dir_.filePath(QStringLiteral("tree-pids"));
        QProcess program;
        const Tree tree = startTree(program, pids, GetParam().leaves, wrapper, wrapperArguments);
        ASSERT_EQ(tree.descendants.size(), 3);
        ASSERT_FALSE(tree.guardians.isEmpty());
        if (namespaces && namespaceOf(tree.descendants[0]) == namespaceOf(::getpid())) {
            ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
            qint64 milliseconds = 0;
            allEnd(tree.guardians + tree.descendants, &milliseconds);
            GTEST_SKIP() << "the system gives this program no PID namespaces";
        }
        EXPECT_EQ(namespaceOf(tree.descendants[0]) != namespaceOf(::getpid()), namespaces);
        end(program, tree, GetParam().ending, pids);
        qint64 milliseconds = 0;
        EXPECT_TRUE(allEnd(tree.guardians + tree.descendants, &milliseconds))
            << "still running after " << milliseconds << " ms";
        std::printf("all ended after %lld ms\n", static_cast<long long>(milliseconds));
        program.waitForFinished(10'000);
    }

    QTemporaryDir dir_;
};

std::vector<TreeCase> everyCase(std::initializer_list<Ending> endings)
{
    std::vector<TreeCase> cases;
    for (const Ending ending : endings) {
        for (const char* leaves : {"stays in the group", "setpgid", "setsid"})
            cases.push_back(TreeCase{ending, leaves});
    }
    return cases;
}

} // namespace

// However the program ends, and whichever of the processes that guard a child are killed with
// it, nothing the child started outlives it: not even what left the child's group or session.
TEST_P(KilledOrQuittingProgram, LeavesNothingThatItStarted)
{
    check(true);
}

INSTANTIATE_TEST_SUITE_P(ProcessRunnerTree, KilledOrQuittingProgram,
    ::testing::ValuesIn(everyCase({Ending::programKilled, Ending::programAndGuardiansKilled,
        Ending::guardiansKilledThenProgram, Ending::quit, Ending::terminated})));

// Where the system gives a program no namespaces of its own (here: the program runs in a user
// namespace that allows no more), the guardian finds what left the child's group as a subreaper,
// and ends it as long as the guardian itself lives.
class WithoutNamespaces : public KilledOrQuittingProgram { };

TEST_P(WithoutNamespaces, LeavesNothingThatItStarted)
{
    const QStringList wrapper = withNamespacesLimited(
        {QStringLiteral("max_pid_namespaces"), QStringLiteral("max_user_namespaces")});
    if (wrapper.isEmpty())
        GTEST_SKIP() << "no user namespaces here";
    check(false, wrapper.first(), wrapper.mid(1));
}

INSTANTIATE_TEST_SUITE_P(ProcessRunnerTree, WithoutNamespaces,
    ::testing::ValuesIn(everyCase({Ending::programKilled, Ending::quit, Ending::terminated})));

// Run by the test below as a program of its own: runs a child that looks itself up in /proc under
// its own id, as a script does that reads its own status, and whose Python grandchild does the
// same; says on its error stream what they found and whether they ran in a PID namespace of their
// own.
TEST(ProcessRunnerProc, DISABLED_RunsAChildThatLooksItselfUp)
{
    const QString folder = qEnvironmentVariable("VELVORA_PROC_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "only run by AChildFindsItselfInProcUnderItsOwnId";
    const QString python = QStringLiteral(R"PY(
import os
me = os.getpid()
found = "/proc/%d" % me
if os.readlink("/proc/self") == str(me):
    print("python: itself")
else:
    print("python: " + (open(found + "/comm").read().strip() if os.path.exists(found) else "none"))
)PY");
    const QString tool = writeScript(folder, QStringLiteral("lookup"),
        QStringLiteral("read -r me rest < /proc/self/stat\n"
                       "if [ \"$me\" = \"$$\" ]; then echo 'shell: itself'\n"
                       "else echo \"shell: $(cat /proc/$$/comm 2>/dev/null || echo none)\"; fi\n"
                       "readlink /proc/self/ns/pid\n"
                       "python3 -c \"$1\"\n"));
    const ProcessResult result = runToEnd(tool, {python});
    QStringList lines = result.standardOutput.split(u'\n', Qt::SkipEmptyParts);
    char own[64] = {};
    const bool apart = lines.size() > 1 && ::readlink("/proc/self/ns/pid", own, sizeof own - 1) > 0
        && lines.takeAt(1) != QString::fromLatin1(own);
    std::fprintf(stderr, "%s\nin a PID namespace of its own: %s\n%s\n",
        qPrintable(lines.join(u'\n')), apart ? "yes" : "no", qPrintable(result.standardError));
}

// A child in a PID namespace of its own has a /proc of its own, so that /proc/<its id> is itself
// and not the process that has that id outside (as a script that reads its own status expects).
// Where no /proc of its own can be mounted, the child runs in no PID namespace, under the id that
// /proc knows.
TEST(ProcessRunnerProc, AChildFindsItselfInProcUnderItsOwnId)
{
    const struct {
        const char* system;
        QStringList limits; // the namespaces the program may not make
        bool apart; // whether the child runs in a PID namespace of its own
    } cases[] = {
        {"with every namespace", {}, true},
        {"without mount namespaces", {QStringLiteral("max_mnt_namespaces")}, false},
        {"without PID and user namespaces",
            {QStringLiteral("max_pid_namespaces"), QStringLiteral("max_user_namespaces")}, false},
    };
    for (const auto& system : cases) {
        SCOPED_TRACE(system.system);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const std::optional<QStringList> command = commandWithNamespacesLimited(system.limits,
            {QCoreApplication::applicationFilePath(),
                QStringLiteral("--gtest_also_run_disabled_tests"),
                QStringLiteral(
                    "--gtest_filter=ProcessRunnerProc.DISABLED_RunsAChildThatLooksItselfUp")},
            system.system);
        if (!command)
            continue;
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELVORA_PROC_FOLDER"), folder.path());
        program.setProcessEnvironment(environment);
        program.start(command->first(), command->mid(1));
        ASSERT_TRUE(program.waitForFinished(60'000));
        const QString said = QString::fromUtf8(program.readAllStandardError());
        if (system.apart && said.contains(QStringLiteral("of its own: no"))) {
            std::printf(
                "skipped %s: the system gives this program no PID namespaces\n", system.system);
            continue;
        }
        EXPECT_TRUE(said.contains(QStringLiteral("shell: itself\npython: itself\n")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("in a PID namespace of its own: ")
            + QString::fromLatin1(system.apart ? "yes" : "no")))
            << said.toStdString();
    }
}
