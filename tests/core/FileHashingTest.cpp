/*
 * Checks sha256Hex on files written into temporary folders. Sizes cover empty, one byte, one
 * mebibyte and one byte either side of it, and a multiple with a remainder, each compared with
 * Qt's one-shot SHA-256 in lowercase hex. Missing files, folders and an empty path must throw
 * HashError with the path and a non-empty message.
 */
#include "core/FileHashing.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using velvora::FileHashing::HashError;
using velvora::FileHashing::sha256Hex;

namespace {

constexpr qsizetype mebibyte = 1024 * 1024;

// Bytes that differ from chunk to chunk, so a chunk read twice, skipped or reordered changes
// the digest.
QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Xorshift steps with a nonzero seed, so the state never settles at zero; each byte takes the
    // low eight bits of the state.
    quint32 state = 2463534242u;
    for (qsizetype i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

QString writeFile(const QTemporaryDir& dir, const QByteArray& bytes)
{
    // Uses a fixed name, so each size gets its own QTemporaryDir.
    const QString path = dir.filePath(QStringLiteral("audio.bin"));
    QFile file(path);
    // EXPECT rather than ASSERT, because ASSERT cannot return a value from this function; a
    // failure is recorded and the hash check then fails too.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
}

TEST(FileHashingTest, AgreesWithAOneShotDigestAroundTheChunkSize)
{
    for (const qsizetype size :
        {qsizetype{0}, qsizetype{1}, mebibyte - 1, mebibyte, mebibyte + 1, 3 * mebibyte + 7}) {
        SCOPED_TRACE(size);
        QTemporaryDir dir;
        const QByteArray bytes = patternBytes(size);
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(sha256Hex(writeFile(dir, bytes)), expected);
    }
}

TEST(FileHashingTest, EmptyFileGivesTheDigestOfNoBytesInLowerCase)
{
    QTemporaryDir dir;
    // The well-known SHA-256 digest of zero bytes.
    EXPECT_EQ(sha256Hex(writeFile(dir, {})),
        QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(FileHashingTest, UnreadableLocationsFailWithTheFileError)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"missing file", dir.filePath(QStringLiteral("missing.mp3"))},
        {"folder", dir.path()},
        {"empty path", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reaching ADD_FAILURE means no exception was thrown; any exception other than HashError
        // escapes and fails the test.
        try {
            (void)sha256Hex(c.path);
            ADD_FAILURE() << "no error";
        } catch (const HashError& error) {
            EXPECT_EQ(error.path(), c.path);
            EXPECT_FALSE(error.message().isEmpty());
        }
    }
}

} // namespace
