/*
 * Tests SafeRemove::removeTree and makeFreshFolder against each kind of entry planted at
 * Data/target: a folder holding links, a link to an outside folder or file, a plain file, or
 * nothing. SetUp also fills an Elsewhere folder that the links point into. Each test then checks
 * that Elsewhere's files are unchanged, so removal that followed a link would show up.
 */
#include "core/SafeRemove.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

using namespace velvora;

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool anyEntryAt(const QString& path)
{
    const QFileInfo entry(path);
    // exists() follows links and is false for a dangling one; isSymLink still catches a link left
    // behind.
    return entry.exists() || entry.isSymLink();
}

enum class Planted { treeWithLinksInside, linkToFolder, linkToFile, file, nothing };

struct Case {
    const char* name;
    Planted planted;
};

const Case cases[] = {
    {"FolderHoldingLinksToAFolderAndAFileElsewhere", Planted::treeWithLinksInside},
    {"LinkToAFolderElsewhere", Planted::linkToFolder},
    {"LinkToAFileElsewhere", Planted::linkToFile},
    {"PlainFile", Planted::file},
    {"Nothing", Planted::nothing},
};

// Lets GoogleTest print a case by its name.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// A folder "elsewhere" with content, and `planted` at "Data/target".
class SafeRemoveTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        elsewhere_ = dir_.filePath("Elsewhere");
        writeFile(elsewhere_ + "/keep.mp3", "precious");
        writeFile(elsewhere_ + "/inner/keep.txt", "precious");
        target_ = dir_.filePath("Data/target");
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("Data")));
        switch (GetParam().planted) {
        case Planted::treeWithLinksInside:
            writeFile(target_ + "/sub/own.mp3", "own");
            // These links inside the tree point into Elsewhere, so removal must delete the links
            // themselves rather than descend through them.
            ASSERT_TRUE(QFile::link(elsewhere_, target_ + "/sub/folder-link"));
            ASSERT_TRUE(QFile::link(elsewhere_ + "/keep.mp3", target_ + "/file-link"));
            break;
        case Planted::linkToFolder:
            ASSERT_TRUE(QFile::link(elsewhere_, target_));
            break;
        case Planted::linkToFile:
            ASSERT_TRUE(QFile::link(elsewhere_ + "/keep.mp3", target_));
            break;
        case Planted::file:
            writeFile(target_, "stray");
            break;
        case Planted::nothing:
            break;
        }
    }

    void expectElsewhereIntact() const
    {
        EXPECT_EQ(readFile(elsewhere_ + "/keep.mp3"), "precious");
        EXPECT_EQ(readFile(elsewhere_ + "/inner/keep.txt"), "precious");
    }

    QTemporaryDir dir_;
    QString elsewhere_;
    QString target_;
};

} // namespace

TEST_P(SafeRemoveTest, RemovesWhatIsThereButNotWhatLinksPointTo)
{
    // Succeeds in every planted case, including when nothing is there.
    EXPECT_TRUE(SafeRemove::removeTree(target_));
    EXPECT_FALSE(anyEntryAt(target_));
    expectElsewhereIntact();
}

TEST_P(SafeRemoveTest, FreshFolderIsARealEmptyFolder)
{
    ASSERT_TRUE(SafeRemove::makeFreshFolder(target_));
    const QFileInfo made(target_);
    // A link to a folder would also report isDir, so isSymLink is checked to rule that out.
    EXPECT_TRUE(made.isDir() && !made.isSymLink());
    EXPECT_TRUE(QDir(target_).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    expectElsewhereIntact();
}

INSTANTIATE_TEST_SUITE_P(Planted, SafeRemoveTest, ::testing::ValuesIn(cases),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Only the last path component is created; with its parent missing, the call fails.
TEST(SafeRemove, FreshFolderNeedsAnExistingParent)
{
    QTemporaryDir dir;
    EXPECT_FALSE(SafeRemove::makeFreshFolder(dir.filePath("missing/target")));
}
