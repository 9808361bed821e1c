#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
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

// Runs the built guardian with `arguments`, as a user would from a shell.
Ended runGuard(const QStringList& arguments)
{
    QProcess guard;
    guard.start(QStringLiteral(VELVORA_GUARD_TOOL), arguments);
    EXPECT_TRUE(guard.waitForFinished(30'000));
    return {guard.exitStatus(), guard.exitCode(), guard.readAllStandardOutput(),
        guard.readAllStandardError()};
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
        QByteArray error; // a part of the error stream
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ended ended = runGuard(c.arguments);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.code, c.code);
        EXPECT_EQ(ended.output, c.output);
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
