#pragma once

#include <QStringList>
#include <optional>

namespace velvora::test {

// A program and arguments that run the arguments that follow them in a user namespace of their own
// in which no more of the namespaces that `limits` name (files in /proc/sys/user) can be made;
// empty where the system makes no user namespaces.
QStringList withNamespacesLimited(const QStringList& limits);

// `command` run as withNamespacesLimited() runs it, or as it is where `limits` is empty; none,
// with a line saying that the case `what` is skipped, where the system makes no user namespaces.
std::optional<QStringList> commandWithNamespacesLimited(
    const QStringList& limits, const QStringList& command, const char* what);

} // namespace velvora::test
