#include "support/Namespaces.h"

#include <QProcess>
#include <QStandardPaths>

namespace velvora::test {

QStringList withNamespacesLimited(const QStringList& limits)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    QProcess probe;
    probe.start(unshare, {QStringLiteral("--user"), QStringLiteral("true")});
    if (unshare.isEmpty() || !probe.waitForFinished() || probe.exitCode() != 0)
        return {};
    QString limiting;
    for (const QString& limit : limits)
        limiting += QStringLiteral("echo 0 > /proc/sys/user/") + limit + QStringLiteral(" && ");
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
        QStringLiteral("exec \"$0\" --user --map-root-user /bin/sh -c '") + limiting
            + QStringLiteral("exec \"$0\" \"$@\"' \"$@\""),
        unshare};
}

} // namespace velvora::test
