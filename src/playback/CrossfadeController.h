#pragma once

#include "core/CrossfadeProfile.h"

#include <functional>
#include <optional>

namespace velvora {

// Turns the playback position into three cues before a track's end, each fired once: the ambient
// cue (the ambient bridge begins), the preload cue and the completion cue. The coordinator owns
// it and writes its fields directly: the profile whenever its own changes, the duration and
// hasNext when it arms the controller for a track (with the three fired flags cleared), hasNext
// alone to disarm it. Main thread only.
class CrossfadeController final {
public:
    struct Callbacks {
        std::function<void()> beginAmbient;
        std::function<void()> preloadNext;
        std::function<void()> complete;
    };

    // Seconds into the track; always ambient ≤ preload ≤ complete.
    struct CueTimes {
        double ambient = 0;
        double preload = 0;
        double complete = 0;
    };

    explicit CrossfadeController(CrossfadeProfile profile);
    CrossfadeController(const CrossfadeController&) = delete;
    CrossfadeController& operator=(const CrossfadeController&) = delete;

    CrossfadeProfile profile;
    std::optional<Callbacks> callbacks;
    double duration = 0; // seconds, of the current track
    bool hasNext = false; // the next track will be reached by an ambient bridge
    bool firedAmbient = false;
    bool firedPreload = false;
    bool firedComplete = false;

    // The profile's ambient transitions are on, a bridge is coming and the track has a length.
    // While armed, the track's end belongs to the ambient bridge.
    [[nodiscard]] bool isArmed() const noexcept;
    [[nodiscard]] CueTimes cueTimes() const noexcept;

    // Fires, in order, every cue that is due at `position` (seconds) and has not fired yet; a
    // jump past several cues fires them all. A cue counts as fired even without callbacks, so it
    // never fires late.
    void update(double position);
};

// How long before a track's end a volume crossfade into the next track begins, in seconds; the
// crossfade lasts as long, or what is left of the track when less. The coordinator starts it by
// this rule and the status card counts down to it.
[[nodiscard]] double volumeCrossfadeLead(const CrossfadeProfile& profile) noexcept;

} // namespace velvora
