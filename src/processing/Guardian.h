#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

// Where a child starts and who ends it.
//
// Nothing a child starts may outlive the program, however the program ends (a crash, SIGKILL, a
// normal exit) and whatever the child's descendants do. So each child runs under a guardian of
// its own: velvora-guard (tools/guard/main.c), a small program of the C library alone that keeps
// the child and all that it starts in a PID namespace of their own where the system allows one,
// and acts as their subreaper where it does not. Its source says how it holds in every order of
// ends. The guardian's exit is the child's, and SIGTERM to it ends the child's whole tree (a
// SIGKILL to it would leave the tree to the system instead).
//
// The guardian is a file of its own rather than the program started again: a child's start then
// loads no more than the C library, and a program that was updated while it runs starts no old
// file against new libraries.
//
// Start: ProcessRunner starts the guardian with the arguments below, on the runner's thread
// (RunnerThread), as a QProcess that is a direct child of that thread's context object, in a
// process group of its own (out of reach of the terminal's Ctrl+C for the program), with the
// report's write end inherited. The guardian's parent-death signal follows the thread that
// forks; the runner's thread lives as long as the program.
//
// End, by who ends it:
// - the child itself: the guardian reports its exit, and the runner reads what it wrote to the
//   report (startFailure) before it takes the exit as the child's;
// - a run's time limit: ProcessRunner sends the guardian SIGTERM;
// - ProcessRunner::endAll(), and the program's normal exit: RunnerThread sends every guardian
//   that still runs SIGTERM. At exit this happens when the application object goes away (a Qt
//   post routine, before static destruction): the runner's thread waits for each guardian, at
//   most five seconds, then deletes the processes, which kills and reaps what is left, and
//   stops. The thread's object is never destroyed;
// - a crash or SIGKILL of the program: the guardian's parent-death signal (the guardian's source
//   says how the child's tree follows it).
namespace velvora::Guardian {

// The guardian's file: the one beside the program's executable (where it is installed and built),
// else the one this build made (for the tests and tools that run from folders of their own).
[[nodiscard]] QString path();

// The guardian's arguments that start `executable` with `arguments` under it, for the program
// `program` (whose end ends the child's tree). When the child cannot be started, the guardian
// writes why as text to the descriptor `report` (which it must inherit) and ends.
[[nodiscard]] QStringList arguments(
    pid_t program, int report, const QString& executable, const QStringList& arguments);

// What the guardian wrote to `report` (a pipe's read end) before it ended: the reason the child
// did not start, or none when it did start.
[[nodiscard]] std::optional<QString> startFailure(int report);

} // namespace velvora::Guardian
