#include "playback/CrossfadeController.h"

#include <algorithm>
#include <utility>

namespace velvora {

namespace {

constexpr double kCompletionLead = 0.05; // seconds before the end, with the track's end check

} // namespace

CrossfadeController::CrossfadeController(CrossfadeProfile profile)
    : profile(std::move(profile))
{
}

bool CrossfadeController::isArmed() const noexcept
{
    return profile.enabled && hasNext && duration > 0;
}

CrossfadeController::CueTimes CrossfadeController::cueTimes() const noexcept
{
    CueTimes cues;
    cues.ambient = std::max(duration - profile.ambientOffset, 0.0);
    cues.preload = std::max(duration - profile.nextTrackPreloadOffset, cues.ambient);
    cues.complete = std::max(duration - kCompletionLead, cues.preload);
    return cues;
}

void CrossfadeController::update(double position)
{
    if (!isArmed())
        return;
    const CueTimes cues = cueTimes();
    // A callback may rewrite the controller (disarm it, replace the callbacks), so each step reads
    // the fields afresh and calls a copy of the callback.
    const auto fire = [this](std::function<void()> Callbacks::*which) {
        if (!callbacks)
            return;
        const std::function<void()> callback = (*callbacks).*which;
        if (callback)
            callback();
    };
    if (!firedAmbient && position >= cues.ambient) {
        firedAmbient = true;
        fire(&Callbacks::beginAmbient);
    }
    if (!firedPreload && position >= cues.preload) {
        firedPreload = true;
        fire(&Callbacks::preloadNext);
    }
    if (!firedComplete && position >= cues.complete) {
        firedComplete = true;
        fire(&Callbacks::complete);
    }
}

double volumeCrossfadeLead(const CrossfadeProfile& profile) noexcept
{
    return std::clamp(profile.fadeDuration, 2.0, 8.0);
}

} // namespace velvora
