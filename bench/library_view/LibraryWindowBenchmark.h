#pragma once

#include <QString>

namespace velvora {
struct Platform;
}

namespace velvora::bench {

// What the program's own parts are made of in the library benchmarks: a paced output that plays
// into nothing, as on a machine without a sound device, no system volume, no Python, and no
// watchdog of the program's own (a benchmark that watches the main thread runs its own).
[[nodiscard]] Platform libraryBenchmarkPlatform();

// The plain Qt baselines of the library screen's benchmark, in seconds, timed in the same run.
struct WindowBaselines {
    double startup = 0; // QSqlQuery + QTableView
    double keystroke = 0; // substring scan over the titles
    double sort = 0; // std::stable_sort of the keys of the three sorted columns, summed
    double section = 0; // std::stable_sort of the titles
};

// Starts the program's main window through the composition root on the library stored in the
// data folder, times what the user waits for against the baselines and prints the
// "ratio window_…" lines, then drives a scripted session and prints how often the main thread
// was blocked for more than 100 ms. `dataFolder` is where the session keeps its own files.
void measureWindow(const WindowBaselines& baselines, const QString& dataFolder);

// Starts the main window on the library stored in the data folder and drives the scripted
// session of measureWindow() alone.
void measureSession(const QString& dataFolder);

// Starts the main window on the library stored in the data folder and drops 2,000 new audio files
// on it (tiny WAVs of their own, written under `dataFolder`), in several runs, each with files of
// its own; prints "ratio import_longest_block_s", the longest time the main thread did not get to
// its event loop from the drop until every file is in the table's library and a second after,
// the machine's own stalls taken out; the worst of the runs (goal <= 0.05). Beside it
// "ratio import_longest_block_s_raw": the same with the stalls in it.
void measureImport(const QString& dataFolder);

// Starts the main window on the library stored in the data folder; in several runs another
// connection holds the library's write lock for 10 s while the user edits, then lets go. Prints
// "ratio hold_release_longest_block_s": the longest time the main thread did not get to its
// event loop from the release until every waiting write has landed and a second after, the
// machine's own stalls taken out; the worst of the runs (goal <= 0.05). Beside it
// "ratio hold_release_longest_block_s_raw": the same with the stalls in it.
void measureAfterHold();

} // namespace velvora::bench
