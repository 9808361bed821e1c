#pragma once

#include <sys/types.h>

// Nothing a child starts may outlive the program, however the program ends (a crash, SIGKILL, a
// normal exit) and whatever the child's descendants do: a process that leaves the child's group
// (setpgid, setsid) is out of reach of a kill of that group. So each child runs under a guardian
// of its own, a small process between the program and the child, which keeps the child and all
// that it starts in a PID namespace of their own. The namespace's first process waits for the
// child; when it ends, the system ends everything in the namespace, and nothing can leave a
// namespace. The guardian ends with the program, the first process with the guardian (both by
// their parent-death signal, SIGKILL), and the first process with the child: so the child's whole
// tree ends whichever of the program, the guardian and the first process ends or is killed, in
// any order, also all at once. SIGTERM ends the guardian too. The namespace has a mount namespace
// of its own with its own /proc, so that a child finds itself under its id there.
//
// Where the system gives no PID namespace (it refuses user namespaces to programs), or lets the
// namespace mount no /proc of its own (a child would read another process's entry as its own),
// the guardian is a child subreaper instead: descendants whose parents end are handed to it, so
// it finds every one of them, and it kills them all when the program ends (its parent-death signal
// is then SIGTERM, which it waits for), when it gets SIGTERM, or when the child has ended. That
// holds only while the guardian lives: a guardian that is killed leaves the child to its own
// parent-death signal, and what the child started runs on.
//
// The guardian and the namespace's first process are the program's own file started again in a
// mode of its own, not forks of the running program that go on running: a copy made later would
// carry the program's threads' locks, its large memory and its mappings of devices and shared
// buffers into a process that lives as long as the child. Between the fork and that start only
// async-signal-safe calls are made.
//
// The modes are entered by a load-time function in ChildWatcher.cpp, before main(). It reaches
// every program that links the runner because it shares its object file with watchOver(), which
// the runner calls: it must stay beside it, or a static library's object holding it alone would
// never be linked in, and a started guardian would run the program instead.
namespace velvora::ChildWatcher {

// Called in a starting child between fork and exec, where only async-signal-safe calls are
// allowed, with the id of the program that forked it. Returns in the process that is to run the
// child's program, under its guardian; the calling process becomes that guardian and never
// returns. The child's program sees the signal mask the caller had. The caller's exit is the
// child's: its code, or the signal that ended the child. The guardian ends the child's tree when
// it gets SIGTERM.
void watchOver(pid_t program);

} // namespace velvora::ChildWatcher
