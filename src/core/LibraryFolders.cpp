#include "core/LibraryFolders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>
#include <cerrno>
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

// The user's data folder (XDG_DATA_HOME or ~/.local/share).
QString dataHome()
{
    const QString dataFolder
        = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // A relative XDG_DATA_HOME is invalid and is to be ignored, which this Qt does not do yet.
    if (QDir::isRelativePath(dataFolder))
        return QDir::homePath() + QLatin1String("/.local/share");
    return dataFolder;
}

} // namespace

QString applicationSupport()
{
    const QString dataFolder = dataHome();
    if (!QDir().mkpath(dataFolder))
        return temporaryFallback();
    const QString folder = dataFolder + QLatin1Char('/') + folderName;
    QDir().mkpath(folder);
    return folder;
}

std::optional<QString> fallbackNotice()
{
    const QString dataFolder = dataHome();
    const int error = makeFolder(dataFolder);
    if (error == 0)
        return std::nullopt;
    return QStringLiteral("Der Datenordner „%1“ lässt sich nicht anlegen (%2). Velvora legt die "
                          "Bibliothek darum in dieser Sitzung im temporären Ordner „%3“ ab, den "
                          "das System beim Neustart leeren kann. Sorge dafür, dass sich „%1“ "
                          "anlegen lässt, und starte Velvora dann neu.")
        .arg(QDir::toNativeSeparators(dataFolder), reasonText(error),
            QDir::toNativeSeparators(temporaryFallback()));
}

int makeFolder(const QString& path)
{
    const QString whole = QDir::cleanPath(QDir(path).absolutePath());
    // Level by level from the top, so that the reason is the one of the level that failed.
    for (qsizetype from = 1;;) {
        const qsizetype slash = whole.indexOf(QLatin1Char('/'), from);
        const QByteArray level = QFile::encodeName(slash < 0 ? whole : whole.left(slash));
        if (::mkdir(level.constData(), 0777) != 0) {
            const int error = errno;
            struct stat status { };
            if (::stat(level.constData(), &status) != 0)
                return error;
            if (!S_ISDIR(status.st_mode))
                return ENOTDIR;
        }
        if (slash < 0)
            return 0;
        from = slash + 1;
    }
}

QString reasonText(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QStringLiteral("dir fehlen die Rechte dazu");
    case EROFS:
        return QStringLiteral("das Laufwerk ist schreibgeschützt");
    case ENOTDIR:
    case EEXIST:
        return QStringLiteral("auf dem Pfad liegt eine Datei, wo ein Ordner sein müsste");
    case ENOENT:
        return QStringLiteral("ein Ordner auf dem Weg dorthin fehlt");
    case ENOSPC:
        return QStringLiteral("das Laufwerk ist voll");
    case EDQUOT:
        return QStringLiteral("dein Speicherplatz auf dem Laufwerk ist aufgebraucht");
    case ENAMETOOLONG:
        return QStringLiteral("der Pfad ist zu lang");
    case ELOOP:
        return QStringLiteral("der Pfad führt über zu viele Verknüpfungen");
    case ENOLCK:
    case EOPNOTSUPP:
        return QStringLiteral("das Laufwerk kann keine Dateien sperren");
    case EIO:
        return QStringLiteral("das Laufwerk meldet einen Lese- oder Schreibfehler");
    default:
        // Rare reasons keep the system's words, translated where Qt knows them.
        return qt_error_string(error);
    }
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
