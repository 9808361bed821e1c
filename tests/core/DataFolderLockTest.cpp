#include "core/DataFolderLock.h"

#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>

using velvora::DataFolderLock;

namespace {

QString lockPath(const QTemporaryDir& folder)
{
    return folder.filePath(QStringLiteral("velvora.lock"));
}

// Whether taking the folder's lock now is refused because someone holds it.
bool refusedAsHeld(const QString& folder)
{
    try {
        DataFolderLock lock(folder);
        return false;
    } catch (const DataFolderLock::Held& held) {
        EXPECT_EQ(QString::fromStdString(held.what()), DataFolderLock::heldMessage);
        return true;
    }
}

// Run by the test below as a program of its own, which it then kills: holds the folder's lock.
TEST(DataFolderLockHolder, DISABLED_HoldsTheLockUntilKilled)
{
    const QString folder = qEnvironmentVariable("VELVORA_LOCK_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "only run by HeldWhileItsHolderRunsAndTakenOverOnceItIsKilled";
    DataFolderLock lock(folder);
    QFile(QDir(folder).filePath(QStringLiteral("held"))).open(QIODevice::WriteOnly);
    QThread::sleep(60);
}

TEST(DataFolderLockTest, HeldWhileItsHolderRunsAndTakenOverOnceItIsKilled)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess holder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELVORA_LOCK_FOLDER"), folder.path());
    holder.setProcessEnvironment(environment);
    holder.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_also_run_disabled_tests"),
            QStringLiteral(
                "--gtest_filter=DataFolderLockHolder.DISABLED_HoldsTheLockUntilKilled")});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(velvora::test::runUntil([&] { return QFile::exists(folder.filePath("held")); }));
    EXPECT_TRUE(refusedAsHeld(folder.path()));

    // A holder keeps its lock however long it has run, and whatever became of the file's text.
    QFile file(lockPath(folder));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    file.write("xyz");
    file.setFileTime(
        QDateTime::currentDateTimeUtc().addYears(-1), QFileDevice::FileModificationTime);
    file.close();
    EXPECT_TRUE(refusedAsHeld(folder.path()));

    // A killed program unlocks nothing itself; its lock file stays behind.
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    ASSERT_TRUE(holder.waitForFinished());
    ASSERT_TRUE(QFile::exists(lockPath(folder)));
    EXPECT_NO_THROW(DataFolderLock taken(folder.path()));
}

// What a power cut right after the file's creation leaves, or anything else written there: no
// running program holds such a file, so it never keeps the program from starting.
TEST(DataFolderLockTest, ALockFileThatNoProgramHoldsIsTakenOver)
{
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"empty", {}},
        {"garbage", "xyz"},
        {"unreadable", QByteArray("\xff\xfe\x00\x01", 4)},
        {"an ended program's", "2147483646\nVelvora\nelsewhere\n"},
    };
    for (const auto& lockFile : cases) {
        SCOPED_TRACE(lockFile.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        QFile file(lockPath(folder));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(lockFile.text);
        file.close();

        std::optional<DataFolderLock> taken;
        ASSERT_NO_THROW(taken.emplace(folder.path()));
        // Taken for real: the next one who asks is refused until it is let go.
        EXPECT_TRUE(refusedAsHeld(folder.path()));
        taken.reset();
        EXPECT_FALSE(refusedAsHeld(folder.path()));
    }
}

TEST(DataFolderLockTest, AFolderInTheLockFilesPlaceIsNamedAndLeftAlone)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("velvora.lock")));
    QFile inside(QDir(lockPath(folder)).filePath(QStringLiteral("keep")));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.close();
    try {
        DataFolderLock lock(folder.path());
        ADD_FAILURE() << "a lock without a lock file";
    } catch (const DataFolderLock::Blocked& blocked) {
        const QString message = QString::fromStdString(blocked.what());
        EXPECT_EQ(message, DataFolderLock::blockedMessage(lockPath(folder), true));
        EXPECT_TRUE(message.contains(lockPath(folder)));
        EXPECT_TRUE(message.contains(QStringLiteral("Ordner")));
    } catch (const DataFolderLock::Held&) {
        ADD_FAILURE() << "said to be held although no program runs";
    }
    EXPECT_TRUE(inside.exists());
}

} // namespace
