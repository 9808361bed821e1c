#include "processing/Guardian.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velvora::Guardian {

namespace {

constexpr char guardianName[] = "velvora-guard";

} // namespace

QString path()
{
    // The kernel's link to the running file, which also holds before an application object
    // exists.
    const QString besideProgram
        = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath())
              .dir()
              .filePath(QLatin1String(guardianName));
    if (QFileInfo::exists(besideProgram))
        return besideProgram;
    return QStringLiteral(VELVORA_BUILT_GUARDIAN);
}

QStringList arguments(
    pid_t program, int report, const QString& executable, const QStringList& arguments)
{
    return QStringList{QStringLiteral("--parent"), QString::number(program),
               QStringLiteral("--report"), QString::number(report), QStringLiteral("--"),
               executable}
    + arguments;
}

std::optional<QString> startFailure(int report)
{
    // The guardian has ended; only what it wrote is left to read, or nothing.
    const int flags = ::fcntl(report, F_GETFL);
    if (flags < 0 || ::fcntl(report, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::nullopt;
    QByteArray text;
    char buffer[256];
    for (;;) {
        const ssize_t length = ::read(report, buffer, sizeof buffer);
        if (length > 0)
            text.append(buffer, length);
        else if (length == 0 || errno != EINTR)
            break;
    }
    if (text.isEmpty())
        return std::nullopt;
    return QString::fromLocal8Bit(text);
}

} // namespace velvora::Guardian
