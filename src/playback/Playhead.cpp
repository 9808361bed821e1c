/*
 * Stores the playback position and emits positionChanged with it on each assignment.
 */
#include "playback/Playhead.h"

namespace velvora {

void Playhead::setPosition(double seconds)
{
    position_ = seconds;
    emit positionChanged(seconds);
}

} // namespace velvora
