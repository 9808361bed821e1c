/*
 * Tests where the program keeps its data and how it makes those folders. A temporary data home
 * from ScopedDataHome is used throughout. Subfolders of a Velvora folder are made on each call and
 * remade after removal. A relative XDG_DATA_HOME gives way to HOME/.local/share. Errno values map
 * to German reasons, and makeFolder returns the errno of the level that failed. A fallback fixture
 * blocks the data folder with a plain file to test the private folder under TMPDIR.
 */
#include "core/LibraryFolders.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velvora;

namespace {

TEST(LibraryFoldersTest, FoldersLiveUnderTheDataHomeAndAreCreatedOnDemand)
{
    test::ScopedDataHome home;
    const QString root = home.filePath(QStringLiteral("Velvora"));
    EXPECT_EQ(LibraryFolders::applicationSupport(), root);

    const struct {
        // Each folder function is paired with its expected name, so one loop checks both the path
        // and that the folder exists.
        QString (*folder)();
        const char* name;
    } cases[] = {
        {&LibraryFolders::stems, "Stems"},
        {&LibraryFolders::media, "Media"},
        {&LibraryFolders::artwork, "Artwork"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString expected = root + QLatin1Char('/') + QLatin1String(c.name);
        EXPECT_EQ(c.folder(), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());
    }
    EXPECT_EQ(LibraryFolders::subfolder(QStringLiteral("venv")), root + QStringLiteral("/venv"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/venv")).isDir());
}

TEST(LibraryFoldersTest, RepeatedCallsKeepOneFolderAndItsContentAndRecreateItWhenRemoved)
{
    test::ScopedDataHome home;
    const QString media = LibraryFolders::media();
    QFile song(media + QStringLiteral("/song.mp3"));
    ASSERT_TRUE(song.open(QIODevice::WriteOnly));
    song.close();

    EXPECT_EQ(LibraryFolders::media(), media);
    EXPECT_TRUE(song.exists());
    // Only Media exists, because only media() was called; folders are made on demand, not all at
    // once.
    EXPECT_EQ(
        QDir(LibraryFolders::applicationSupport()).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("Media")});

    ASSERT_TRUE(QDir(media).removeRecursively());
    EXPECT_EQ(LibraryFolders::media(), media);
    EXPECT_TRUE(QFileInfo(media).isDir());
}

TEST(LibraryFoldersTest, RelativeDataHomeIsIgnored)
{
    test::ScopedDataHome home;
    // HOME is saved because the test changes it and the fallback path is built from it.
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", "relative/share");

    EXPECT_EQ(LibraryFolders::applicationSupport(),
        home.path() + QStringLiteral("/.local/share/Velvora"));
    qputenv("HOME", previousHome);
}

// The system's reasons that the start meets, in German: never the system's or SQLite's English.
TEST(LibraryFoldersTest, TheSystemsReasonIsToldInGerman)
{
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {EACCES, "dir fehlen die Rechte dazu"},
        {EPERM, "dir fehlen die Rechte dazu"},
        {EROFS, "das Laufwerk ist schreibgeschützt"},
        {ENOTDIR, "auf dem Pfad liegt eine Datei, wo ein Ordner sein müsste"},
        {ENOSPC, "das Laufwerk ist voll"},
        {ENOLCK, "das Laufwerk kann keine Dateien sperren"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(LibraryFolders::reasonText(c.error), QString::fromUtf8(c.text));
    }
}

// Made level by level; the reason is the level's that failed, also where a file stands in the
// way, which root's rights do not get past either.
TEST(LibraryFoldersTest, MakingAFolderTellsWhyItCannotBeMade)
{
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const QString nested = top.filePath(QStringLiteral("a/b/Velvora"));
    // Intermediate levels a and b are made too; 0 means success.
    EXPECT_EQ(LibraryFolders::makeFolder(nested), 0);
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_EQ(LibraryFolders::makeFolder(nested), 0) << "a folder that is there is no failure";

    QFile file(top.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a user's own text\n");
    file.close();
    // A plain file at the path gives ENOTDIR, not "exists", and the file's content is left
    // untouched.
    EXPECT_EQ(LibraryFolders::makeFolder(file.fileName()), ENOTDIR) << "a file in its place";
    EXPECT_EQ(LibraryFolders::makeFolder(file.fileName() + QStringLiteral("/Velvora")), ENOTDIR)
        << "a file on its way";
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "a user's own text\n");

    // Root passes the permission bits, so the EACCES case cannot be provoked.
    if (::geteuid() == 0)
        return; // root may make folders anywhere
    // Without write permission on the parent, making a child fails; 0755 is restored so
    // QTemporaryDir can remove the folder.
    ASSERT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0555), 0);
    EXPECT_EQ(LibraryFolders::makeFolder(top.filePath(QStringLiteral("Velvora"))), EACCES);
    ::chmod(QFile::encodeName(top.path()).constData(), 0755);
}

// The data folder cannot be created (its path runs through a plain file), so the program's
// folder falls back to the temporary directory, which every user of the machine shares.
class LibraryFoldersFallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile blocker(home_.filePath(QStringLiteral("blocker")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        // The data home lies beneath a plain file, so it can never be made; TMPDIR points at a
        // fresh folder so the fallback lands there.
        qputenv("XDG_DATA_HOME", blocker.fileName().toUtf8() + "/share");
        previousTmp_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
    }
    // Restores TMPDIR for later tests.
    void TearDown() override { qputenv("TMPDIR", previousTmp_); }

    QString tmpPath(const QString& name) const { return tmp_.filePath(name); }
    QString shared() const { return tmpPath(QStringLiteral("Velvora")); }
    // The per-user name is the shared name with "-" and the effective user id.
    QString perUser() const { return shared() + QLatin1Char('-') + QString::number(::geteuid()); }

    static bool isPrivateFolderOfOurs(const QString& path)
    {
        // lstat does not follow a link. The path must be a directory owned by this user, with mode
        // exactly 0700; the 07777 mask also catches setuid, setgid and sticky bits.
        struct stat info { };
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
            && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
    }

    static void makeForeign(const QString& path)
    {
        ASSERT_TRUE(QDir().mkpath(path));
        // Ids 65534 are handed over, which only root may do.
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }

    test::ScopedDataHome home_;
    QTemporaryDir tmp_;
    QByteArray previousTmp_;
};

TEST_F(LibraryFoldersFallbackTest, UsesAPrivateVelvoraFolderInTheTemporaryDirectory)
{
    ASSERT_TRUE(QDir().mkpath(shared()));
    ::chmod(QFile::encodeName(shared()).constData(), 0777); // left open by an earlier run

    EXPECT_EQ(LibraryFolders::applicationSupport(), shared());
    EXPECT_TRUE(isPrivateFolderOfOurs(shared()));
    EXPECT_EQ(LibraryFolders::media(), shared() + QStringLiteral("/Media"));
    EXPECT_TRUE(QFileInfo(shared() + QStringLiteral("/Media")).isDir());
}

TEST_F(LibraryFoldersFallbackTest, RefusesALinkOrAFolderOfAnotherUser)
{
    const QString elsewhere = tmpPath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, shared()));

    EXPECT_EQ(LibraryFolders::media(), perUser() + QStringLiteral("/Media"));
    EXPECT_TRUE(isPrivateFolderOfOurs(perUser()));
    // Nothing was written through the link.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());

    if (::geteuid() != 0)
        return; // handing a folder to another user needs root
    ASSERT_TRUE(QFile::remove(shared()));
    ASSERT_TRUE(QDir(perUser()).removeRecursively());
    makeForeign(shared());
    EXPECT_EQ(LibraryFolders::applicationSupport(), perUser());
    EXPECT_TRUE(QDir(shared()).isEmpty());
}

TEST_F(LibraryFoldersFallbackTest, BothNamesTakenGivesOneRandomPrivateFolderForTheRun)
{
    // Both names are links, so neither may be used.
    ASSERT_TRUE(QFile::link(tmp_.path(), shared()));
    ASSERT_TRUE(QFile::link(tmp_.path(), perUser()));

    const QString folder = LibraryFolders::applicationSupport();
    EXPECT_TRUE(folder.startsWith(perUser() + QLatin1Char('-'))) << folder.toStdString();
    EXPECT_TRUE(isPrivateFolderOfOurs(folder));
    // The random choice is kept, so a second call gives the same folder.
    EXPECT_EQ(LibraryFolders::applicationSupport(), folder);
}

} // namespace
