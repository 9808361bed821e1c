#pragma once

#include "core/CrossfadeProfile.h"
#include "core/Stems.h"
#include "playback/StemPlayer.h"

namespace velvora {

class ParameterAutomation;
class Scheduler;

// The two stem players of transitions between stem tracks: the active one plays the current
// track, the standby one holds what comes next (the next track, or the current track's own stems
// as an ambient bed). The coordinator swaps their roles at the end of every such transition.
// Main thread only.
class DualPlayerHost final {
public:
    // playerA plays on the graph's stemA voice, playerB on stemB.
    DualPlayerHost(AudioGraph& graph, Scheduler& scheduler, ParameterAutomation& automation);
    DualPlayerHost(const DualPlayerHost&) = delete;
    DualPlayerHost& operator=(const DualPlayerHost&) = delete;

    StemPlayer playerA;
    StemPlayer playerB;
    bool activeIsA = true;

    [[nodiscard]] StemPlayer& active() noexcept { return activeIsA ? playerA : playerB; }
    [[nodiscard]] StemPlayer& standby() noexcept { return activeIsA ? playerB : playerA; }
    void swap() noexcept { activeIsA = !activeIsA; }

    // Loads the stems into the standby player without starting it; as an ambient bed its beat
    // level goes to 0, its other stem to ambientVolumePct and its chain to the profile, at once.
    // Throws the load's error, and then nothing else changes. The crossfade gain stays.
    void loadIntoStandby(const Stems& stems, bool asAmbientBed, const CrossfadeProfile& profile);
    // The same with stems opened away from the main thread.
    void loadIntoStandby(
        StemPlayer::OpenedStems opened, bool asAmbientBed, const CrossfadeProfile& profile);
};

} // namespace velvora
