#pragma once

#include "core/RawValue.h"

#include <QJsonObject>
#include <QList>
#include <optional>

namespace velvora {

// What happens at a track's end. Not stored: derived from the profile's three flags.
enum class PlaybackMode { once, repeatAll, dj, danceSchool };

template <> struct RawValues<PlaybackMode> {
    static constexpr std::array<std::pair<PlaybackMode, const char*>, 4> values{{
        {PlaybackMode::once, "once"},
        {PlaybackMode::repeatAll, "repeatAll"},
        {PlaybackMode::dj, "dj"},
        {PlaybackMode::danceSchool, "danceSchool"},
    }};
};

// `sequential` means no transition at all: always allowed, and the fallback of every choice.
enum class TransitionKind { ambient, volume, overlap, sequential };

template <> struct RawValues<TransitionKind> {
    static constexpr std::array<std::pair<TransitionKind, const char*>, 4> values{{
        {TransitionKind::ambient, "ambient"},
        {TransitionKind::volume, "volume"},
        {TransitionKind::overlap, "overlap"},
        {TransitionKind::sequential, "sequential"},
    }};
};

// ambient, volume, overlap: the order of a new profile and of an unusable stored order.
[[nodiscard]] QList<TransitionKind> defaultTransitionOrder();

// The playback and transition settings. The float fields are single precision on purpose: the
// settings row widens them to double, and a load narrows them back to the same value.
struct CrossfadeProfile {
    bool enabled = true; // gates the ambient transition and the cue timer
    double ambientOffset = 30; // seconds before the track's end
    double fadeDuration = 15; // seconds
    double ambientHold = 10; // seconds after the track's end
    double nextTrackPreloadOffset = 8; // seconds before the track's end; never stored
    float lowpassTargetHz = 800;
    float reverbTargetWet = 0.6f; // 0 to 1
    float ambientVolumePct = 0.3f; // 0 to 1
    bool danceSchoolMode = false;
    bool queueMode = true;
    bool shuffle = false;
    bool repeatAll = false;
    bool volumeEnabled = true;
    bool overlapEnabled = true;
    QList<TransitionKind> transitionOrder = defaultTransitionOrder();

    friend bool operator==(const CrossfadeProfile&, const CrossfadeProfile&) = default;

    [[nodiscard]] PlaybackMode playbackMode() const noexcept;
    // Writes danceSchoolMode, queueMode and repeatAll only; shuffle and the rest stay.
    void setPlaybackMode(PlaybackMode mode) noexcept;

    // The first enabled kind of transitionOrder followed by `sequential`; never absent.
    [[nodiscard]] TransitionKind firstEnabledTransition() const;
    // As above, but only kinds in `among` qualify; `sequential` when none does, even when
    // `among` does not contain it.
    [[nodiscard]] TransitionKind firstEnabledTransition(const QList<TransitionKind>& among) const;

    // Keys are the field names; transitionOrder is an array of raw values.
    [[nodiscard]] QJsonObject toJson() const;
    // All fifteen keys are required; a missing key, a value of the wrong JSON kind or an unknown
    // transition name gives nullopt.
    [[nodiscard]] static std::optional<CrossfadeProfile> fromJson(const QJsonObject& object);
};

// The stored `transition_order` text: pieces between commas, matched exactly against the raw
// values; unknown pieces and `sequential` are dropped, repeats kept, and whichever of ambient,
// volume and overlap is missing is appended in that order, so the result is always complete.
[[nodiscard]] QList<TransitionKind> parseTransitionOrder(const QString& text);
// Raw values joined by "," without blanks; an empty list gives an empty text.
[[nodiscard]] QString transitionOrderText(const QList<TransitionKind>& order);

} // namespace velvora
