/*
 * Each setter stores the value, then signals it, even when it did not change.
 */
#include "applemusic/AppleMusicPlayhead.h"

namespace velvora {

void AppleMusicPlayhead::setPosition(double seconds)
{
    position_ = seconds;
    emit positionChanged(position_);
}

void AppleMusicPlayhead::setDuration(double seconds)
{
    duration_ = seconds;
    emit durationChanged(duration_);
}

} // namespace velvora
