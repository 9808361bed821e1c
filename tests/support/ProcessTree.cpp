/*
 * Reads /proc to tell whether a process lives, which process is its parent, and which id this
 * /proc gives a process known by its id inside a nested PID namespace.
 */
#include "support/ProcessTree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

namespace velvora::test {

bool isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    // The command name in parentheses may hold spaces or ')', so the state is read after the last
    // ')': in "42 (a b) S 1" it is "S".
    const QByteArray state = text.mid(close + 2, 1);
    return state != "Z" && state != "X";
}

qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The parent's id follows the state, so it is fields[1]; "S 1 ..." gives 1.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

qint64 outsideId(qint64 ownId, qint64 ancestor)
{
    const QDir processes(QStringLiteral("/proc"));
    for (const QString& name : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const qint64 pid = name.toLongLong();
        QFile status(processes.filePath(name + QStringLiteral("/status")));
        // Names that are not numbers give 0 and are skipped, as is init.
        if (pid <= 1 || !status.open(QIODevice::ReadOnly))
            continue;
        QByteArray ids;
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("NSpid:"))
                ids = line.mid(6).simplified();
        }
        // The last NSpid entry is the id in the process's own namespace; with no NSpid line this
        // reads 0.
        if (ids.split(' ').constLast().toLongLong() != ownId)
            continue;
        qint64 up = parentOf(pid);
        // Climbs parents until `ancestor`, init (1) or a gone process (0).
        while (up > 1 && up != ancestor)
            up = parentOf(up);
        if (up == ancestor)
            return pid;
    }
    return 0;
}

} // namespace velvora::test
