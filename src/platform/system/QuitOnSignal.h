#pragma once

namespace velvora {

// Turns SIGINT, SIGTERM and SIGHUP into an orderly QCoreApplication::quit(), so that the shutdown
// runs: it ends the process groups of the children we started, which a Ctrl-C in the terminal no
// longer reaches. A second signal while quitting ends the program at once, and so does a signal
// before the first event loop runs: the start has stored nothing yet, and may be waiting where no
// loop would see the signal (exit code 128 + the signal's number). Call once, after the
// application object exists.
void quitOnTerminationSignals();

// Whether a termination signal has asked the program to quit: the session may be ending, and
// nobody may be there to answer a question. Main thread.
[[nodiscard]] bool quitAskedBySignal() noexcept;

} // namespace velvora
