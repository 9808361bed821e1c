#pragma once

#include <pipewire/pipewire.h>

namespace velvora::test {

// Connects a PipeWire stream as a real-time stereo float32 playback stream at `rate`, to the
// default sink, with mapped buffers; the stream's own process hook fills them. Call with the
// stream's loop locked. Says whether the connection was accepted.
bool connectStereoFloatPlayback(pw_stream* stream, int rate);

} // namespace velvora::test
