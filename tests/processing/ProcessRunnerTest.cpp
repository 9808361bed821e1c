#include "processing/ProcessRunner.h"

#include "core/DebugLog.h"
#include "support/EventLoop.h"
#include "support/FakeTools.h"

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
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::debugLogMessages;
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

namespace {

// Whether a process is still alive; a zombie left to the system to reap counts as ended.
bool isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

} // namespace

TEST_F(ProcessRunnerTest, EndingAllEndsTheChildrenWithWhatTheyStarted)
{
    // The child starts a grandchild of its own, as the analysis script starts ffmpeg.
    const QString pids = QDir(dir_.path()).filePath(QStringLiteral("pids"));
    const QString tool = script(QStringLiteral("parent"),
        QStringLiteral("sleep 60 &\necho \"$$ $!\" > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwait\n"));
    QFuture<ProcessResult> run = ProcessRunner::run(tool, {pids});
    ASSERT_TRUE(test::runUntil([&] { return QFile::exists(pids); }));
    QFile file(pids);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> ids = file.readAll().trimmed().split(' ');
    ASSERT_EQ(ids.size(), 2);
    const qint64 child = ids[0].toLongLong();
    const qint64 grandchild = ids[1].toLongLong();
    EXPECT_EQ(::getpgid(static_cast<pid_t>(grandchild)), child); // the child's own group

    ProcessRunner::endAll();
    EXPECT_TRUE(test::runUntil([&] { return !isAlive(grandchild) && run.isFinished(); }));
    if (isAlive(grandchild)) // leave nothing behind when the test fails
        ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    if (isAlive(child))
        ::kill(static_cast<pid_t>(child), SIGKILL);
    awaitFuture(run);
    EXPECT_NE(run.result().exitCode, 0);
}

// Run by the test below as a process of its own, which it then kills: starts a child that starts
// two grandchildren, and waits.
TEST(ProcessRunnerTree, DISABLED_StartsATreeAndWaits)
{
    const QString pids = qEnvironmentVariable("VELVORA_TREE_PIDS");
    if (pids.isEmpty())
        GTEST_SKIP() << "only run by KilledProgramLeavesNoChildNorGrandchild";
    const QString tool = writeScript(QFileInfo(pids).path(), QStringLiteral("tree"),
        QStringLiteral("sleep 60 & a=$!\nsleep 60 & b=$!\necho \"$$ $a $b\" > \"$1.tmp\"\n"
                       "mv \"$1.tmp\" \"$1\"\nwait\n"));
    awaitFuture(ProcessRunner::run(tool, {pids}));
}

namespace {

// The watcher that holds a pidfd of `child`, or 0 while there is none.
qint64 watcherOf(qint64 child)
{
    const QByteArray pidLine = "Pid:\t" + QByteArray::number(child) + '\n';
    const QDir processes(QStringLiteral("/proc"));
    for (const QString& name : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        QFile command(processes.filePath(name + QStringLiteral("/comm")));
        if (!number || !isAlive(pid) || !command.open(QIODevice::ReadOnly)
            || command.readAll() != "velvora-watcher\n")
            continue;
        const QDir descriptors(processes.filePath(name + QStringLiteral("/fdinfo")));
        for (const QString& descriptor : descriptors.entryList(QDir::Files)) {
            QFile info(descriptors.filePath(descriptor));
            if (info.open(QIODevice::ReadOnly) && info.readAll().contains(pidLine))
                return pid;
        }
    }
    return 0;
}

} // namespace

// Whichever ends first, the program or its watcher, nothing the program started outlives both.
TEST_F(ProcessRunnerTest, KilledProgramLeavesNoChildNorGrandchild)
{
    for (const bool watcherFirst : {false, true}) {
        SCOPED_TRACE(watcherFirst ? "the watcher killed first" : "the program killed");
        const QString pids = QDir(dir_.path()).filePath(QStringLiteral("tree-pids"));
        QFile::remove(pids);
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELVORA_TREE_PIDS"), pids);
        program.setProcessEnvironment(environment);
        program.setProgram(QCoreApplication::applicationFilePath());
        program.setArguments({QStringLiteral("--gtest_also_run_disabled_tests"),
            QStringLiteral("--gtest_filter=ProcessRunnerTree.DISABLED_StartsATreeAndWaits")});
        program.start();
        ASSERT_TRUE(program.waitForStarted());
        ASSERT_TRUE(test::runUntil([&] { return QFile::exists(pids); }));
        QFile file(pids);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QList<qint64> tree;
        for (const QByteArray& id : file.readAll().trimmed().split(' '))
            tree << id.toLongLong();
        ASSERT_EQ(tree.size(), 3);

        if (watcherFirst) {
            qint64 first = 0;
            ASSERT_TRUE(test::runUntil([&] { return (first = watcherOf(tree[0])) != 0; }));
            ::kill(static_cast<pid_t>(first), SIGKILL);
            // The program takes a new watcher and tells it of the child that still runs.
            qint64 second = 0;
            EXPECT_TRUE(test::runUntil([&] {
                second = watcherOf(tree[0]);
                return second != 0 && second != first;
            }));
            if (second != 0 && second != first)
                tree << second; // it ends too once its work is done
        }

        ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
        program.waitForFinished();
        const auto anyAlive = [&] {
            return std::any_of(tree.cbegin(), tree.cend(), [](qint64 pid) { return isAlive(pid); });
        };
        QElapsedTimer timer;
        timer.start();
        while (anyAlive() && timer.elapsed() < 1000)
            QThread::msleep(10);
        for (qint64 pid : tree) {
            EXPECT_FALSE(isAlive(pid)) << pid;
            if (isAlive(pid)) // leave nothing behind when the test fails
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
}
