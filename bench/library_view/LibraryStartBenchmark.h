#pragma once

#include <QString>

namespace velvora::bench {

// Starts the program's main window through the composition root on a data folder of its own
// under `dataHome`, whose system-library export lists 50,000 songs, and prints
// "ratio startup_longest_block_s": the longest time the main thread did not get to its event
// loop, from the start until 5 s after the table shows the library (goal <= 0.1), and
// "ratio startup_longest_sleep_s": the longest time over the same span in which the main thread
// slept outside its event loop's wait for events (goal <= 0.02).
void measureStartBlocks(const QString& dataHome);

// The same start on a data folder of its own under `dataHome` whose database stores 50,000
// imported tracks and which has no export; prints "ratio startup_longest_block_stored_s", from
// the start until 5 s after the table shows every stored track (goal <= 0.1), and beside it
// "ratio startup_longest_sleep_stored_s" (goal <= 0.02).
void measureStoredStartBlocks(const QString& dataHome);

// The start on a data folder of its own under `dataHome` whose export lists 50,000 songs that
// are byte copies of six stored ones; prints "ratio startup_longest_block_linked_s", from the
// start until 5 s after the table shows the copies linked to their rows (goal <= 0.1), and beside
// it "ratio startup_longest_sleep_linked_s" (goal <= 0.02).
void measureLinkedStartBlocks(const QString& dataHome);

} // namespace velvora::bench
