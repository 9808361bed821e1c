#include "playback/CrossfadeController.h"

#include <algorithm>
#include <utility>

namespace velvora {

namespace {

constexpr double kCompletionLead = 0.05; // seconds before the end, with the track's end check

} // namespace

CrossfadeController::CrossfadeController(CrossfadeProfile profile)
    : profile_(std::move(profile))
{
}

void CrossfadeController::arm(double duration, bool hasNext) noexcept
{
    duration_ = duration;
    hasNext_ = hasNext;
    fired_ = {};
}

bool CrossfadeController::isArmed() const noexcept
{
    return profile_.enabled && hasNext_ && duration_ > 0;
}

CrossfadeController::CueTimes CrossfadeController::cueTimes() const noexcept
{
    CueTimes cues;
    cues.ambient = std::max(duration_ - profile_.ambientOffset, 0.0);
    cues.preload = std::max(duration_ - profile_.nextTrackPreloadOffset, cues.ambient);
    cues.complete = std::max(duration_ - kCompletionLead, cues.preload);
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
        if (!callbacks_)
            return;
        const std::function<void()> callback = (*callbacks_).*which;
        if (callback)
            callback();
    };
    if (!fired_.ambient && position >= cues.ambient) {
        fired_.ambient = true;
        fire(&Callbacks::beginAmbient);
    }
    if (!fired_.preload && position >= cues.preload) {
        fired_.preload = true;
        fire(&Callbacks::preloadNext);
    }
    if (!fired_.complete && position >= cues.complete) {
        fired_.complete = true;
        fire(&Callbacks::complete);
    }
}

double volumeCrossfadeLead(const CrossfadeProfile& profile) noexcept
{
    return std::clamp(profile.fadeDuration, 2.0, 8.0);
}

} // namespace velvora
