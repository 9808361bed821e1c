#pragma once

#include "core/CrossfadeProfile.h"

#include <functional>
#include <optional>
#include <utility>

namespace velvora {

// Turns the playback position into three cues before a track's end, each fired once: the ambient
// cue (the ambient bridge begins), the preload cue and the completion cue. The coordinator owns
// it: it hands over its profile whenever that changes, arms it for each pass through a stem
// track and disarms it where something else takes the track's end over. Main thread only.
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

    // Which cues fired in this pass through the track.
    struct Fired {
        bool ambient = false;
        bool preload = false;
        bool complete = false;
    };

    [[nodiscard]] const CrossfadeProfile& profile() const noexcept { return profile_; }
    void setProfile(const CrossfadeProfile& profile) { profile_ = profile; }
    void setCallbacks(std::optional<Callbacks> callbacks) { callbacks_ = std::move(callbacks); }

    // A new pass through a track of `duration` seconds: every cue is ahead again. `hasNext`: the
    // next track will be reached by an ambient bridge.
    void arm(double duration, bool hasNext) noexcept;
    // The cues stay as they are but none fires any more: something else took the track's end.
    void disarm() noexcept { hasNext_ = false; }

    [[nodiscard]] double duration() const noexcept { return duration_; }
    [[nodiscard]] bool hasNext() const noexcept { return hasNext_; }
    [[nodiscard]] const Fired& fired() const noexcept { return fired_; }

    // The profile's ambient transitions are on, a bridge is coming and the track has a length.
    // While armed, the track's end belongs to the ambient bridge.
    [[nodiscard]] bool isArmed() const noexcept;
    [[nodiscard]] CueTimes cueTimes() const noexcept;

    // Fires, in order, every cue that is due at `position` (seconds) and has not fired yet; a
    // jump past several cues fires them all. A cue counts as fired even without callbacks, so it
    // never fires late.
    void update(double position);

private:
    CrossfadeProfile profile_;
    std::optional<Callbacks> callbacks_;
    double duration_ = 0; // seconds, of the current track
    bool hasNext_ = false;
    Fired fired_;
};

// How long before a track's end a volume crossfade into the next track begins, in seconds; the
// crossfade lasts as long, or what is left of the track when less. The coordinator starts it by
// this rule and the status card counts down to it.
[[nodiscard]] double volumeCrossfadeLead(const CrossfadeProfile& profile) noexcept;

} // namespace velvora
