/*
 * Runs the same checks against both private-file writers, PrivateFile::appendPrivate and
 * writePrivateAtomically, as a parameterized suite. Each Writer entry holds the function and
 * whether it keeps earlier content. Each test gets a fresh temporary folder. The checks cover the
 * created file's mode and content after two writes, refusal of links, FIFOs and another user's
 * file, failure in a missing folder, and that no temporary file stays behind.
 */
#include "core/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velvora;

namespace {

struct Writer {
    const char* name;
    bool (*write)(const QString&, const QByteArray&);
    bool appends;
};

const Writer writers[] = {
    {"appendPrivate", &PrivateFile::appendPrivate, true},
    {"writePrivateAtomically", &PrivateFile::writePrivateAtomically, false},
};

class PrivateFileTest : public ::testing::TestWithParam<Writer> {
protected:
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    static void createFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QStringList entries() const
    {
        return QDir(dir_.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
};

TEST_P(PrivateFileTest, CreatesAFileOnlyItsOwnerCanReadAndThenAppendsOrReplaces)
{
    // A zero umask means the 0600 mode checked below comes from the writer itself, not from the
    // process mask; the old mask is restored right after the writes.
    const mode_t previousMask = ::umask(0);
    const QString file = path("velvora-hangs.log");
    const bool first = GetParam().write(file, "eins\n");
    const bool second = GetParam().write(file, "zwei\n");
    ::umask(previousMask);

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(contents(file), GetParam().appends ? "eins\nzwei\n" : "zwei\n");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("velvora-hangs.log")}); // no temporary left
}

TEST_P(PrivateFileTest, RefusesLinksAndFilesThatAreNotPlainFiles)
{
    createFile(path("target"), "geheim\n");
    // This plants a link to a real file and a dangling link. Writing through either must fail and
    // must leave both the target and the missing path untouched.
    ASSERT_EQ(::symlink(QFile::encodeName(path("target")).constData(),
                  QFile::encodeName(path("link")).constData()),
        0);
    ASSERT_EQ(::symlink(QFile::encodeName(path("nowhere")).constData(),
                  QFile::encodeName(path("dangling")).constData()),
        0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);

    for (const char* name : {"link", "dangling", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(GetParam().write(path(name), "angriff\n")); // a FIFO must not block either
    }
    EXPECT_EQ(contents(path("target")), "geheim\n");
    EXPECT_FALSE(QFile::exists(path("nowhere")));
    EXPECT_TRUE(QFileInfo(path("link")).isSymLink());
    EXPECT_TRUE(QFileInfo(path("dangling")).isSymLink());
    // Four entries remain: target, link, dangling and fifo.
    EXPECT_EQ(entries().size(), 4); // no temporary left
}

TEST_P(PrivateFileTest, LeavesAFileOfAnotherUserAlone)
{
    // Handing a file to another owner needs root, so without it the test is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    const QString file = path("velvora-hangs.log");
    createFile(file, "fremd\n");
    ::chmod(QFile::encodeName(file).constData(), 0666);
    // Running as root with mode 0666, only the foreign owner is left to make the write fail.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);

    EXPECT_FALSE(GetParam().write(file, "angriff\n"));
    EXPECT_EQ(contents(file), "fremd\n");
}

TEST_P(PrivateFileTest, FailsInAMissingFolder)
{
    // The writer does not create missing folders.
    EXPECT_FALSE(GetParam().write(path("missing/velvora-hangs.log"), "eins\n"));
}

// Each instantiation is named after its writer, so failures show appendPrivate or
// writePrivateAtomically.
INSTANTIATE_TEST_SUITE_P(Writers, PrivateFileTest, ::testing::ValuesIn(writers),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
