#include "core/PrivateFile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velvora::PrivateFile {

namespace {

// Closes the descriptor on every way out of the writers.
class FileDescriptor final {
public:
    explicit FileDescriptor(int fd) noexcept
        : fd_(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Closing can report a delayed write error, so the atomic writer must look at it.
    [[nodiscard]] bool close() noexcept
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

private:
    int fd_;
};

bool ownedRegularFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

bool appendPrivate(const QString& path, const QByteArray& bytes)
{
    // O_NONBLOCK keeps a planted FIFO from blocking the open; the type check below refuses it.
    const QByteArray encoded = QFile::encodeName(path);
    FileDescriptor file(::open(encoded.constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.valid())
        return false;
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !ownedRegularFile(info))
        return false;
    return writeAll(file.get(), bytes);
}

bool writePrivateAtomically(const QString& path, const QByteArray& bytes)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat existing { };
    if (::lstat(encoded.constData(), &existing) == 0) {
        if (!ownedRegularFile(existing))
            return false;
    } else if (errno != ENOENT) {
        return false;
    }

    // The temporary file lives in the target's folder so that the rename stays on one file
    // system; mkstemp creates it exclusively with mode 0600. A link that appears at the target
    // in the meantime is replaced by the rename, never followed.
    const QFileInfo target(path);
    QByteArray temporary
        = QFile::encodeName(target.absolutePath() + QLatin1String("/.") + target.fileName())
        + ".XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid())
        return false;
    const bool written = writeAll(file.get(), bytes) && ::fsync(file.get()) == 0 && file.close();
    if (!written || ::rename(temporary.constData(), encoded.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

} // namespace velvora::PrivateFile
