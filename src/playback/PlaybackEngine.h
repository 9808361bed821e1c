#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velvora {

// What the playback coordinator needs from an engine that plays one track: start, continue, stop,
// tempo, position and a transition gain. Every call belongs to the main thread.
class PlaybackEngine {
public:
    // The playback rates the time-pitch units accept.
    static constexpr float kMinimumRate = 0.5f;
    static constexpr float kMaximumRate = 1.5f;
    // `rate` within kMinimumRate … kMaximumRate (NaN stays NaN).
    [[nodiscard]] static float limitedRate(float rate)
    {
        return std::clamp(rate, kMinimumRate, kMaximumRate);
    }

    virtual ~PlaybackEngine() = default;

    // Starts what is loaded from its beginning.
    virtual void play() = 0;
    // The same, heard from the graph's device frame `startDeviceFrame` on (a track that follows
    // another's end), or as soon as play() would be once that has passed.
    virtual void playAt(int64_t startDeviceFrame) = 0;
    // Continues after a pause from where the audio stopped; after the natural end it plays from
    // the beginning.
    virtual void resume() = 0;
    // Stops; a pending end report is dropped.
    virtual void stop() = 0;
    // Playback speed of the time-pitch unit, limited to kMinimumRate ... kMaximumRate.
    virtual void setRate(float rate) = 0;
    // Continues playing from that time (seconds).
    virtual void seek(double seconds) = 0;
    // Position of the audio now being heard, seconds.
    [[nodiscard]] virtual double currentTime() const = 0;
    // Position up to which the audio is rendered, seconds: ahead of currentTime() by what the
    // sound system holds. Transitions start by it, so that they sound where they belong.
    [[nodiscard]] virtual double renderedTime() const { return currentTime(); }
    // Length of what is loaded, seconds: the header's claim until the decoded end is known.
    [[nodiscard]] virtual double duration() const = 0;
    // Whether the audio is known to go on past duration() (a header that claimed too little)
    // while its real end is not known yet: the end of duration() is then no end.
    [[nodiscard]] virtual bool playsPastDuration() const { return false; }
    // The transition gain; setting it changes the engine's output volume at once.
    [[nodiscard]] virtual float crossfadeGain() const = 0;
    virtual void setCrossfadeGain(float gain) = 0;
    // Moves crossfadeGain to the target over the duration (seconds).
    virtual void fade(float target, double duration) = 0;

    // Another track is asked for. What this engine makes heard plays on, its end no longer
    // reported, until the new track starts: a load and a start of this engine then replace it on
    // its voice in one step, or fadeOutSuperseded() lets it go. What is not heard yet (a start
    // in its lead) or no longer (a pause) stops at once.
    virtual void supersede() = 0;
    // The new track starts on another engine: what this one still plays from before fades out
    // over `seconds` while the new one begins, and then stops.
    virtual void fadeOutSuperseded(double seconds) = 0;
    // Whether what it makes heard is from before a new request (supersede()) and not let go yet.
    [[nodiscard]] virtual bool isSuperseded() const = 0;
    // Whether its latest start is being heard, past its first frame.
    [[nodiscard]] virtual bool isHeard() const = 0;
    // The graph's device frame at which what it plays ends, at its rate now; none when its latest
    // start is not being heard.
    [[nodiscard]] virtual std::optional<int64_t> endDeviceFrame() const = 0;

protected:
    PlaybackEngine() = default;
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;
};

} // namespace velvora
