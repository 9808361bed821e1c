#include "core/DataFolderLock.h"

#include "support/AsOtherUser.h"
#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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
        EXPECT_EQ(QString::fromStdString(held.what()),
            held.opening() ? DataFolderLock::openingMessage : DataFolderLock::heldMessage);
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
    lock.opened();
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

// A second program that meets the lock while its holder is still opening the library is told so,
// not that there is a window to use; once the holder has opened it, that it runs. The holder's
// end takes both with it.
TEST(DataFolderLockTest, AHolderStillOpeningItsLibraryIsToldAsSuch)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto told = [&]() -> std::optional<QString> {
        try {
            DataFolderLock second(folder.path());
            return std::nullopt;
        } catch (const DataFolderLock::Held& held) {
            EXPECT_EQ(
                held.opening(), QString::fromUtf8(held.what()) == DataFolderLock::openingMessage);
            return QString::fromUtf8(held.what());
        }
    };
    std::optional<DataFolderLock> first(std::in_place, folder.path());
    EXPECT_EQ(told(), DataFolderLock::openingMessage);
    EXPECT_TRUE(
        DataFolderLock::openingMessage.contains(QStringLiteral("bis sein Fenster erscheint")));
    first->opened();
    EXPECT_EQ(told(), DataFolderLock::heldMessage);
    first.reset();
    EXPECT_EQ(told(), std::nullopt);
    // A new holder is opening again.
    first.emplace(folder.path());
    EXPECT_EQ(told(), DataFolderLock::openingMessage);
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

// Whatever stands in the lock file's place and is no file of its own is named in the refusal and
// left as it is; nothing is written through a link, neither to the file it names nor where it
// points to, nor to a file that has a second name outside the folder.
TEST(DataFolderLockTest, WhatIsNoFileInTheLockFilesPlaceIsNamedAndLeftAlone)
{
    const struct {
        const char* form;
        DataFolderLock::Obstacle obstacle;
        const char* named; // what the message calls it
    } cases[] = {
        {"a folder", DataFolderLock::Obstacle::folder, "ein Ordner"},
        {"a link to a file", DataFolderLock::Obstacle::link, "eine Verknüpfung"},
        {"a dangling link", DataFolderLock::Obstacle::link, "eine Verknüpfung"},
        {"a hard link to a file", DataFolderLock::Obstacle::sharedFile, "harte Verknüpfung"},
    };
    for (const auto& blocking : cases) {
        SCOPED_TRACE(blocking.form);
        QTemporaryDir folder;
        QTemporaryDir elsewhere;
        ASSERT_TRUE(folder.isValid() && elsewhere.isValid());
        const QString lock = lockPath(folder);
        // What must stay as it is: a file inside the folder, or the file a link names.
        QString kept;
        if (blocking.obstacle == DataFolderLock::Obstacle::folder) {
            ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("velvora.lock")));
            kept = QDir(lock).filePath(QStringLiteral("keep"));
        } else {
            kept = elsewhere.filePath(QStringLiteral("notes.txt"));
        }
        const bool dangling = std::string_view(blocking.form) == "a dangling link";
        if (!dangling) {
            QFile file(kept);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("a user's own text\n");
        }
        if (blocking.obstacle == DataFolderLock::Obstacle::link) {
            ASSERT_TRUE(QFile::link(kept, lock));
        } else if (blocking.obstacle == DataFolderLock::Obstacle::sharedFile) {
            ASSERT_EQ(
                ::link(QFile::encodeName(kept).constData(), QFile::encodeName(lock).constData()),
                0);
        }
        try {
            DataFolderLock taken(folder.path());
            ADD_FAILURE() << "a lock without a lock file";
        } catch (const DataFolderLock::Blocked& blocked) {
            const QString message = QString::fromStdString(blocked.what());
            EXPECT_EQ(message, DataFolderLock::blockedMessage(lock, blocking.obstacle));
            EXPECT_TRUE(message.contains(QStringLiteral("„") + lock + QStringLiteral("“")));
            EXPECT_TRUE(message.contains(QString::fromUtf8(blocking.named)));
        } catch (const std::exception& other) {
            ADD_FAILURE() << "refused otherwise: " << other.what();
        }
        if (dangling) {
            EXPECT_FALSE(QFileInfo::exists(kept)) << "made where the link points to";
        } else {
            QFile file(kept);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "a user's own text\n");
        }
        EXPECT_EQ(QFileInfo(lock).isSymLink(), blocking.obstacle == DataFolderLock::Obstacle::link);
    }
}

// Run by the test below as a program of its own, as another user than the lock file's owner
// where the test runs as root: tries to take the lock and says on its error stream what came of
// it.
TEST(DataFolderLockTaker, DISABLED_SaysWhatTakingTheLockGives)
{
    const QString folder = qEnvironmentVariable("VELVORA_LOCK_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "only run by ALockThatCannotBeTakenRefusesTheStart";
    velvora::test::sayWhatComesOf([&folder] { DataFolderLock lock(folder); }, "taken");
}

// A lock file that this user may not open, or a folder where it may not make one: starting without
// the lock could let a second program use the same folder, so the start is refused with a message
// that names the file. Root may open every file, so as root the attempt runs as the user nobody,
// on a lock file of root's; a plain user is kept out by the file's or the folder's mode.
TEST(DataFolderLockTest, ALockThatCannotBeTakenRefusesTheStart)
{
    const std::optional<velvora::test::OtherUser> other = velvora::test::otherUser();
    if (!other)
        GTEST_SKIP() << "no user to be other than root";
    const bool root = other->root;
    const struct {
        const char* form;
        DataFolderLock::Step step;
        int error;
        const char* told; // the reason in the message
    } cases[] = {
        {"a lock file of another user's that only they may read", DataFolderLock::Step::open,
            EACCES, "dir fehlen die Rechte dazu"},
        {"a folder in which no file may be made", DataFolderLock::Step::create, EACCES,
            "dir fehlen die Rechte dazu"},
        {"a data folder missing where no folder may be made", DataFolderLock::Step::folder, EACCES,
            "dir fehlen die Rechte dazu"},
        {"a data folder on whose path lies a file", DataFolderLock::Step::folder, ENOTDIR,
            "eine Datei, wo ein Ordner sein müsste"},
    };
    for (const auto& locked : cases) {
        SCOPED_TRACE(locked.form);
        QTemporaryDir top;
        ASSERT_TRUE(top.isValid());
        ASSERT_TRUE(QFile::setPermissions(
            top.path(), QFile::permissions(top.path()) | QFile::ReadOther | QFile::ExeOther));
        const bool missing = locked.step == DataFolderLock::Step::folder;
        QString folder = top.filePath(QStringLiteral("Velvora"));
        if (locked.error == ENOTDIR) {
            QFile file(top.filePath(QStringLiteral("notes")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            folder = QDir(file.fileName()).filePath(QStringLiteral("Velvora"));
        } else if (missing && !root) {
            ASSERT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0555), 0);
        }
        if (!missing) {
            ASSERT_TRUE(QDir().mkdir(folder));
        }
        const QString lock = QDir(folder).filePath(QStringLiteral("velvora.lock"));
        if (locked.step == DataFolderLock::Step::open) {
            QFile file(lock);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("2147483646\nVelvora\nelsewhere\n");
            file.close();
            ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), root ? 0600 : 0), 0);
            // The folder is the user's own; only the file in it is not.
            if (root) {
                ASSERT_EQ(
                    ::chown(QFile::encodeName(folder).constData(), other->uid, other->gid), 0);
            }
        } else if (!root && !missing) {
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
        }

        QString said;
        ASSERT_NO_FATAL_FAILURE(velvora::test::runAsOtherUser(*other,
            QStringLiteral("DataFolderLockTaker.DISABLED_SaysWhatTakingTheLockGives"),
            {{QStringLiteral("VELVORA_LOCK_FOLDER"), folder}}, said));
        const QString named = missing ? folder : lock;
        const QString message
            = DataFolderLock::unavailableMessage(named, locked.step, locked.error);
        EXPECT_TRUE(said.contains(QStringLiteral("refused: ") + message)) << said.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("„") + named + QStringLiteral("“")));
        EXPECT_TRUE(message.contains(QString::fromUtf8(locked.told)));
        EXPECT_TRUE(message.contains(QStringLiteral("Bitte ")));

        QFile file(lock);
        if (missing) {
            EXPECT_FALSE(QFileInfo::exists(folder));
            ::chmod(QFile::encodeName(top.path()).constData(), 0755);
        } else if (locked.step == DataFolderLock::Step::open) {
            ::chmod(QFile::encodeName(lock).constData(), 0600);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "2147483646\nVelvora\nelsewhere\n");
        } else {
            EXPECT_FALSE(file.exists());
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
    }
}

} // namespace
