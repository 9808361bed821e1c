#include "core/DataFolderLock.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velvora {

namespace {

int openLockFile(const QByteArray& name, bool* writable)
{
    // Non-blocking, so that a named pipe in its place cannot hang the start.
    constexpr int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int descriptor = ::open(name.constData(), O_RDWR | O_CREAT | common, 0644);
    *writable = descriptor >= 0;
    // A lock file left read-only can still be locked.
    if (descriptor < 0 && (errno == EACCES || errno == EROFS))
        descriptor = ::open(name.constData(), O_RDONLY | common);
    return descriptor;
}

// Who holds the lock, for a person who looks at the file; in the layout of Qt's lock files
// (process id, application, host), which earlier versions of the program read.
void describeHolder(int descriptor)
{
    const QByteArray text = QByteArray::number(QCoreApplication::applicationPid()) + '\n'
        + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8()
        + '\n';
    if (::ftruncate(descriptor, 0) == 0) [[maybe_unused]]
        const auto written
            = ::pwrite(descriptor, text.constData(), static_cast<size_t>(text.size()), 0);
}

} // namespace

const QString DataFolderLock::heldMessage = QStringLiteral(
    "Velvora läuft bereits mit dieser Mediathek. Bitte verwende das geöffnete Fenster.");

QString DataFolderLock::blockedMessage(const QString& path, bool folder)
{
    return QStringLiteral("Velvora kann die Mediathek nicht öffnen: An der Stelle der "
                          "Sperrdatei „%1“ liegt %2. Bitte verschiebe %3 an einen anderen Ort.")
        .arg(QDir::toNativeSeparators(path),
            folder ? QStringLiteral("ein Ordner") : QStringLiteral("etwas, das keine Datei ist"),
            folder ? QStringLiteral("ihn") : QStringLiteral("es"));
}

DataFolderLock::Held::Held()
    : std::runtime_error(heldMessage.toStdString())
{
}

DataFolderLock::Blocked::Blocked(const QString& path, bool folder)
    : std::runtime_error(blockedMessage(path, folder).toStdString())
{
}

DataFolderLock::DataFolderLock(const QString& folder)
{
    const QString where = folder.isEmpty() ? LibraryFolders::applicationSupport() : folder;
    const QString path = QDir(where).filePath(QStringLiteral("velvora.lock"));
    bool writable = false;
    const int descriptor = openLockFile(QFile::encodeName(path), &writable);
    if (descriptor < 0 && errno == EISDIR)
        throw Blocked(path, true);
    struct stat status { };
    if (descriptor >= 0 && (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(descriptor);
        throw Blocked(path, S_ISDIR(status.st_mode));
    }
    if (descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        descriptor_ = descriptor;
        if (writable)
            describeHolder(descriptor_);
        return;
    }
    const int error = errno;
    if (descriptor >= 0)
        ::close(descriptor);
    if (descriptor >= 0 && error == EWOULDBLOCK)
        throw Held();
    DebugLog::shared().log(
        QStringLiteral("⚠️ Mediathek konnte nicht für dieses Programm reserviert werden: ")
        + where);
}

DataFolderLock::~DataFolderLock()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

} // namespace velvora
