#include "core/DataFolderLock.h"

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
#include <utility>

namespace velvora {

namespace {

int openLockFile(const QByteArray& name, bool* writable)
{
    // Never through a link in the file's place: the file it names lies outside the folder, and a
    // dangling one would have the file made there. Non-blocking, so that a named pipe in its
    // place cannot hang the start.
    constexpr int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int descriptor = ::open(name.constData(), O_RDWR | O_CREAT | common, 0644);
    *writable = descriptor >= 0;
    // A lock file left read-only can still be locked.
    if (descriptor < 0 && (errno == EACCES || errno == EROFS)) {
        const int refused = errno;
        descriptor = ::open(name.constData(), O_RDONLY | common);
        // With no file there, the reason is why none could be made.
        if (descriptor < 0 && errno == ENOENT)
            errno = refused;
    }
    return descriptor;
}

DataFolderLock::Obstacle obstacle(const struct stat& status)
{
    const mode_t mode = status.st_mode;
    if (S_ISREG(mode) && status.st_nlink > 1)
        return DataFolderLock::Obstacle::sharedFile;
    if (S_ISDIR(mode))
        return DataFolderLock::Obstacle::folder;
    return S_ISLNK(mode) ? DataFolderLock::Obstacle::link : DataFolderLock::Obstacle::other;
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

// The lock that says "still opening": a record lock on the first byte, which the folder's own
// lock never meets, of the kind that belongs to the open file like the folder's own, so that a
// second opening in the same process meets it as a second program would.
struct flock openingRange(short type)
{
    struct flock range { };
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

bool holderIsOpening(int descriptor)
{
    // Asked as for a write lock, which any lock of the holder's stands against.
    struct flock range = openingRange(F_WRLCK);
    return ::fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

} // namespace

const QString DataFolderLock::heldMessage = QStringLiteral(
    "Velvora läuft bereits mit dieser Mediathek. Bitte verwende das geöffnete Fenster.");

const QString DataFolderLock::openingMessage
    = QStringLiteral("Velvora wird mit dieser Mediathek bereits gestartet und öffnet sie noch. "
                     "Bitte warte, bis sein Fenster erscheint.");

QString DataFolderLock::blockedMessage(const QString& path, Obstacle obstacle)
{
    const auto [what, it] = [obstacle]() -> std::pair<const char*, const char*> {
        switch (obstacle) {
        case Obstacle::folder:
            return {"ein Ordner", "ihn"};
        case Obstacle::link:
            return {"eine Verknüpfung", "sie"};
        case Obstacle::sharedFile:
            return {"eine Datei, die auch unter einem anderen Namen gespeichert ist (eine harte "
                    "Verknüpfung)",
                "sie"};
        case Obstacle::other:
            break;
        }
        return {"etwas, das keine Datei ist", "es"};
    }();
    return QStringLiteral("Velvora kann die Mediathek nicht öffnen: An der Stelle der "
                          "Sperrdatei „%1“ liegt %2. Bitte verschiebe %3 an einen anderen Ort.")
        .arg(QDir::toNativeSeparators(path), QString::fromUtf8(what), QString::fromUtf8(it));
}

QString DataFolderLock::unavailableMessage(const QString& path, Step step, int error)
{
    QString message;
    switch (step) {
    case Step::folder:
        message = QStringLiteral("Velvora kann die Mediathek nicht öffnen: Der Ordner „%1“ lässt "
                                 "sich nicht anlegen (%2). Bitte sorge dafür, dass er sich dort "
                                 "anlegen lässt.");
        break;
    case Step::create:
        message = QStringLiteral("Velvora kann die Mediathek nicht öffnen: Die Sperrdatei „%1“ "
                                 "lässt sich nicht anlegen (%2). Bitte sorge dafür, dass du in "
                                 "ihren Ordner schreiben darfst.");
        break;
    case Step::open:
        message = QStringLiteral("Velvora kann die Mediathek nicht öffnen: Die Sperrdatei „%1“ "
                                 "lässt sich nicht öffnen (%2). Bitte verschiebe sie an einen "
                                 "anderen Ort oder sorge dafür, dass du sie lesen darfst.");
        break;
    case Step::lock:
        message = QStringLiteral("Velvora kann die Mediathek nicht öffnen: Die Sperrdatei „%1“ "
                                 "lässt sich nicht sperren (%2). Bitte lege die Mediathek auf ein "
                                 "Laufwerk, auf dem sich Dateien sperren lassen.");
        break;
    }
    return message.arg(QDir::toNativeSeparators(path), LibraryFolders::reasonText(error));
}

DataFolderLock::Held::Held(bool opening)
    : std::runtime_error((opening ? openingMessage : heldMessage).toStdString())
    , opening_(opening)
{
}

DataFolderLock::Blocked::Blocked(const QString& path, Obstacle obstacle)
    : std::runtime_error(blockedMessage(path, obstacle).toStdString())
{
}

DataFolderLock::Unavailable::Unavailable(const QString& path, Step step, int error)
    : std::runtime_error(unavailableMessage(path, step, error).toStdString())
{
}

DataFolderLock::DataFolderLock(const QString& folder)
{
    const QString where = folder.isEmpty() ? LibraryFolders::applicationSupport() : folder;
    // Made here again to learn why it is missing, should it be: a lock file that cannot be made
    // would only tell that its folder does not exist.
    if (const int error = LibraryFolders::makeFolder(where))
        throw Unavailable(where, Step::folder, error);
    const QString path = QDir(where).filePath(QStringLiteral("velvora.lock"));
    const QByteArray name = QFile::encodeName(path);
    bool writable = false;
    const int descriptor = openLockFile(name, &writable);
    struct stat status { };
    if (descriptor < 0) {
        // Looked at only to say what went wrong; nothing is opened by this name afterwards.
        const int error = errno;
        const bool there = ::lstat(name.constData(), &status) == 0;
        if (there && !S_ISREG(status.st_mode))
            throw Blocked(path, obstacle(status));
        throw Unavailable(path, !there && errno == ENOENT ? Step::create : Step::open, error);
    }
    // A file with a second name is another file's content too: writing the holder's lines would
    // overwrite it, wherever that other name lies.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink > 1) {
        ::close(descriptor);
        throw Blocked(path, obstacle(status));
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const bool opening = holderIsOpening(descriptor);
            ::close(descriptor);
            throw Held(opening);
        }
        ::close(descriptor);
        throw Unavailable(path, Step::lock, error);
    }
    descriptor_ = descriptor;
    if (writable)
        describeHolder(descriptor_);
    // A file opened only for reading takes only a lock for reading; either stands against the
    // question. Where the file system has no such locks, a second program is told the plainer
    // message.
    struct flock range = openingRange(writable ? F_WRLCK : F_RDLCK);
    (void)::fcntl(descriptor_, F_OFD_SETLK, &range);
}

DataFolderLock::~DataFolderLock()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void DataFolderLock::opened() noexcept
{
    struct flock range = openingRange(F_UNLCK);
    if (descriptor_ >= 0)
        (void)::fcntl(descriptor_, F_OFD_SETLK, &range);
}

} // namespace velvora
