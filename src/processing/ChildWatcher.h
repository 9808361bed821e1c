#pragma once

#include <optional>
#include <sys/types.h>

// A child's parent-death signal ends the child when the program dies, but not what the child
// started in turn: those grandchildren would run on under init. So a small watcher process
// outlives the program by a moment and ends the children's whole process groups. It holds one end
// of a socket whose other end only the program holds; the program's end, however it comes (a
// crash, SIGKILL, a normal exit), closes that end, and the watcher then kills every group it
// knows. Each child announces itself before it runs its program, so nothing it starts escapes,
// and hands over a pidfd of itself: while the watcher holds it, the child's id (which is also its
// group's id) cannot name any other process, so a late kill never hits a stranger.
//
// The watcher can end first too (killed by hand, by a memory shortage). The program sees its own
// end of the socket hang up, starts a new watcher and announces the children that still run.
// The watcher is the program's own file started again in a mode of its own, not a fork of the
// running program: a copy made later would carry the program's threads' locks, its large memory
// and its mappings of devices and shared buffers into a process that lives on after it; a new
// start is made by posix_spawn, which is sound from any thread.
//
// The watcher mode is entered by a load-time function in ChildWatcher.cpp, before main(). It
// reaches every program that links the runner because it shares its object file with spawn() and
// announce(), which the runner calls: it must stay beside them, or a static library's object
// holding it alone would never be linked in, and a started watcher would run the program instead.
namespace velvora::ChildWatcher {

// A running watcher: the program's end of its socket, and its id.
struct Started {
    int socket;
    pid_t id;
};

// Starts a watcher: this program's file again, in watcher mode, in a session of its own (out of
// reach of the terminal's Ctrl+C for the program), with the null device as its standard streams
// and nothing else of the program's open but its end of a new socket. Nothing when it could not
// be started.
[[nodiscard]] std::optional<Started> spawn();

// Hands the watcher a child's id and a pidfd of it. Called in a starting child about itself,
// where only async-signal-safe calls are allowed, and by the program about a child it has not
// reaped yet. Never blocks: a watcher that does not take it leaves the child to its parent-death
// signal alone.
void announce(int socket, pid_t child);

} // namespace velvora::ChildWatcher
