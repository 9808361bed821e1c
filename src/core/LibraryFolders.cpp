#include "core/LibraryFolders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>
#include <sys/stat.h>
#include <unistd.h>

namespace velvora::LibraryFolders {

namespace {

const QString folderName = QStringLiteral("Velvora");

// A folder in the temporary directory is only ours to use when it is a real folder (not a
// link) that belongs to us; it is kept private because the temporary directory is shared by
// every user of the machine.
bool claimPrivateFolder(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    ::mkdir(encoded.constData(), 0700);
    struct stat info { };
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 07777) != 0700 && ::chmod(encoded.constData(), 0700) != 0)
        return false;
    return true;
}

// The stand-in when the data folder is unusable: "Velvora" in the temporary directory; when
// that name is taken by someone else or is a link, "Velvora-<uid>"; when that is taken as well,
// a folder whose random name nobody can have planted, made once and kept for the rest of the run
// so that every call still gives the same location.
QString temporaryFallback()
{
    const QString base = QDir::tempPath() + QLatin1Char('/') + folderName;
    if (claimPrivateFolder(base))
        return base;
    const QString perUser = base + QLatin1Char('-') + QString::number(::geteuid());
    if (claimPrivateFolder(perUser))
        return perUser;
    static const QString unique = [&] {
        const QString path
            = perUser + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
        ::mkdir(QFile::encodeName(path).constData(), 0700);
        return path;
    }();
    return unique;
}

} // namespace

QString applicationSupport()
{
    QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // A relative XDG_DATA_HOME is invalid and is to be ignored, which this Qt does not do yet.
    if (QDir::isRelativePath(dataFolder))
        dataFolder = QDir::homePath() + QLatin1String("/.local/share");
    if (!QDir().mkpath(dataFolder))
        return temporaryFallback();
    const QString folder = dataFolder + QLatin1Char('/') + folderName;
    QDir().mkpath(folder);
    return folder;
}

QString subfolder(const QString& name)
{
    const QString folder = applicationSupport() + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    return folder;
}

QString stems()
{
    return subfolder(QStringLiteral("Stems"));
}

QString media()
{
    return subfolder(QStringLiteral("Media"));
}

QString artwork()
{
    return subfolder(QStringLiteral("Artwork"));
}

} // namespace velvora::LibraryFolders
