#include "platform/system/CodeReadAhead.h"

#include <QFile>
#include <QFileInfo>
#include <sys/mman.h>

namespace velvora {

std::vector<CodeRange> windowCodeIn(const QByteArray& maps, const QString& executable)
{
    // Each line: "from-to perms offset device inode path", the path left out for anonymous memory.
    std::vector<CodeRange> ranges;
    for (const QByteArray& line : maps.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        const qsizetype pathAt = line.indexOf('/');
        if (fields.size() < 6 || fields.at(1).size() < 3 || fields.at(1).at(2) != 'x' || pathAt < 0)
            continue;
        const QString path = QString::fromUtf8(line.mid(pathAt).trimmed());
        if (path != executable && !QFileInfo(path).fileName().startsWith(QStringLiteral("libQt6")))
            continue;
        const QList<QByteArray> bounds = fields.at(0).split('-');
        bool fromOk = false;
        bool toOk = false;
        const CodeRange range{static_cast<std::uintptr_t>(bounds.value(0).toULongLong(&fromOk, 16)),
            static_cast<std::uintptr_t>(bounds.value(1).toULongLong(&toOk, 16))};
        if (fromOk && toOk && range.to > range.from)
            ranges.push_back(range);
    }
    return ranges;
}

int readAheadWindowCode()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return 0;
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    int asked = 0;
    for (const CodeRange& range : windowCodeIn(maps.readAll(), executable)) {
        // For a mapped file this starts the file's reads and returns; the pages stay the kernel's
        // to let go of again.
        if (::madvise(reinterpret_cast<void*>(range.from), range.to - range.from, MADV_WILLNEED)
            == 0)
            ++asked;
    }
    return asked;
}

} // namespace velvora
