// Runs the built program as a user would start it.
#include "app/RootModelFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QString run(const QStringList& arguments, int* exitCode)
{
    QProcess program;
    program.start(QStringLiteral(VELVORA_PROGRAM), arguments);
    EXPECT_TRUE(program.waitForFinished(30'000));
    *exitCode = program.exitCode();
    return QString::fromUtf8(program.readAllStandardOutput());
}

TEST(ProgramTest, AnswersVersionAndHelp)
{
    int exitCode = -1;
    EXPECT_TRUE(
        run({QStringLiteral("--version")}, &exitCode).startsWith(QStringLiteral("Velvora ")));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(run({QStringLiteral("--help")}, &exitCode)
                    .contains(QStringLiteral("--simulated-apple-music")));
    EXPECT_EQ(exitCode, 0);
}

class ProgramStartTest : public velvora::test::RootModelFixture { };

// With a library export in a fresh data folder and the demo catalogue, the program builds its
// window and stays up; it quits cleanly when asked to.
TEST_F(ProgramStartTest, StartsOnALibraryExportAndStaysUp)
{
    writeLibraryExport(20);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome_.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VELVORA_PROGRAM), {QStringLiteral("--simulated-apple-music")});
    ASSERT_TRUE(program.waitForStarted(10'000));
    EXPECT_FALSE(program.waitForFinished(4'000))
        << "the program ended at start: " << program.readAllStandardError().toStdString();
    EXPECT_TRUE(
        QFile::exists(QDir(dataHome_.path()).filePath(QStringLiteral("Velvora/velvora.sqlite"))));
    // A termination signal quits in order (the children's process groups are ended on the way
    // out) instead of killing the program where it stands.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10'000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
