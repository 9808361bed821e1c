/*
 * Computes a file's SHA-256 through OpenSSL's EVP digest interface. It reads the file in 1 MiB
 * chunks into one reused buffer, feeds each chunk to the digest, then turns the final digest into
 * lower-case hex. A failure to open or read throws HashError with Qt's error text; a failing
 * digest call throws it with a fixed message.
 */
#include "core/FileHashing.h"

#include <QFile>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace velvora::FileHashing {

namespace {

constexpr qint64 chunkSize = 1024 * 1024;

// Lets unique_ptr free the context on every exit, the throws below included.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

[[noreturn]] void failDigest(const QString& path)
{
    // Only an allocation failure inside the crypto library gets here.
    throw HashError(path, QStringLiteral("SHA-256 konnte nicht berechnet werden."));
}

} // namespace

HashError::HashError(const QString& path, const QString& message)
    : std::runtime_error(message.toStdString())
    , path_(path)
{
}

QString sha256Hex(const QString& path)
{
    QFile file(path);
    // Unbuffered: every chunk goes from the kernel straight into our buffer, no second copy.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw HashError(path, file.errorString());

    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        failDigest(path);

    std::vector<char> chunk(static_cast<std::size_t>(chunkSize));
    for (;;) {
        const qint64 read = file.read(chunk.data(), chunkSize);
        if (read < 0)
            throw HashError(path, file.errorString());
        // A read of 0 means end of file, so an empty file yields the SHA-256 of no bytes.
        if (read == 0)
            break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(read)) != 1)
            failDigest(path);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        failDigest(path);
    // toHex writes two lower-case digits per byte, so 32 digest bytes become 64 characters.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

} // namespace velvora::FileHashing
