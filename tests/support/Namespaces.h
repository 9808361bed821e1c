#pragma once

#include <QStringList>

namespace velvora::test {

// A program and arguments that run the arguments that follow them in a user namespace of their own
// in which no more of the namespaces that `limits` name (files in /proc/sys/user) can be made;
// empty where the system makes no user namespaces.
QStringList withNamespacesLimited(const QStringList& limits);

} // namespace velvora::test
