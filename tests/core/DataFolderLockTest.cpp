#include "core/DataFolderLock.h"

#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <signal.h>

using velvora::DataFolderLock;

namespace {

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

    try {
        DataFolderLock second(folder.path());
        ADD_FAILURE() << "a second lock while the first program runs";
    } catch (const DataFolderLock::Held& held) {
        EXPECT_EQ(QString::fromStdString(held.what()), DataFolderLock::heldMessage);
    }

    // A killed program unlocks nothing itself; its lock file stays behind.
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    ASSERT_TRUE(holder.waitForFinished());
    ASSERT_TRUE(QFile::exists(folder.filePath(QStringLiteral("velvora.lock"))));
    EXPECT_NO_THROW(DataFolderLock taken(folder.path()));
}

} // namespace
