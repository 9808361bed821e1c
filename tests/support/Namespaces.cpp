/*
 * Builds a command prefix that runs what follows it in a new user namespace whose listed
 * /proc/sys/user limits are set to zero, after first checking that `unshare --user` works here.
 * commandWithNamespacesLimited joins that prefix to a test's command, leaves the command as it is
 * when there are no limits, or reports a skip.
 */
#include "support/Namespaces.h"

#include <QProcess>
#include <QStandardPaths>
#include <cstdio>

namespace velvora::test {

QStringList withNamespacesLimited(const QStringList& limits)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    QProcess probe;
    probe.start(unshare, {QStringLiteral("--user"), QStringLiteral("true")});
    // An empty or failing probe means no user namespaces; the empty list says so to callers.
    if (unshare.isEmpty() || !probe.waitForFinished() || probe.exitCode() != 0)
        return {};
    QString limiting;
    for (const QString& limit : limits)
        limiting += QStringLiteral("echo 0 > /proc/sys/user/") + limit + QStringLiteral(" && ");
    // The outer shell gets unshare as $0 and the command as "$@"; the inner shell, as root of the
    // new namespace, writes each limit, then gets the command's program as $0 and execs it with
    // its arguments.
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
        QStringLiteral("exec \"$0\" --user --map-root-user /bin/sh -c '") + limiting
            + QStringLiteral("exec \"$0\" \"$@\"' \"$@\""),
        unshare};
}

std::optional<QStringList> commandWithNamespacesLimited(
    const QStringList& limits, const QStringList& command, const char* what)
{
    // No limits means no wrapper and no probe.
    if (limits.isEmpty())
        return command;
    const QStringList wrapper = withNamespacesLimited(limits);
    if (wrapper.isEmpty()) {
        std::printf("skipped %s: no user namespaces here\n", what);
        return std::nullopt;
    }
    return wrapper + command;
}

} // namespace velvora::test
