#pragma once

namespace velvora {

class ThreadRefused;

// Tells the user that the system refused a thread the program cannot do without, on standard
// error and, where the application shows windows, in a message box (a termination signal closes
// it too), and ends the process with exit code 1. It leaves without the process's usual end: Qt
// never finishes waiting for a pool that was refused a thread, and what the program stored is in
// the library file already. Without `window`, the message goes to standard error only: where the
// painter has no helper, a window could wait for good on the work it hands them.
[[noreturn]] void endForRefusedThread(const ThreadRefused& refused, bool window = true);

// Has Qt start now the threads of its own through which its windows reach the desktop (the
// accessibility bridge's D-Bus connection), before the program's threads take the last places
// the system leaves the user. Where the system refuses one, ends the process as
// endForRefusedThread does, without a window: none could show without it. Call once the
// application object exists.
void connectWindowsToTheDesktop();

// Ends the process with `code` once the program's own parts are gone: the usual way, or where a
// pool of the process was refused a thread, without the application object's end, which would
// wait for Qt's global pool.
[[nodiscard]] int leaveWith(int code);

} // namespace velvora
