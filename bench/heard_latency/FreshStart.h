#pragma once

#include "core/Track.h"
#include "heard_latency/Session.h"

#include <QString>
#include <vector>

namespace velvora::bench {

// Started with this option first, the benchmark is the program itself, as its main() builds it: the
// composition root on the standard platform (the sound device, the data folder of XDG_DATA_HOME)
// in its steps, then the main window in its steps, shown (offscreen) once complete, the event loop
// running between them. It talks to the benchmark that started it in lines: "ready" on its
// standard output once the window is shown and the log says the sound device plays (the track
// with the id given after the option fetched from the library); "press" on its standard input plays
// that track as a double click on its row in the library does, answered by "pressed <steady seconds
// of the press>" and then "stems 1" once the track plays as stems (or "stems 0" after 5 s); "quit"
// (or the end of its input) ends it.
inline constexpr const char* kFreshProgramOption = "--fresh-program";
int runFreshProgram(int argc, char** argv);

struct FreshStarts {
    std::vector<double> heard; // press to the first sound heard, seconds
    int failures = 0;
};

// Starts the program afresh `options.freshStarts` times, each on a data folder of its own whose
// library holds `stemTrack` with its stems as a separation leaves them (encoded into `stemCache`),
// and presses play on that track a second after the program says its sound device plays: the
// first stem start a new user meets.
[[nodiscard]] FreshStarts measureFreshStarts(
    Session& session, const QString& stemCache, const Track& stemTrack, const Options& options);

} // namespace velvora::bench
