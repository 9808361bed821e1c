#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

// Nothing a child starts may outlive the program, however the program ends (a crash, SIGKILL, a
// normal exit) and whatever the child's descendants do. So each child runs under a guardian of
// its own: velvora-guard (tools/guard), a small program of the C library alone that keeps the
// child and all that it starts in a PID namespace of their own where the system allows one, and
// acts as their subreaper where it does not. Its source says how it holds in every order of
// ends. The runner starts the guardian with the child's command line; the guardian's exit is the
// child's, and SIGTERM to it ends the child's whole tree.
//
// The guardian is a file of its own rather than the program started again: a child's start then
// loads no more than the C library, and a program that was updated while it runs starts no old
// file against new libraries.
namespace velvora::ChildWatcher {

// The guardian's file: the one beside the program's executable (where it is installed and built),
// else the one this build made (for the tests and tools that run from folders of their own).
[[nodiscard]] QString guardianPath();

// The guardian's arguments that start `executable` with `arguments` under it, for the program
// `program` (whose end ends the child's tree). When the child cannot be started, the guardian
// writes why as text to the descriptor `report` (which it must inherit) and ends.
[[nodiscard]] QStringList guardedArguments(
    pid_t program, int report, const QString& executable, const QStringList& arguments);

// What the guardian wrote to `report` (a pipe's read end) before it ended: the reason the child
// did not start, or none when it did start.
[[nodiscard]] std::optional<QString> startFailure(int report);

} // namespace velvora::ChildWatcher
