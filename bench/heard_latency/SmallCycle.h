#pragma once

namespace velvora::bench {

// Gaps in a steady tone while another client holds PipeWire at a short cycle, as any call does.
struct SmallCycle {
    int quantum = 256; // frames per cycle that the other client asks for
    double seconds = 30.0; // of tone, played once by the program and once by the server's player
    double pauseSeconds = 0.0; // when above 0, the program's tone pauses this long halfway
    bool verbose = false;
};

// Starts a private PipeWire, plays the tone through the program's audio graph and PipeWire output
// and then through pw-play, and prints, for each, the silences of 5 ms or more heard between its
// first and its last sound:
//   ratio pipewire_small_cycle_gaps = N       (the program's; goal 0)
//   reference pipewire_small_cycle_gaps = N   (pw-play's)
// False when the program's figure misses its goal or could not be measured.
bool measureSmallCycle(const SmallCycle& conditions);

} // namespace velvora::bench
